/*
 * Tests prepare_quantized_files, and cartesian_search's use of the files it makes through a
 * FileMaker. For each LlamaCpp quantization in the grid, the model's own type is served by the
 * original file. Each type of lower precision is made once into a scratch directory that is
 * removed with the returned QuantizedFiles. Types that cannot be measured get a reason in
 * unmeasurable: higher precision, a failed quantizer, a quantizer that timed out earlier, or an
 * unknown own type. cartesian_search benchmarks candidates on those files. Candidates without a
 * file keep their estimate and stay in the comparison. With no measuring tool, no file is made.
 */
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

Error missing(const char* binary) {
  // The not-installed error a benchmark callback returns when its tool is missing.
  return Error(AdapterError::not_installed(binary, "install it"));
}

// Each pair becomes two configs, with 1 and 2 threads. Every quantization appears more than once,
// which tests that files are made per type, not per config.
std::vector<RuntimeConfig> grid_of(std::initializer_list<std::pair<RuntimeKind, Q>> pairs) {
  std::vector<RuntimeConfig> grid;
  for (auto [runtime, q] : pairs)
    for (uint32_t threads : {1u, 2u}) grid.push_back(RuntimeConfig{runtime, q, threads, 512, 0});
  return grid;
}

// A quantizer that writes a four-byte stub for each request and records the file name, unless the
// type is in failing.
struct RecordingQuantizer {
  std::vector<std::string> made;
  std::set<Q> failing;
  QuantizeFn fn() {
    // The lambda captures this, so the RecordingQuantizer must outlive every function it hands
    // out.
    return
        [this](const std::string&, const std::string& destination, Q q) -> Expected<std::string> {
          // A failing type returns an error before writing anything, so it leaves no file behind.
          if (failing.contains(q)) return fail("disk full");
          std::ofstream(destination) << "GGUF";
          made.push_back(fs::path(destination).filename().string());
          return destination;
        };
  }
  FileMaker maker(RuntimeKind runtime = RuntimeKind::LlamaCpp) {
    // The availability check always answers true, so the maker is always consulted.
    return FileMaker{runtime, [] { return true; }, fn()};
  }
};

// The model is Q8_0 and the grid has four LlamaCpp types plus an Ollama Q4_K_M. Only Q4_K_M is
// actually made, once, even though it appears in three configs. Q8_0 is the original file, F16 is
// above the file's precision, and Q4_0 fails. That is four entries, one per distinct LlamaCpp
// type.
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
    QuantizedFiles files =
        prepare_quantized_files(model, grid, RuntimeKind::LlamaCpp, quantizer.fn());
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

// A quantizing tool that outlived its bound is not started for the types
// left: they keep the estimate, naming the time-out.
TEST(QuantizedFiles, AQuantizerThatTimedOutIsNotStartedAgain) {
  ModelProfile model = gguf_model();
  // An F32 model makes both Q8_0 and Q4_0 lower types, so both would normally be made.
  model.file_type = "F32";
  std::vector<Q> asked;
  const QuantizeFn hangs = [&](const std::string&, const std::string&,
                               Q q) -> Expected<std::string> {
    asked.push_back(q);
    Error hung("llama-quantize did not finish within 7200 s");
    // mark_timed_out is what separates a time-out from an ordinary failure, and it stops the
    // remaining types from being attempted.
    return std::unexpected(hung.mark_timed_out());
  };
  auto files = prepare_quantized_files(
      model, grid_of({{RuntimeKind::LlamaCpp, Q::Q8_0}, {RuntimeKind::LlamaCpp, Q::Q4_0}}),
      RuntimeKind::LlamaCpp, hangs);
  // Only the first type was asked for. The second type's reason quotes the earlier time-out.
  EXPECT_EQ(asked, std::vector<Q>{Q::Q8_0});
  EXPECT_EQ(files.unmeasurable.at(Q::Q8_0),
            "no Q8_0 file could be made: llama-quantize did not finish within 7200 s");
  EXPECT_EQ(files.unmeasurable.at(Q::Q4_0),
            "no Q4_0 file was made: the quantizing tool timed out on an earlier file "
            "(llama-quantize did not finish within 7200 s)");
}

TEST(QuantizedFiles, UnknownOwnTypeMeasuresNothingAndMakesNothing) {
  RecordingQuantizer quantizer;
  // gguf_model() carries no own type here, so no type can be ranked against it: nothing is made,
  // and no scratch directory exists.
  QuantizedFiles files =
      prepare_quantized_files(gguf_model(), grid_of({{RuntimeKind::LlamaCpp, Q::Q4_0}}),
                              RuntimeKind::LlamaCpp, quantizer.fn());
  EXPECT_TRUE(quantizer.made.empty());
  EXPECT_FALSE(files.scratch);
  EXPECT_EQ(files.unmeasurable.at(Q::Q4_0), "the model's own type is unknown; it is kept as it is");
}

TEST(CartesianSearch, LlamaCandidatesRunOnTheirOwnFilesOrKeepTheEstimate) {
  const auto hw = cpu_only(2, 16000);
  // A 1B F16 model on two cores. Q4_0 cannot be made, and the callback treats every non-LlamaCpp
  // runtime as not installed.
  ModelProfile model = gguf_model(1'000'000'000);
  model.file_type = "F16";
  RecordingQuantizer quantizer;
  quantizer.failing = {Q::Q4_0};
  std::map<Q, std::set<std::string>> seen;
  auto fn = [&](const RuntimeConfig& c, const ModelProfile& m,
                const std::string&) -> Expected<BenchmarkResult> {
    if (c.runtime != RuntimeKind::LlamaCpp) return std::unexpected(missing("ollama"));
    // The profile each run receives, path plus file_type, shows which file was measured and that
    // its type was updated to match.
    seen[c.quantization].insert(m.model_path + " " + m.file_type.value_or("?"));
    return BenchmarkResult{100.0, 10.0, 1};
  };
  CaptureSink sink;
  auto best = cartesian_search(model, hw, std::nullopt, sink, fn, quantizer.maker());
  ASSERT_TRUE(best) << best.error().full_message();
  ASSERT_EQ(seen.size(), 3u);  // Q4_0 had no file
  EXPECT_EQ(seen[Q::F16], std::set<std::string>{"/models/test.gguf F16"});
  // Made files are found by suffix, since the scratch directory's path is not known in advance.
  EXPECT_TRUE(seen[Q::Q8_0].begin()->ends_with("model-Q8_0.gguf Q8_0"));
  EXPECT_TRUE(seen[Q::Q4_K_M].begin()->ends_with("model-Q4_K_M.gguf Q4_K_M"));
  EXPECT_EQ(sink.lines().front(),
            "[brindlecove] LlamaCpp Q4_0 candidates keep the estimate: no Q4_0 file could be "
            "made: disk full");
  // Measured candidates beat the estimate here; the estimated ones stay in the race.
  EXPECT_EQ(best->result.metrics.tokens_per_sec, 100.0);
  EXPECT_EQ(best->figures, FigureSource::Measured);
}

TEST(CartesianSearch, OnnxRuntimeCandidatesRunOnWhatTheMakerReturns) {
  const auto hw = cpu_only(2, 16000);
  // The ONNX model has no GGUF file type, so the maker decides which files exist.
  const ModelProfile model = onnx_model(1'000'000);
  std::vector<std::string> asked;
  // The model is F16 already: the maker answers with the model itself for F16
  // and makes an Int8 file.
  auto quantize = [&](const std::string& source, const std::string& destination,
                      Q q) -> Expected<std::string> {
    asked.push_back(std::string(name(q)) + " " + fs::path(destination).filename().string());
    // For F16 the quantizer returns the source path and makes no file, so F16 candidates run on
    // the model itself.
    if (q == Q::F16) return source;
    std::ofstream(destination) << "onnx";
    return destination;
  };
  std::map<Q, std::set<std::string>> seen;
  auto fn = [&](const RuntimeConfig& c, const ModelProfile& m,
                const std::string&) -> Expected<BenchmarkResult> {
    EXPECT_EQ(c.runtime, RuntimeKind::OnnxRuntime);
    EXPECT_FALSE(m.file_type);
    seen[c.quantization].insert(fs::path(m.model_path).filename().string());
    // Int8 is reported twice as fast, which makes it the winner below.
    return BenchmarkResult{c.quantization == Q::Int8 ? 200.0 : 100.0, 5.0, 1};
  };
  CaptureSink sink;
  auto best = cartesian_search(model, hw, std::nullopt, sink, fn,
                               FileMaker{RuntimeKind::OnnxRuntime, [] { return true; }, quantize});
  ASSERT_TRUE(best) << best.error().full_message();
  // The maker is called once per type, in the order F16 then Int8, with destinations named
  // model-<type>.onnx.
  EXPECT_EQ(asked, (std::vector<std::string>{"F16 model-F16.onnx", "Int8 model-Int8.onnx"}));
  EXPECT_EQ(seen[Q::F16], std::set<std::string>{fs::path(model.model_path).filename().string()});
  EXPECT_EQ(seen[Q::Int8], std::set<std::string>{"model-Int8.onnx"});
  EXPECT_EQ(best->result.config.quantization, Q::Int8);
}

TEST(CartesianSearch, WithoutTheMeasuringToolNoFileIsMade) {
  bool asked = false;
  auto quantize = [&](const std::string&, const std::string&, Q) -> Expected<std::string> {
    asked = true;
    return fail("not reached");
  };
  auto fn = [](const RuntimeConfig&, const ModelProfile&,
               const std::string&) -> Expected<BenchmarkResult> {
    return std::unexpected(missing("onnxruntime (python package)"));
  };
  CaptureSink sink;
  auto r = cartesian_search(onnx_model(1'000'000), cpu_only(2, 16000), std::nullopt, sink, fn,
                            FileMaker{RuntimeKind::OnnxRuntime, [] { return false; }, quantize});
  ASSERT_FALSE(r);
  EXPECT_FALSE(asked);
  // The search's error carries the missing tool's name from the benchmark callback.
  EXPECT_NE(r.error().message().find("onnxruntime (python package)"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace bc
