/*
 * Checks the ONNX Runtime adapter, which drives a Python runner script through python3. The runner
 * is taken from the development-directory variable, or else from a package directory that is
 * either given to the registry or asked of python3. A benchmark runs the script with --check, then
 * a warm-up and a measured run. Each measurement writes one JSON request to stdin and reads one
 * JSON reply from stdout. The fixture creates a fake runner in dev, points the variable at dev,
 * and moves into an empty work directory.
 */
#include "runtime/onnx_adapter.hpp"

#include <gtest/gtest.h>

#include "core/child_time_bounds.hpp"
#include "runtime/adapter_registry.hpp"
#include "runtime/fake_tools.hpp"
#include "runtime/fixtures.hpp"
#include "runtime/runner_location.hpp"
#include "runtime/runner_script_search.hpp"

namespace bc {
namespace {

using namespace bc::testing;
using Kind = AdapterError::Kind;

const std::string kHint = "install Python 3 and onnxruntime (pip install onnxruntime)";

std::string not_installed(const std::string& binary) {
  return "required binary '" + binary + "' was not found in PATH \u2014 " + kHint;
}

// Escapes only quotes and backslashes, which is enough for this model name: we"ird\name becomes
// we\"ird\\name.
std::string json_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The repository that holds this test, for the real runner script.
std::filesystem::path source_tree() {
  // Four steps up from tests/cpp/runtime/onnx_adapter_test.cpp: runtime, cpp, tests, then the
  // repository root. This depends on __FILE__ keeping those directories in its path.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

class OnnxBenchmark : public ::testing::Test {
 protected:
  // The runner only has to exist here; in most tests python3 is a fake that never reads it.
  OnnxBenchmark() { write_file(dev / "python/brindlecove/onnx_runner.py", "# fake runner\n"); }

  // A python3 whose check passes and whose runner replies `reply`.
  void add_python(const FakeRun& reply, const FakeRun& check = {}) {
    FakeRun measure = reply;
    // Only the default branch saves stdin, overwriting the file each time, so the saved request is
    // the one sent by the last call without --check.
    measure.save_stdin = true;
    tools.add("python3", measure, {{"--check", check}});
  }
  Expected<BenchmarkResult> benchmark() {
    AdapterRegistry registry;
    return registry.benchmark(config, model, "ignored prompt");
  }
  std::string script() const { return (dev / "python/brindlecove/onnx_runner.py").string(); }

  FakeTools tools;
  TempDir dev;
  ScopedEnv dev_env{kDevDirVariable, dev.path().string()};
  TempDir work;
  // Declared after work, so the old working directory is restored before work is removed on
  // destruction.
  ScopedCwd cwd{work.path()};
  ModelProfile model = model_at(tools.file("we\"ird\\name.onnx", "onnx"), ModelFormat::Onnx);
  RuntimeConfig config = config_for(RuntimeKind::OnnxRuntime, QuantizationStrategy::F16, 3, 2, 0);
};

TEST_F(OnnxBenchmark, RequestOnStdinReplyOnStdout) {
  // Blank lines around the reply, an extra "runs" key and stderr text on success are all
  // tolerated.
  add_python(
      {"\n\n{\"tokens_per_sec\": 42.5, \"latency_ms\": 23.5, \"peak_memory_mb\": 310, "
       "\"runs\": 5}\n\n",
       "onnxruntime warning\n", 0});
  auto result = benchmark();
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(*result, (BenchmarkResult{42.5, 23.5, 310}));

  // The check, then the warm-up and the measured run with the script as the
  // only argument.
  const std::string python = tools.tool_path("python3").string();
  EXPECT_EQ(tools.calls("python3"),
            (std::vector<std::vector<std::string>>{
                {python, script(), "--check"}, {python, script()}, {python, script()}}));
  // The request has sorted keys and no spaces. The prompt text is not sent, only prompt_tokens of
  // 50, and gpu_layers 0 selects the CPU provider.
  EXPECT_EQ(tools.saved_stdin("python3"),
            "{\"batch_size\":2,\"execution_provider\":\"CPUExecutionProvider\",\"model_path\":\"" +
                json_escaped(model.model_path) + "\",\"prompt_tokens\":50,\"threads\":3}");
}

TEST_F(OnnxBenchmark, GpuLayersAskForCuda) {
  config.gpu_layers = 1;
  add_python({R"({"tokens_per_sec":1,"latency_ms":1,"peak_memory_mb":1})", "", 0});
  ASSERT_TRUE(benchmark());
  EXPECT_NE(tools.saved_stdin("python3").find("\"CUDAExecutionProvider\""), std::string::npos);
}

TEST_F(OnnxBenchmark, FailedMeasurements) {
  // An error field becomes the reason verbatim. A non-zero exit takes precedence over an error
  // reply and reports trimmed stderr, and a SIGKILL counts as non-zero. A reply with trailing
  // text, or no reply at all, is quoted whole as unparseable.
  struct Case {
    FakeRun run;
    std::string reason;
  } cases[] = {
      {{R"({"error": "model file not found: /x.onnx"})", "", 0}, "model file not found: /x.onnx"},
      {{R"({"error": "bad"})", "Traceback: boom\n", 1},
       "onnx_runner.py exited non-zero: Traceback: boom"},
      {{"", "killed\n", 0, true}, "onnx_runner.py exited non-zero: killed"},
      {{"{\"error\": \"x\"}\nmore", "", 0},
       "unparseable onnx_runner output: {\"error\": \"x\"}\nmore"},
      {{"", "", 0}, "unparseable onnx_runner output: "},
  };
  for (const auto& c : cases) {
    FakeTools fresh;
    FakeRun measure = c.run;
    measure.save_stdin = true;
    fresh.add("python3", measure, {{"--check", FakeRun{}}});
    AdapterRegistry registry;
    auto result = registry.benchmark(config, model, "p");
    ASSERT_FALSE(result) << c.reason;
    expect_adapter_error(result.error(), Kind::InferenceFailed, "inference failed: " + c.reason);
    EXPECT_EQ(fresh.calls("python3").size(), 2u) << "check and warm-up only";
  }
}

// A runner that answers without reading its request (it closes stdin and
// replies at once, the request being far larger than a pipe holds, so the
// write certainly stops short) is judged by its answer.
TEST_F(OnnxBenchmark, RunnerAnsweringWithoutReadingItsRequest) {
  // 4 << 20 is 4,194,304 spaces, plus "{}".
  const std::string huge_request = std::string(4 << 20, ' ') + "{}";
  struct Case {
    FakeRun run;
    // Only an unusable reply brings out the write error; a valid result, an error reply and a
    // non-zero exit each take precedence over it.
    Expected<BenchmarkResult> expected;
  } cases[] = {
      {{R"({"tokens_per_sec": 2, "latency_ms": 3, "peak_memory_mb": 4})"},
       BenchmarkResult{2, 3, 4}},
      {{R"({"error": "onnxruntime is not installed"})"},
       fail(AdapterError::inference_failed("onnxruntime is not installed"))},
      {{"", "Traceback: boom\n", 1},
       fail(AdapterError::inference_failed("onnx_runner.py exited non-zero: Traceback: boom"))},
      {{"not a reply"}, fail(AdapterError::inference_failed("failed to write whole buffer"))},
  };
  for (const auto& c : cases) {
    FakeTools fresh;
    FakeRun run = c.run;
    // Closes stdin before replying, so the adapter's write of the request fails part way.
    run.shell = "exec 0<&-";
    fresh.add("python3", run);
    // Calls the exchange directly, so no check runs and the fake needs no --check branch.
    auto result = exchange_with_onnx_runner(script(), huge_request);
    ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.run.out;
    if (result) {
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_EQ(result.error().full_message(), c.expected.error().full_message());
    }
  }
}

TEST_F(OnnxBenchmark, OversizedOrEndlessRunsFail) {
  add_python(FakeRun::shell_commands(
      "printf '{\"tokens_per_sec\": 2, \"latency_ms\": 3, \"peak_memory_mb\": 4}'; "
      "/usr/bin/yes ' ' | /usr/bin/head -c 2000000"));
  auto result = benchmark();
  ASSERT_FALSE(result);
  expect_adapter_error(
      result.error(), Kind::InferenceFailed,
      "inference failed: onnx_runner.py printed more than 1048576 bytes on standard output");

  // A measurement's half hour, scaled down to a tenth of a second (the
  // check, a probe, would get 3 ms: the run is started on its own).
  ScopedEnv scale(std::string(kTimeoutScaleVariable), "0.0000556");
  FakeTools endless;
  endless.add("python3", FakeRun::shell_commands("exec /bin/sleep 1000"));
  result = exchange_with_onnx_runner(script(), "{}");
  ASSERT_FALSE(result);
  expect_adapter_error(result.error(), Kind::InferenceFailed,
                       "inference failed: onnx_runner.py did not finish within 0.1 s");
  EXPECT_TRUE(result.error().timed_out());
}

TEST_F(OnnxBenchmark, CheckFailures) {
  // A check exiting 1 reports the python package as not installed, and no warm-up follows.
  add_python({}, FakeRun{"", "No module named 'onnxruntime'\n", 1});
  auto result = benchmark();
  ASSERT_FALSE(result);
  expect_adapter_error(result.error(), Kind::NotInstalled,
                       not_installed("onnxruntime (python package)"));
  EXPECT_EQ(tools.calls("python3").size(), 1u);

  FakeTools killed;
  // Constructed after tools, so PATH now finds this fake; a check killed by a signal is reported
  // the same way as one exiting 1.
  killed.add("python3", {}, {{"--check", FakeRun{"", "", 0, true}}});
  result = benchmark();
  ASSERT_FALSE(result);
  expect_adapter_error(result.error(), Kind::NotInstalled,
                       not_installed("onnxruntime (python package)"));

  FakeTools broken;
  // A python3 that cannot be started is an initialization failure, not a missing package.
  write_file(broken.tool_path("python3"), "#!/nonexistent/interpreter\n", true);
  result = benchmark();
  ASSERT_FALSE(result);
  expect_adapter_error(result.error(), Kind::InitializationFailed,
                       "model initialization failed: No such file or directory (os error 2)");
}

TEST_F(OnnxBenchmark, MissingPythonOrRunner) {
  auto result = benchmark();
  ASSERT_FALSE(result);
  expect_adapter_error(result.error(), Kind::NotInstalled, not_installed("python3"));

  add_python({});
  // With the variable unset and the working directory empty, python3 is asked for the package
  // directory, and the fake's empty reply leaves no runner.
  ScopedEnv no_dev(kDevDirVariable, std::nullopt);
  result = benchmark();
  ASSERT_FALSE(result);
  expect_adapter_error(result.error(), Kind::NotInstalled, not_installed("onnx_runner.py"));
  // Only the installed package was asked, and named nothing.
  const std::string python = tools.tool_path("python3").string();
  EXPECT_EQ(tools.calls("python3"),
            (std::vector<std::vector<std::string>>{
                {python, "-c", package_directory_snippet("onnx_runner.py")}}));
}

// The runner comes from the package that is running, even with a source
// tree around the working directory; the development variable still wins.
TEST_F(OnnxBenchmark, RunnerOfTheRunningPackage) {
  ScopedEnv no_dev(kDevDirVariable, std::nullopt);
  TempDir site;
  write_file(site / "brindlecove/onnx_runner.py", "# installed\n");
  const auto package = site / "brindlecove";
  add_python({R"({"tokens_per_sec":1,"latency_ms":1,"peak_memory_mb":1})"});
  ScopedCwd checkout(dev.path());  // holds python/brindlecove/onnx_runner.py
  AdapterRegistry registry(package);
  auto result = registry.benchmark(config, model, "p");
  ASSERT_TRUE(result) << result.error().full_message();
  // Index 1 of the first call, the --check call, is the script path.
  EXPECT_EQ(tools.calls("python3").front()[1], (package / "onnx_runner.py").string());

  ScopedEnv dev_again(kDevDirVariable, dev.path().string());
  FakeTools fresh;
  fresh.add("python3", FakeRun{R"({"tokens_per_sec":1,"latency_ms":1,"peak_memory_mb":1})"});
  // This fake has no --check branch, so its default reply, which exits 0, also serves the check.
  ASSERT_TRUE(AdapterRegistry(package).benchmark(config, model, "p"));
  EXPECT_EQ(fresh.calls("python3").front()[1], script());
}

TEST_F(OnnxBenchmark, ModelChecks) {
  const std::string missing = (tools.root() / "none.onnx").string();
  OnnxAdapter adapter;
  // The format is rejected before the file is looked at: the path is missing, yet the error is
  // about GGUF.
  auto gguf = adapter.load_model(model_at(missing, ModelFormat::Gguf));
  ASSERT_FALSE(gguf);
  expect_adapter_error(
      gguf.error(), Kind::UnsupportedConfiguration,
      "unsupported configuration: OnnxAdapter only supports ONNX models, got GGUF");
  auto absent = adapter.load_model(model_at(missing, ModelFormat::Onnx));
  ASSERT_FALSE(absent);
  expect_adapter_error(absent.error(), Kind::ModelLoadFailed,
                       "model load failed for '" + missing + "': file not found");
  EXPECT_FALSE(adapter.state().loaded_model);
}

// The real runner under an interpreter without onnxruntime: the check fails
// cleanly, and a measurement is an error reply, not a traceback.
TEST_F(OnnxBenchmark, RealRunnerWithoutOnnxRuntime) {
  const auto tree = source_tree();
  ASSERT_TRUE(std::filesystem::exists(tree / "python/brindlecove/onnx_runner.py"));
  ScopedEnv real_dev(kDevDirVariable, (tree / "python/brindlecove").string());
  // PATH holds only the tools bin, so a symlink there lets the real interpreter run the real
  // runner; these calls are not logged.
  std::filesystem::create_symlink("/usr/bin/python3", tools.tool_path("python3"));
  auto result = benchmark();
  ASSERT_FALSE(result);
  expect_adapter_error(result.error(), Kind::NotInstalled,
                       not_installed("onnxruntime (python package)"));

  // Past the check, the measurement itself reports the missing package.
  std::filesystem::remove(tools.tool_path("python3"));
  // Forwards every call to the real interpreter except --check, which the fake passes, so the real
  // runner's measurement runs.
  tools.add("python3", FakeRun::shell_commands("exec /usr/bin/python3 \"$@\""),
            {{"--check", FakeRun{}}});
  result = benchmark();
  ASSERT_FALSE(result);
  expect_adapter_error(result.error(), Kind::InferenceFailed,
                       "inference failed: onnxruntime is not installed in /usr/bin/python3 (pip "
                       "install onnxruntime)");
}

}  // namespace
}  // namespace bc
