/*
 * Checks the llama.cpp adapter end to end through AdapterRegistry::benchmark, with a fake
 * llama-cli as the only program on PATH. A benchmark makes three calls in order: a version probe,
 * a warm-up run and a measured run, and the fake logs each argv so tests can compare exact command
 * lines. The generation rate is read from the tool's stdout, from a bracketed summary line or from
 * eval-time lines, and latency is derived from it. Failing runs, an unstartable or absent tool,
 * and models rejected by load_model are checked for their error kind and text.
 */
#include "runtime/llamacpp_adapter.hpp"

#include <gtest/gtest.h>

#include "runtime/adapter_registry.hpp"
#include "runtime/fake_tools.hpp"
#include "runtime/fixtures.hpp"

namespace bc {
namespace {

using namespace bc::testing;
using Kind = AdapterError::Kind;

constexpr const char* kCurrentStdout =
    "Once upon a time there was a little fox who lived by the river.\n"
    "\n"
    "[ Prompt: 8888.9 t/s | Generation: 2163.1 t/s ]\n";
// One test prints these lines on stdout, where the eval-time line gives 215.48 tokens per second
// and 4.64 ms per token. Another prints them on stderr, where they are not parsed.
constexpr const char* kPerfStderr =
    "llama_perf_context_print: prompt eval time =      50.00 ms /     8 tokens (    6.25 ms per "
    "token,   160.00 tokens per second)\n"
    "llama_perf_context_print:        eval time =     227.40 ms /    49 runs   (    4.64 ms per "
    "token,   215.48 tokens per second)\n";

class LlamaCppBenchmark : public ::testing::Test {
 protected:
  void add_cli(const FakeRun& run) {
    tools.add("llama-cli", run, {{"--version", FakeRun{"version: 6123 (abc)\n", "", 0}}});
  }
  Expected<BenchmarkResult> benchmark(const ModelProfile& model, const RuntimeConfig& config,
                                      const std::string& prompt = "Hello") {
    AdapterRegistry registry;
    return registry.benchmark(config, model, prompt);
  }
  std::vector<std::vector<std::string>> calls() { return tools.calls("llama-cli"); }

  FakeTools tools;
  ModelProfile gguf = model_at(tools.file("m.gguf", kGgufBytes), ModelFormat::Gguf, 1'000'000'000);
  // The 6 threads and the trailing 0 reappear as --threads 6 and --n-gpu-layers 0 in the expected
  // command line; the 16 appears nowhere in it.
  RuntimeConfig config =
      config_for(RuntimeKind::LlamaCpp, QuantizationStrategy::Q8_0, /*threads=*/6, 16, 0);
};

TEST_F(LlamaCppBenchmark, CurrentSummaryLineAndExactCommandLine) {
  add_cli({kCurrentStdout, "load_backend: loaded CPU backend\n", 0});
  // Quotes, $HOME and a newline: the expected argv holds this prompt unchanged as one argument, so
  // no shell quoting or expansion comes between the adapter and the tool.
  const std::string prompt = "Say \"hi\" to 'me' $HOME\nnow";
  auto result = benchmark(gguf, config, prompt);
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_DOUBLE_EQ(result->tokens_per_sec, 2163.1);
  // Latency is one token's share of a second at the generation rate: 1000 / 2163.1 ≈ 0.462 ms.
  EXPECT_DOUBLE_EQ(result->latency_ms, 1000.0 / 2163.1);
  // The fake's own peak as the kernel counted it, not the 1000 MB estimate.
  EXPECT_GT(result->peak_memory_mb, 0u);
  EXPECT_LT(result->peak_memory_mb, 100u);

  const std::string cli = tools.tool_path("llama-cli").string();
  const std::vector<std::string> run = {
      cli,   "-m", gguf.model_path, "--threads",   "6",  "--n-gpu-layers", "0", "--ctx-size",
      "512", "-p", prompt,          "--n-predict", "50", "--log-disable"};
  // The version probe, the warm-up run, the measured run.
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{cli, "--version"}, run, run}));
}

TEST_F(LlamaCppBenchmark, EvalTimeLinesOnStdoutGiveTheGenerationFigures) {
  config.gpu_layers = 33;
  add_cli({std::string("text\n") + kPerfStderr, "", 0});
  auto result = benchmark(gguf, config);
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_DOUBLE_EQ(result->tokens_per_sec, 215.48);
  EXPECT_DOUBLE_EQ(result->latency_ms, 4.64);
  // Index 6 is the value after --n-gpu-layers, so config.gpu_layers reaches the command line.
  EXPECT_EQ(calls().back()[6], "33");
}

TEST_F(LlamaCppBenchmark, FailingProbeDoesNotMatter) {
  tools.add("llama-cli", {kCurrentStdout, "", 0}, {{"--version", FakeRun{"", "boom", 3, true}}});
  EXPECT_TRUE(benchmark(gguf, config));
}

TEST_F(LlamaCppBenchmark, FailedRunsReportTrimmedStderrAndStopTheBenchmark) {
  // Leading spaces and blank lines in stderr are trimmed from the reason. A SIGKILL counts as a
  // non-zero exit even though the script's own exit code is 0. Timing lines that appear only on
  // stderr, and a "?" in place of a rate, both fail parsing.
  struct Case {
    FakeRun run;
    std::string reason;
  } cases[] = {
      {{"partial", "\n  error: failed to load model\n\n", 1},
       "llama-cli exited non-zero: error: failed to load model"},
      {{"", "out of memory\n", 0, /*killed=*/true}, "llama-cli exited non-zero: out of memory"},
      {{"", std::string(kPerfStderr), 0}, "could not parse timing output from llama-cli"},
      {{"[ Prompt: 1 t/s | Generation: ? t/s ]", "", 0},
       "could not parse timing output from llama-cli"},
  };
  for (const auto& c : cases) {
    // A FakeTools made inside the loop points PATH at its own bin for one iteration, so each case
    // starts with an empty call log; its destructor restores the fixture's PATH.
    FakeTools fresh;
    fresh.add("llama-cli", c.run, {{"--version", FakeRun{}}});
    AdapterRegistry registry;
    auto result = registry.benchmark(config, gguf, "Hello");
    ASSERT_FALSE(result) << c.reason;
    expect_adapter_error(result.error(), Kind::InferenceFailed, "inference failed: " + c.reason);
    // No measured run after a failed warm-up.
    EXPECT_EQ(fresh.calls("llama-cli").size(), 2u) << c.reason;
  }
}

TEST_F(LlamaCppBenchmark, ToolThatCannotStart) {
  // The script's interpreter does not exist, so launching the tool fails with ENOENT rather than
  // the tool exiting non-zero; that still counts as an inference failure.
  write_file(tools.tool_path("llama-cli"), "#!/nonexistent/interpreter\n", true);
  auto result = benchmark(gguf, config);
  ASSERT_FALSE(result);
  expect_adapter_error(result.error(), Kind::InferenceFailed,
                       "inference failed: No such file or directory (os error 2)");
}

TEST_F(LlamaCppBenchmark, MissingToolRunsNothing) {
  auto result = benchmark(gguf, config);
  ASSERT_FALSE(result);
  expect_adapter_error(result.error(), Kind::NotInstalled,
                       "required binary 'llama-cli' was not found in PATH \u2014 install llama.cpp "
                       "from https://github.com/ggml-org/llama.cpp/releases or via your package "
                       "manager (e.g. brew install llama.cpp)");
  EXPECT_EQ(result.error().find_adapter_error()->a, "llama-cli");
}

TEST_F(LlamaCppBenchmark, ModelChecks) {
  const std::string missing = (tools.root() / "files/none.gguf").string();
  // The ONNX case uses a missing path yet gets the format error, so the format is checked before
  // the file. "GGU" is too short to fill the magic-byte read. A directory fails on read with
  // EISDIR, and other leading bytes get the magic-byte error.
  struct Case {
    ModelProfile model;
    Kind kind;
    std::string text;
  } cases[] = {
      {model_at(missing, ModelFormat::Onnx), Kind::UnsupportedConfiguration,
       "unsupported configuration: llama.cpp only supports GGUF models, got ONNX"},
      {model_at(missing, ModelFormat::Gguf), Kind::ModelLoadFailed,
       "model load failed for '" + missing + "': file not found"},
      {model_at(tools.file("short.gguf", "GGU"), ModelFormat::Gguf), Kind::ModelLoadFailed,
       "model load failed for '" + (tools.root() / "files/short.gguf").string() +
           "': failed to fill whole buffer"},
      {model_at(tools.root() / "files", ModelFormat::Gguf), Kind::ModelLoadFailed,
       "model load failed for '" + (tools.root() / "files").string() +
           "': Is a directory (os error 21)"},
      {model_at(tools.file("zip.gguf", "PK\x03\x04rest"), ModelFormat::Gguf),
       Kind::UnsupportedConfiguration,
       "unsupported configuration: file does not start with GGUF magic bytes (got [80, 75, 3, 4])"},
  };
  for (const auto& c : cases) {
    LlamaCppAdapter adapter;
    ASSERT_TRUE(adapter.load_model(gguf));
    auto s = adapter.load_model(c.model);
    ASSERT_FALSE(s) << c.text;
    expect_adapter_error(s.error(), c.kind, c.text);
    // A failed load keeps the model loaded before.
    EXPECT_EQ(adapter.state().loaded_model, gguf);
  }
}

}  // namespace
}  // namespace bc
