/*
 * Tests run_pipeline's stage lines, its result cache, and its error chain when the cartesian
 * fallback fails. Each test gets its own temporary root, named after the process id and the test
 * name, and HOME points to a home directory inside it, so cache files land there. SetUp saves the
 * old HOME and TearDown restores it. The model is a four-byte GGUF stub, and its parameter count
 * is set directly in the profile. The no_tools benchmark callback fails every run as not
 * installed, so figures are estimated unless a test passes a callback of its own.
 */
#include "optimizer/pipeline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "optimizer/cache.hpp"
#include "optimizer/fixtures.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::cpu_only;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep this directory apart from parallel processes and from the other
    // tests.
    root_ = fs::temp_directory_path() /
            ("bc-pipeline-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "home");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    model_.model_path = (root_ / "m.gguf").string();
    model_.format = ModelFormat::Gguf;
    // This count produces the stage-2 figures: 6,738,415,616 × 2 bytes = 13,476,831,232 bytes,
    // shown as params=6.7B and FP16=13477MB.
    model_.param_count = 6'738'415'616;
    std::ofstream(model_.model_path) << "GGUF";
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    fs::remove_all(root_);
  }

  // Its signature matches the benchmark callback run_pipeline takes. Failing as not_installed
  // makes every candidate fall back to estimation.
  static Expected<BenchmarkResult> no_tools(const RuntimeConfig&, const ModelProfile&,
                                            const std::string&) {
    return fail(AdapterError::not_installed("tool", "hint"));
  }

  fs::path root_;
  std::optional<std::string> old_home_;
  ModelProfile model_;
};

TEST_F(PipelineTest, StageLinesThenCacheHit) {
  const auto hw = cpu_only(8, 16000);
  CaptureSink first;
  // The arguments are: no latency limit, the hardware, the cache switch on, the sink, and the
  // benchmark callback.
  auto r = run_pipeline(model_, std::nullopt, hw, true, first, no_tools);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->figures, FigureSource::Estimated);
  auto lines = first.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[Stage 1/4] Hardware: 8 cores, GPU=no, VRAM=none, RAM=16000MB");
  EXPECT_EQ(lines[1].rfind("[Stage 2/4] Model: workload=", 0), 0u);
  EXPECT_NE(lines[1].find(", params=6.7B, FP16=13477MB"), std::string::npos) << lines[1];
  // The number of lines between stages 2 and 3 can vary, so stage 3 is searched for instead of
  // indexed. The lines after it are then checked by offset.
  const auto stage3 = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("[Stage 3/4]", 0) == 0;
  });
  ASSERT_NE(stage3, lines.end());
  EXPECT_EQ(*stage3, "[Stage 3/4] Preselected runtimes: [LlamaCpp, Ollama]");
  // The Bayesian stage reports 5 initial samples plus 7 refinement iterations, 12 evaluations in
  // all.
  EXPECT_EQ(*(stage3 + 1),
            "[Stage 4/4] Bayesian optimization (hardware-aware estimation): 5 initial samples + 7 "
            "refinement iterations");
  EXPECT_EQ((stage3 + 2)->rfind("[Bayes init", 0), 0u);

  CaptureSink second;
  auto again = run_pipeline(model_, std::nullopt, hw, true, second, no_tools);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result, r->result);
  EXPECT_EQ(again->figures, FigureSource::Cached);
  EXPECT_EQ(second.lines(),
            std::vector<std::string>{"[brindlecove] Cache hit \u2014 returning stored result (use "
                                     "--no-cache to force re-run)"});
}

// The result stored without a limit is slower than a later call allows: that
// call plans afresh, and its own result is kept apart from the first one.
TEST_F(PipelineTest, CachedResultNeverBreaksTheLatencyLimit) {
  const auto hw = cpu_only(8, 16000);
  // A stored result with a latency of 1e9 ms, far above the 1e6 ms limit used next.
  OptimizationResult slow{{RuntimeKind::LlamaCpp, QuantizationStrategy::F16, 8, 1, 0},
                          {1.0, 1e9, 1}};
  ASSERT_TRUE(store_cached_result(hw, model_, slow));
  CaptureSink sink;
  auto r = run_pipeline(model_, 1e6, hw, true, sink, no_tools);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(sink.lines()[0].rfind("[Stage 1/4]", 0), 0u);
  EXPECT_LE(r->result.metrics.latency_ms, 1e6);
  // The entry stored without a limit is left as it was. The call with a limit is stored under its
  // own key, which lookup_cached_result reaches by passing the same 1e6.
  EXPECT_EQ(lookup_cached_result(hw, model_), slow);
  EXPECT_EQ(lookup_cached_result(hw, model_, 1e6), r->result);
}

// A damaged entry is a warning naming the file, then a recomputation whose
// result replaces it.
TEST_F(PipelineTest, DamagedCacheEntryIsAWarningAndARecomputation) {
  const auto hw = cpu_only(8, 16000);
  // The path is found the same way the pipeline finds it: from the hardware and model path,
  // through cache_key and cache_file_path.
  const std::string path = *cache_file_path(*cache_key(hw, model_.model_path));
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << R"({"result":{"config":)";
  CaptureSink sink;
  auto r = run_pipeline(model_, std::nullopt, hw, true, sink, no_tools);
  ASSERT_TRUE(r) << r.error().full_message();
  const auto lines = sink.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[brindlecove] Warning: ignoring cache file '" + path +
                               "': parse error at line 1, column 21",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("[Stage 1/4]", 0), 0u);
  // The recomputed result overwrote the damaged file and is what a plain lookup now returns.
  EXPECT_EQ(lookup_cached_result(hw, model_), r->result);
}

TEST_F(PipelineTest, CacheSwitchOffNeitherReadsNorWrites) {
  const auto hw = cpu_only(8, 16000);
  CaptureSink sink;
  ASSERT_TRUE(run_pipeline(model_, std::nullopt, hw, false, sink, no_tools));
  // With the cache off, not even the cache's home directory is created.
  EXPECT_FALSE(fs::exists(root_ / "home" / ".quarlent"));
  // An entry stored directly, to show that a later call with the cache off does not read it
  // either.
  ASSERT_TRUE(store_cached_result(hw, model_, {}));
  CaptureSink again;
  ASSERT_TRUE(run_pipeline(model_, std::nullopt, hw, false, again, no_tools));
  EXPECT_EQ(again.lines()[0].rfind("[Stage 1/4]", 0), 0u);
}

TEST_F(PipelineTest, StoreFailureWarnsAndStillReturns) {
  // A regular file where the .quarlent directory should be makes creating the cache directory
  // beneath it fail.
  std::ofstream(root_ / "home" / ".quarlent") << "not a directory";
  CaptureSink sink;
  auto r = run_pipeline(model_, std::nullopt, cpu_only(8, 16000), true, sink, no_tools);
  ASSERT_TRUE(r);
  // The warning says which directory and why.
  EXPECT_EQ(sink.lines().back().rfind("[brindlecove] Warning: could not write cache: create cache "
                                      "directory '" +
                                          (root_ / "home/.quarlent/cache").string() + "': ",
                                      0),
            0u)
      << sink.lines().back();
}

TEST_F(PipelineTest, FailedFallbackChainsTheLatencyCause) {
  // A 4096 MB GPU and a 100B-parameter model with a 10 ms limit. Neither the first search nor the
  // cartesian fallback finds a candidate. The error nests fallback, no-candidate and latency
  // causes in that order.
  auto hw = testing::with_gpu(cpu_only(8, 16000), GpuVendor::Nvidia, 4096);
  model_.param_count = 100'000'000'000;
  CaptureSink sink;
  auto r = run_pipeline(model_, 10.0, hw, true, sink, no_tools);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(),
            "cartesian fallback also failed: no candidate configurations generated for this "
            "hardware / model combination: the estimated best configuration misses the latency "
            "limit of 10.0 ms; try relaxing --latency or freeing RAM");
  EXPECT_NE(sink.lines().back().find("falling back to cartesian search"), std::string::npos);

  // Measured candidates that miss the limit too: that one cause, once.
  auto slow = [](const RuntimeConfig&, const ModelProfile&,
                 const std::string&) -> Expected<BenchmarkResult> {
    // The fields are read here as 1 token/s and 1000 ms per token; the message below reports the
    // second value as ms a token.
    return BenchmarkResult{1.0, 1000.0, 1};
  };
  // With the cache off and a 0.001 ms limit, every measured candidate misses. The limit prints
  // with one decimal as 0.0 ms, and the fastest measured configuration is named once.
  r = run_pipeline(model_, 0.001, cpu_only(8, 16000), false, sink, slow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(),
            "cartesian fallback also failed: no valid configuration found: no configuration meets "
            "the latency constraint of 0.0 ms. Try relaxing --latency or freeing RAM. The fastest "
            "measured, LlamaCpp/Q4_K_M/4 threads/0 gpu_layers, took 1000.0 ms a token.");
}

}  // namespace
}  // namespace bc
