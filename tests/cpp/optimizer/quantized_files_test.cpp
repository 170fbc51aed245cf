#include "optimizer/quantized_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "optimizer/cartesian_search.hpp"
#include "optimizer/estimate.hpp"
#include "optimizer/fixtures.hpp"
#include "runtime/fake_tools.hpp"

namespace bc {
namespace {

using namespace bc::testing;
using Q = QuantizationStrategy;
namespace fs = std::filesystem;

Error missing(const char* binary) { return Error(AdapterError::not_installed(binary, "install it")); }

std::vector<RuntimeConfig> grid_of(std::initializer_list<std::pair<RuntimeKind, Q>> pairs) {
  std::vector<RuntimeConfig> grid;
  for (auto [runtime, q] : pairs)
    for (uint32_t threads : {1u, 2u}) grid.push_back(RuntimeConfig{runtime, q, threads, 512, 0});
  return grid;
}

struct RecordingQuantizer {
  std::vector<std::string> made;
  std::set<Q> failing;
  QuantizeFn fn() {
    return [this](const std::string&, const std::string& destination, Q q) -> Status {
      if (failing.contains(q)) return fail("disk full");
      std::ofstream(destination) << "GGUF";
      made.push_back(fs::path(destination).filename().string());
      return {};
    };
  }
};

TEST(QuantizedFiles, EachLowerTypeMadeOnceTheOwnTypeServedByTheOriginal) {
  ModelProfile model = gguf_model();
  model.file_type = "Q8_0";
  RecordingQuantizer quantizer;
  quantizer.failing = {Q::Q4_0};
  auto grid = grid_of({{RuntimeKind::LlamaCpp, Q::F16},
                       {RuntimeKind::Ollama, Q::Q4_K_M},
                       {RuntimeKind::LlamaCpp, Q::Q8_0},
                       {RuntimeKind::LlamaCpp, Q::Q4_K_M},
                       {RuntimeKind::LlamaCpp, Q::Q4_0}});
  fs::path scratch;
  {
    QuantizedFiles files = prepare_quantized_files(model, grid, quantizer.fn());
    EXPECT_EQ(quantizer.made, std::vector<std::string>{"model-Q4_K_M.gguf"});
    ASSERT_TRUE(files.scratch);
    scratch = files.scratch->path();
    EXPECT_EQ(files.paths.at(Q::Q8_0), model.model_path);
    EXPECT_EQ(files.paths.at(Q::Q4_K_M), (scratch / "model-Q4_K_M.gguf").string());
    EXPECT_TRUE(fs::exists(files.paths.at(Q::Q4_K_M)));
    EXPECT_EQ(files.unmeasurable.at(Q::F16),
              "the model is already Q8_0, of lower precision than F16; it is kept as it is");
    EXPECT_EQ(files.unmeasurable.at(Q::Q4_0), "no Q4_0 file could be made: disk full");
    EXPECT_EQ(files.paths.size() + files.unmeasurable.size(), 4u);
  }
  EXPECT_FALSE(fs::exists(scratch));  // gone with the holder
}

TEST(QuantizedFiles, UnknownOwnTypeMeasuresNothingAndMakesNothing) {
  RecordingQuantizer quantizer;
  QuantizedFiles files = prepare_quantized_files(
      gguf_model(), grid_of({{RuntimeKind::LlamaCpp, Q::Q4_0}}), quantizer.fn());
  EXPECT_TRUE(quantizer.made.empty());
  EXPECT_FALSE(files.scratch);
  EXPECT_EQ(files.unmeasurable.at(Q::Q4_0), "the model's own type is unknown; it is kept as it is");
}

TEST(CartesianSearch, LlamaCandidatesRunOnTheirOwnFilesOrKeepTheEstimate) {
  FakeTools tools;
  tools.add("llama-cli", {});  // only its presence matters here
  const auto hw = cpu_only(2, 16000);
  ModelProfile model = gguf_model(1'000'000'000);
  model.file_type = "F16";
  RecordingQuantizer quantizer;
  quantizer.failing = {Q::Q4_0};
  std::map<Q, std::set<std::string>> seen;
  auto fn = [&](const RuntimeConfig& c, const ModelProfile& m,
                const std::string&) -> Expected<BenchmarkResult> {
    if (c.runtime != RuntimeKind::LlamaCpp) return std::unexpected(missing("ollama"));
    seen[c.quantization].insert(m.model_path + " " + m.file_type.value_or("?"));
    return BenchmarkResult{100.0, 10.0, 1};
  };
  CaptureSink sink;
  auto best = cartesian_search(model, hw, std::nullopt, sink, fn, quantizer.fn());
  ASSERT_TRUE(best) << best.error().full_message();
  ASSERT_EQ(seen.size(), 3u);  // Q4_0 had no file
  EXPECT_EQ(seen[Q::F16], std::set<std::string>{"/models/test.gguf F16"});
  EXPECT_TRUE(seen[Q::Q8_0].begin()->ends_with("model-Q8_0.gguf Q8_0"));
  EXPECT_TRUE(seen[Q::Q4_K_M].begin()->ends_with("model-Q4_K_M.gguf Q4_K_M"));
  EXPECT_EQ(sink.lines().front(),
            "[brindlecove] LlamaCpp Q4_0 candidates keep the estimate: no Q4_0 file could be "
            "made: disk full");
  // Measured candidates beat the estimate here; the estimated ones stay in the race.
  EXPECT_EQ(best->metrics.tokens_per_sec, 100.0);
}

}  // namespace
}  // namespace bc
