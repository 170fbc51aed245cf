/*
 * These tests cover the two conversion calls, which find a runner script, start python3 on it,
 * write a one-line JSON request with input_path and output_path to its stdin, and read back a JSON
 * reply whose error or output_path decides the result. The fixture puts a fake python3 among the
 * tools, moves into a temporary working directory and points the dev-directory variable at a
 * second temporary directory, so a runner placed there with put_runner is found first. The cases
 * check how replies are read, runners that exit without reading, oversized or absent answers, the
 * time bound and the order of script search. The last test runs the real runner scripts on a tiny
 * GGUF file in both directions.
 */
#include "runtime/conversion.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/child_time_bounds.hpp"
#include "core/process.hpp"
#include "runtime/fake_tools.hpp"
#include "runtime/runner_location.hpp"
#include "runtime/runner_script_search.hpp"

namespace bc {
namespace {

using namespace bc::testing;
using Calls = std::vector<std::vector<std::string>>;

const std::string kGgufRunner = "gguf_to_onnx_runner.py";
const std::string kOnnxRunner = "onnx_to_gguf_runner.py";

// This is the Python one-liner the converter passes with -c to ask the installed package where its
// runner lives; recorded calls are compared against it.
std::string snippet(const std::string& file) {
  return "import brindlecove, os; print(os.path.join(os.path.dirname(brindlecove.__file__), '" +
         file + "'))";
}

// The repository that holds this test, for the real runner scripts.
std::filesystem::path source_tree() {
  // Four parent steps go from the file to tests/cpp/runtime, tests/cpp, tests, and then the
  // directory that holds tests.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

// Members are built in declaration order (chdir into work, then set the dev variable) and undone
// in reverse, so the environment and working directory are restored before the temporary
// directories are removed.
class Conversion : public ::testing::Test {
 protected:
  std::filesystem::path put_runner(const std::filesystem::path& dir, const std::string& file) {
    // The runner goes under python/brindlecove, the same relative path the search joins to each
    // candidate directory.
    auto p = dir / "python/brindlecove" / file;
    write_file(p, "# fake runner\n");
    return p;
  }
  // A python3 that answers every run with `reply` (and records its stdin).
  void add_python(FakeRun reply, const std::vector<std::pair<std::string, FakeRun>>& when = {}) {
    reply.save_stdin = true;
    tools.add("python3", reply, when);
  }
  std::string python() const { return tools.tool_path("python3").string(); }

  FakeTools tools;
  TempDir work;
  ScopedCwd cwd{work.path()};
  TempDir dev;
  ScopedEnv dev_env{kDevDirVariable, dev.path().string()};
};

TEST_F(Conversion, RequestOnStdinReplyOnStdout) {
  struct Case {
    Expected<std::string> (*convert)(const std::string&, const std::string&,
                                     const std::optional<std::filesystem::path>&);
    std::string file;
  } cases[] = {{convert_gguf_to_onnx, kGgufRunner}, {convert_onnx_to_gguf, kOnnxRunner}};
  for (const auto& c : cases) {
    // Each case gets its own FakeTools, so the recorded calls and saved stdin hold only this
    // conversion.
    FakeTools fresh;
    FakeRun reply{"{\"output_path\": \"/abs/out \\u00e9.bin\"}\n", "converting...\n", 0};
    reply.save_stdin = true;
    fresh.add("python3", reply);
    const auto script = put_runner(dev.path(), c.file);
    auto result = c.convert("in \"q\"\\b\u00e9.gguf", "out.onnx", std::nullopt);
    ASSERT_TRUE(result) << result.error().full_message();
    EXPECT_EQ(*result, "/abs/out \u00e9.bin");
    // With the runner in the dev directory, python3 is started once with the script alone and
    // never asked the -c question.
    EXPECT_EQ(fresh.calls("python3"), (Calls{{fresh.tool_path("python3").string(), script}}));
    EXPECT_EQ(fresh.saved_stdin("python3"),
              "{\"input_path\":\"in \\\"q\\\"\\\\b\u00e9.gguf\",\"output_path\":\"out.onnx\"}");
  }
}

// An error field wins even beside an output_path, and a null or absent output_path fails. Text
// before the JSON makes the reply invalid and appends stderr with its spaces trimmed, and bad
// UTF-8 in stderr becomes U+FFFD. When a valid output_path comes back, a non-zero exit or a kill
// does not matter, and extra fields and relative paths pass through.
TEST_F(Conversion, ReplyDecidesTheOutcome) {
  put_runner(dev.path(), kGgufRunner);
  struct Case {
    FakeRun run;
    std::optional<std::string> output;  // success with this text
    std::string message;                // otherwise this message
  } cases[] = {
      {{R"({"output_path": "/o.onnx", "error": "tensor too large"})"}, {}, "tensor too large"},
      {{R"({"output_path": null})"}, {}, "conversion succeeded but no output_path was returned"},
      {{"{}"}, {}, "conversion succeeded but no output_path was returned"},
      {{"loading...\n{\"output_path\": \"/o.onnx\"}", "  warning: slow \n"},
       {},
       "conversion process returned invalid output (stderr: warning: slow)"},
      {{"", "Traceback: boom\xff\n", 1},
       {},
       "conversion process returned invalid output (stderr: Traceback: boom\uFFFD)"},
      {{R"({"output_path": "/o.onnx"})", "", 1}, "/o.onnx", ""},
      {{R"({"output_path": "/o.onnx"})", "", 0, /*killed=*/true}, "/o.onnx", ""},
      {{R"({"error": null, "output_path": "rel/o.onnx", "seconds": 3})"}, "rel/o.onnx", ""},
      {{R"({"error": "input file not found: /x.gguf"})", "", 1},
       {},
       "input file not found: /x.gguf"},
  };
  for (const auto& c : cases) {
    FakeTools fresh;
    // The runner reads its request first; an early exit has a test of its own.
    FakeRun run = c.run;
    run.save_stdin = true;
    fresh.add("python3", run);
    auto result = convert_gguf_to_onnx("/x.gguf", "o.onnx");
    if (c.output) {
      ASSERT_TRUE(result) << result.error().full_message();
      EXPECT_EQ(*result, *c.output);
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error().full_message(), c.message);
      // None of these failures is an adapter error, unlike a missing interpreter.
      EXPECT_EQ(result.error().find_adapter_error(), nullptr);
    }
  }
}

// A runner that refuses a request before reading it (a missing package, an
// unreadable file) closes its stdin and answers at once; the request is far
// larger than a pipe holds, so the write certainly stops short.
TEST_F(Conversion, RunnerAnsweringWithoutReadingItsRequest) {
  // (4 << 20) is 4194304 bytes of 'i', well over what a pipe buffers.
  const std::string huge_input = "/" + std::string(4 << 20, 'i') + ".gguf";
  struct Case {
    std::string reply;
    int exit_code;
    Expected<std::string> expected;
  } cases[] = {
      {R"({"output_path": "/o.bin"})", 0, "/o.bin"},
      {R"x({"error": "required Python package not installed: gguf (pip install gguf)"})x", 1,
       fail("required Python package not installed: gguf (pip install gguf)")},
      {"Traceback (most recent call last)", 1, fail("failed to write whole buffer")},
      {"", 0, fail("failed to write whole buffer")},
  };
  using Convert = Expected<std::string> (*)(const std::string&, const std::string&,
                                            const std::optional<std::filesystem::path>&);
  const std::pair<Convert, std::string> runners[] = {{convert_gguf_to_onnx, kGgufRunner},
                                                     {convert_onnx_to_gguf, kOnnxRunner}};
  for (const auto& c : cases) {
    for (const auto& [convert, file] : runners) {
      FakeTools fresh;
      FakeRun run{c.reply, "", c.exit_code};
      // The shell closes its stdin before replying, so the request write fails part way. A reply
      // naming an output or an error still decides the result, and only without one is the short
      // write reported.
      run.shell = "exec 0<&-";
      fresh.add("python3", run);
      put_runner(dev.path(), file);
      auto result = convert(huge_input, "o.bin", std::nullopt);
      ASSERT_EQ(result.has_value(), c.expected.has_value()) << file << " " << c.reply;
      if (result) {
        EXPECT_EQ(*result, *c.expected);
      } else {
        EXPECT_EQ(result.error().full_message(), c.expected.error().full_message());
      }
    }
  }
}

TEST_F(Conversion, OversizedReplyIsAnError) {
  put_runner(dev.path(), kGgufRunner);
  // A valid reply padded with white space beyond the capture limit.
  add_python(FakeRun::shell_commands(
      "printf '{\"output_path\": \"/o.onnx\"}'; /usr/bin/yes ' ' | /usr/bin/head -c 2000000"));
  auto result = convert_gguf_to_onnx("/x.gguf", "o.onnx");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(),
            "gguf_to_onnx_runner.py printed more than 1048576 bytes on standard output");
}

TEST_F(Conversion, RunnerThatNeverAnswersIsBounded) {
  put_runner(dev.path(), kOnnxRunner);
  // A conversion's two hours, scaled down to a tenth of a second.
  ScopedEnv scale(std::string(kTimeoutScaleVariable), "0.0000139");
  // exec lets sleep replace the shell, so ending that one process ends the runner.
  add_python(FakeRun::shell_commands("exec /bin/sleep 1000"));
  auto result = convert_onnx_to_gguf("/x.onnx", "o.gguf");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(), "onnx_to_gguf_runner.py did not finish within 0.1 s");
}

// Surrounding whitespace is allowed, a null field counts as absent, and unknown keys (even
// repeated or nested) are ignored. Non-objects, wrong types, repeated known keys, trailing or
// missing text, a byte-order mark, bad UTF-8 and 100000 nested brackets are all refused.
TEST(ConvertResponse, ReadsOnlyWellFormedReplies) {
  struct Case {
    std::string text;
    std::optional<ConvertResponse> expected;
  } cases[] = {
      {"\n\t {\"output_path\":\"/a\"} \r\n", ConvertResponse{"/a", {}}},
      {R"({"error":"e","output_path":null})", ConvertResponse{{}, "e"}},
      {R"({"x":1,"x":2,"nested":{"error":5}})", ConvertResponse{}},
      {"", {}},
      {"   ", {}},
      {"[]", {}},
      {"\"/a\"", {}},
      {"null", {}},
      {R"({"output_path":5})", {}},
      {R"({"error":["e"]})", {}},
      {R"({"output_path":"/a","output_path":"/b"})", {}},
      {R"({"error":null,"error":"e"})", {}},
      {R"({"output_path":"/a"} {})", {}},
      {R"({"output_path":"/a"}x)", {}},
      {R"({"output_path":"/a")", {}},
      {"\xEF\xBB\xBF{\"output_path\":\"/a\"}", {}},
      {"{\"output_path\":\"/\xff\"}", {}},
      {std::string(100000, '['), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_convert_response(c.text), c.expected) << c.text.substr(0, 60);
  }
}

TEST_F(Conversion, MissingInterpreterOrScript) {
  // No python3 has been added to the tools yet, so the interpreter lookup fails first with a
  // NotInstalled adapter error.
  auto result = convert_gguf_to_onnx("/in.gguf", "/out.onnx");
  ASSERT_FALSE(result);
  const AdapterError* adapter = result.error().find_adapter_error();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->kind, AdapterError::Kind::NotInstalled);
  EXPECT_EQ(result.error().full_message(),
            "required binary 'python3' was not found in PATH \u2014 install Python 3 from "
            "https://www.python.org/downloads/");

  // The installed-package question is asked once and answered with nothing.
  ScopedEnv no_dev(kDevDirVariable, std::nullopt);
  // With the dev variable unset, python3 is asked with -c, and its failing exit means no runner is
  // found; it is not asked again.
  add_python({"", "ModuleNotFoundError: No module named 'brindlecove'\n", 1});
  result = convert_onnx_to_gguf("/in.onnx", "/out.gguf");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(),
            "onnx_to_gguf_runner.py not found \u2014 ensure brindlecove is properly installed");
  EXPECT_EQ(tools.calls("python3"), (Calls{{python(), "-c", snippet(kOnnxRunner)}}));
}

TEST_F(Conversion, InterpreterThatCannotStart) {
  put_runner(dev.path(), kGgufRunner);
  write_file(tools.tool_path("python3"), "#!/nonexistent/interpreter\n", true);
  auto result = convert_gguf_to_onnx("/in.gguf", "/out.onnx");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(),
            "failed to spawn conversion process: No such file or directory (os error 2)");
}

TEST_F(Conversion, WorkingDirectoryIsTheLastResort) {
  // The runner sits at the working-directory root while the process runs two levels deeper, so it
  // is found only by walking up.
  ScopedEnv no_dev(kDevDirVariable, std::nullopt);
  const auto script = put_runner(work.path(), kGgufRunner);
  std::filesystem::create_directories(work / "a/b");
  ScopedCwd deeper(work / "a/b");
  // The installed package is asked first; its answer names no file.
  add_python({R"({"output_path":"/o.onnx"})"});
  ASSERT_TRUE(convert_gguf_to_onnx("/in.gguf", "/o.onnx"));
  EXPECT_EQ(tools.calls("python3"),
            (Calls{{python(), "-c", snippet(kGgufRunner)}, {python(), script.string()}}));
}

TEST_F(Conversion, ScriptFoundInTheInstalledPackage) {
  ScopedEnv no_dev(kDevDirVariable, std::nullopt);
  // This runner in the working directory would be found if the installed package gave nothing.
  put_runner(work.path(), kGgufRunner);  // a checkout around us must not win
  const auto installed = dev / "site-packages/brindlecove/gguf_to_onnx_runner.py";
  write_file(installed, "# fake runner\n");
  // The `when` entry makes calls with -c answer with the installed path, while every other call
  // gets the JSON reply.
  add_python({R"({"output_path":"/o.onnx"})"}, {{"-c", FakeRun{installed.string() + "\n"}}});
  ASSERT_TRUE(convert_gguf_to_onnx("/in.gguf", "/o.onnx"));
  EXPECT_EQ(tools.calls("python3"),
            (Calls{{python(), "-c", snippet(kGgufRunner)}, {python(), installed.string()}}));
}

TEST_F(Conversion, RunningPackageWinsOverACheckoutInTheWorkingDirectory) {
  ScopedEnv no_dev(kDevDirVariable, std::nullopt);
  put_runner(work.path(), kOnnxRunner);
  TempDir site;
  const auto package = site / "brindlecove";
  write_file(package / kOnnxRunner, "# installed runner\n");
  add_python({R"({"output_path":"/o.gguf"})"});
  // A package directory passed in is searched before any interpreter is asked.
  ASSERT_TRUE(convert_onnx_to_gguf("/in.onnx", "/o.gguf", package));
  // Found without asking any interpreter.
  EXPECT_EQ(tools.calls("python3"), (Calls{{python(), (package / kOnnxRunner).string()}}));
}

// The dev directory is tried with itself and four parents, and the package directory gets the bare
// file name. The host executable's directory gets the relative path, and the working directory is
// tried with itself and five parents.
TEST(RunnerScriptSearch, CandidatesInOrderWithTheirDepthLimits) {
  RunnerSearchPlaces places;
  places.dev_dir = "/d1/d2/d3/d4/d5/d6";
  places.package_directory = "/site/brindlecove";
  places.host_executable = "/opt/app/bin/host";
  places.working_directory = "/w1/w2/w3/w4/w5/w6/w7";
  const std::string rel = "python/brindlecove/x.py";
  EXPECT_EQ(runner_script_candidates(rel, places), (std::vector<std::filesystem::path>{
                                                       "/d1/d2/d3/d4/d5/d6/" + rel,
                                                       "/d1/d2/d3/d4/d5/" + rel,
                                                       "/d1/d2/d3/d4/" + rel,
                                                       "/d1/d2/d3/" + rel,
                                                       "/d1/d2/" + rel,
                                                       "/site/brindlecove/x.py",
                                                       "/opt/app/bin/python/brindlecove/x.py",
                                                   }));
  EXPECT_EQ(working_directory_candidates(rel, places), (std::vector<std::filesystem::path>{
                                                           "/w1/w2/w3/w4/w5/w6/w7/" + rel,
                                                           "/w1/w2/w3/w4/w5/w6/" + rel,
                                                           "/w1/w2/w3/w4/w5/" + rel,
                                                           "/w1/w2/w3/w4/" + rel,
                                                           "/w1/w2/w3/" + rel,
                                                           "/w1/w2/" + rel,
                                                       }));

  // Walks stop at the root; a host path without parent gives no candidate.
  places = {};
  // "host" has an empty parent, so its candidate is the relative path itself, and "/w" stops after
  // the root.
  places.host_executable = "host";
  places.working_directory = "/w";
  EXPECT_EQ(runner_script_candidates(rel, places),
            (std::vector<std::filesystem::path>{"python/brindlecove/x.py"}));
  EXPECT_EQ(working_directory_candidates(rel, places),
            (std::vector<std::filesystem::path>{"/w/" + rel, "/" + rel}));
  // A host of "/" and no working directory give no candidate at all.
  places.host_executable = "/";
  places.working_directory.reset();
  EXPECT_TRUE(runner_script_candidates(rel, places).empty());
  EXPECT_TRUE(working_directory_candidates(rel, places).empty());
  // Only the last path component is kept, and a bare name comes back unchanged.
  EXPECT_EQ(runner_file_name(rel), "x.py");
  EXPECT_EQ(runner_file_name("x.py"), "x.py");
}

// Each place in turn, from the least trusted: a step is reached only when
// every step before it found nothing.
TEST(RunnerScriptSearch, EachStepShadowsOnlyTheLaterOnes) {
  FakeTools tools;
  TempDir dirs;
  const std::string file = "gguf_to_onnx_runner.py";
  // The working and dev directories take kGgufToOnnxRunner joined to them, while the installed and
  // package locations hold the bare file.
  const auto in_cwd = dirs / "cwd" / kGgufToOnnxRunner;
  const auto installed = dirs / "installed" / file;
  const auto in_package = dirs / "package" / file;
  const auto in_dev = dirs / "dev" / kGgufToOnnxRunner;
  RunnerSearchPlaces places;
  places.working_directory = dirs / "cwd";
  places.package_directory = dirs / "package";
  places.dev_dir = (dirs / "dev").string();
  // python3 always names the installed file, so whether that file exists decides whether the
  // installed step finds it.
  tools.add("python3", {installed.string() + "\n"});

  EXPECT_EQ(locate_runner_script(kGgufToOnnxRunner, places), std::nullopt);
  write_file(in_cwd, "#\n");
  EXPECT_EQ(locate_runner_script(kGgufToOnnxRunner, places), in_cwd);
  write_file(installed, "#\n");
  EXPECT_EQ(locate_runner_script(kGgufToOnnxRunner, places), installed);
  write_file(in_package, "#\n");
  EXPECT_EQ(locate_runner_script(kGgufToOnnxRunner, places), in_package);
  write_file(in_dev, "#\n");
  EXPECT_EQ(locate_runner_script(kGgufToOnnxRunner, places), in_dev);
  // The interpreter was asked only while nothing trusted had been found.
  EXPECT_EQ(tools.calls("python3").size(), 3u);
}

// A GGUF file of one float32 tensor "w" of two values and one metadata
// entry, general.architecture = "llama".
std::string tiny_gguf() {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  auto str = [&](const std::string& s) { return u64(s.size()) + s; };
  // The header is the magic, version 3, one tensor and one metadata entry, with counts as 64-bit
  // values.
  std::string b = "GGUF" + u32(3) + u64(1) + u64(1);
  // Value type 8 is a string, written like the key as a 64-bit length and its bytes.
  b += str("general.architecture") + u32(8) + str("llama");
  // The tensor has its name, one dimension of 2, type 0 (float32) and data offset 0.
  b += str("w") + u32(1) + u64(2) + u32(0) + u64(0);
  // The data starts on a 32-byte boundary: at a size of 100 this adds (32 - 4) % 32 = 28 zero
  // bytes, and at a multiple of 32 it adds none.
  b.append((32 - b.size() % 32) % 32, '\0');
  float values[2] = {1.5f, -2.0f};
  b.append(reinterpret_cast<const char*>(values), sizeof values);
  return b;
}

// The real runners: Debian's own interpreter lacks the gguf package and the
// error reply names it; the interpreter the module is built for has the
// runtimes' packages (the set-up installs them) and converts.
TEST_F(Conversion, RealRunners) {
  const auto tree = source_tree();
  ASSERT_TRUE(std::filesystem::exists(tree / "python/brindlecove/gguf_to_onnx_runner.py"));
  ScopedEnv real_dev(kDevDirVariable, (tree / "python/brindlecove").string());
  std::filesystem::create_symlink("/usr/bin/python3", tools.tool_path("python3"));

  // Whether the system python3 can import gguf decides which message is expected below.
  auto probe = run_captured("/usr/bin/python3", {"-c", "import gguf"});
  ASSERT_TRUE(probe);
  const std::string missing = (work / "missing.gguf").string();
  auto result = convert_gguf_to_onnx(missing, "out.onnx");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(), probe->success()
                                               ? "input file not found: " + missing
                                               : "required Python package not installed in " +
                                                     python() + ": gguf (pip install gguf)");

  // A wrapper, not a link: a virtual environment's interpreter finds its
  // packages from the path it is started by.
  std::filesystem::remove(tools.tool_path("python3"));
  // A wrapper script execs the build's Python by its own path, unlike the symlink above.
  write_file(tools.tool_path("python3"),
             std::string("#!/bin/sh\nexec '") + BRINDLECOVE_TEST_PYTHON + "' \"$@\"\n",
             /*executable=*/true);
  result = convert_gguf_to_onnx(missing, "out.onnx");
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().full_message(), "input file not found: " + missing)
      << "the build's Python (" << BRINDLECOVE_TEST_PYTHON
      << ") needs the runtimes' packages: source scripts/setup_env.sh && setup_all";

  write_file(work / "tiny.gguf", tiny_gguf());
  // The runner reports an absolute path with links resolved, so the expected path is built from
  // the canonical working directory.
  const auto real_work = std::filesystem::canonical(work.path());
  result = convert_gguf_to_onnx("tiny.gguf", "tiny.onnx");
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(*result, (real_work / "tiny.onnx").string());
  result = convert_onnx_to_gguf("tiny.onnx", "back.gguf");
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(*result, (real_work / "back.gguf").string());
  // The converted-back file begins with the GGUF magic.
  EXPECT_EQ(read_file(work / "back.gguf").substr(0, 4), "GGUF");
}

}  // namespace
}  // namespace bc
