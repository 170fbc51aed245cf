#include "runtime/requantize.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/progress_scope.hpp"
#include "runtime/fake_tools.hpp"

namespace bc {
namespace {

using namespace bc::testing;

// Appended to a failure message only when the failure is flagged as an old build's refusal and the
// tool's text is that refusal, as the cases in AFailureSaysItsCause show.
const std::string kAdvice =
    " (if the source model is already quantized, ensure llama.cpp >= b2606 is installed)";

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Sorting keeps comparisons independent of directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

// A stand-in that writes what it was asked for to the path it is given.
FakeRun writes_destination(int exit_code = 0) {
  // $2, $3 and $4 are the source, temporary destination and type arguments, so a run writes, for
  // example, 'q8_0 from a'. exit_code lets a run write its file and still fail.
  FakeRun run = FakeRun::shell_commands("printf '%s from %s' \"$4\" \"$2\" > \"$3\"");
  run.exit_code = exit_code;
  return run;
}

// Two runs target the same destination. Q4_K_M is passed as q4_k_m and Int8 as q8_0, and
// afterwards the folder holds only out.gguf, with the second run's content.
TEST(Requantize, TheToolWritesUnderATemporaryNameThatIsRenamedWhenWhole) {
  FakeTools tools;
  tools.add("llama-quantize", writes_destination());
  const std::string tool = tools.tool_path("llama-quantize").string();
  TempDir dir;
  const std::string out = (dir / "out.gguf").string();
  write_file(out, "previous");
  ASSERT_TRUE(requantize_model("/m/in put.gguf", out, QuantizationStrategy::Q4_K_M));
  ASSERT_TRUE(requantize_model("a", out, QuantizationStrategy::Int8));
  const auto calls = tools.calls("llama-quantize");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    ASSERT_EQ(call.size(), 5u);
    EXPECT_EQ(call[0], tool);
    EXPECT_EQ(call[1], "--allow-requantize");
    // Its own name in the destination's folder, never the destination.
    const std::filesystem::path temp = call[3];
    EXPECT_EQ(temp.parent_path(), dir.path());
    EXPECT_TRUE(temp.filename().string().starts_with(".out.gguf.")) << temp;
    EXPECT_TRUE(temp.filename().string().ends_with(".partial")) << temp;
  }
  EXPECT_EQ(calls[0][2], "/m/in put.gguf");
  EXPECT_EQ(calls[0][4], "q4_k_m");
  EXPECT_EQ(calls[1][4], "q8_0");
  // Distinct temporary names keep one run's partial file from colliding with another's.
  EXPECT_NE(calls[0][3], calls[1][3]);
  EXPECT_EQ(read_file(out), "q8_0 from a");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.gguf"});
}

// Each case reinstalls the fake with a different failure. An exit code reads as Some(n) and a kill
// as None with signal 9. Even the exit-1 case, which writes its temporary file, leaves out.gguf as
// 'previous' with no partial file behind.
TEST(Requantize, AFailureLeavesThePreviousFileAndNothingElse) {
  FakeTools tools;
  TempDir dir;
  const std::string out = (dir / "out.gguf").string();
  write_file(out, "previous");
  struct Case {
    const char* what;
    FakeRun run;
    std::string message;
  } cases[] = {
      {"exit 1", writes_destination(1), "llama-quantize exited with code Some(1)"},
      {"exit 255", FakeRun{"", "", 255}, "llama-quantize exited with code Some(255)"},
      {"killed", FakeRun{"", "", 0, true},
       "llama-quantize exited with code None (ended by signal 9)"},
  };
  for (const auto& c : cases) {
    tools.add("llama-quantize", c.run);
    auto s = requantize_model("in.gguf", out, QuantizationStrategy::F16);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
    EXPECT_EQ(read_file(out), "previous") << c.what;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.gguf"}) << c.what;
  }
}

// A missing parent folder and a destination that is a directory are both reported with the OS
// reason before the tool is launched. The tool therefore records no call, and nothing lands in the
// directory.
TEST(Requantize, ADestinationThatCannotBeWrittenIsNamedBeforeTheToolRuns) {
  FakeTools tools;
  tools.add("llama-quantize", writes_destination());
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::filesystem::path destination;
    std::string reason;
  } cases[] = {
      {dir / "missing" / "out.gguf", "No such file or directory (os error 2)"},
      {dir / "folder", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto s = requantize_model("in.gguf", c.destination.string(), QuantizationStrategy::Q4_0);
    ASSERT_FALSE(s) << c.destination;
    EXPECT_EQ(s.error().message(), "cannot write '" + c.destination.string() + "': " + c.reason);
  }
  EXPECT_TRUE(tools.calls("llama-quantize").empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
}

// A tool absent from FakeTools gives the install hint. A present tool whose interpreter line names
// a nonexistent program fails to launch. Neither case leaves a temporary file behind.
TEST(Requantize, AMissingOrUnstartableTool) {
  FakeTools tools;
  TempDir dir;
  const std::string out = (dir / "out.gguf").string();
  auto missing = requantize_model("in.gguf", out, QuantizationStrategy::F16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "llama-quantize not found \u2014 install llama.cpp to enable model quantization");
  write_file(tools.tool_path("llama-quantize"), "#!/nonexistent/interpreter\n", true);
  auto s = requantize_model("in.gguf", out, QuantizationStrategy::F16);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full_message(),
            "failed to launch llama-quantize: No such file or directory (os error 2)");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The working directory is the temp folder, so both names are relative. Names starting with '-'
// are passed with a './' prefix, and the temporary name is built from the prefixed destination.
TEST(Requantize, PathsThatLookLikeOptionsStayPaths) {
  FakeTools tools;
  tools.add("llama-quantize", writes_destination());
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(requantize_model("--pure", "-o.gguf", QuantizationStrategy::Q4_0));
  const auto calls = tools.calls("llama-quantize");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][2], "./--pure");
  EXPECT_TRUE(calls[0][3].starts_with("./.-o.gguf.")) << calls[0][3];
  EXPECT_EQ(read_file(dir / "-o.gguf"), "q4_0 from ./--pure");
}

// With the last argument false, the run is quiet. The failure message then ends with the tool's
// standard error, trimmed of its final newline, and its standard output is left out.
TEST(Requantize, QuietRunExplainsAFailureWithTheToolsOwnWords) {
  FakeTools tools;
  tools.add("llama-quantize", FakeRun{"progress\n", "loading\nerror: tensor too large\n", 1});
  TempDir dir;
  auto s =
      requantize_model("in.gguf", (dir / "out.gguf").string(), QuantizationStrategy::Q8_0, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "llama-quantize exited with code Some(1): loading\nerror: tensor too large");
}

// A line is read only in the form '[number/total] tensor' with number from 1 to total. A zero, a
// number above total, a non-digit, a missing slash or any other tool line yields nothing.
TEST(Requantize, ReadsTheToolsCountOfTensors) {
  struct Case {
    std::string_view line;
    std::optional<QuantizeTensorLine> read;
  };
  const Case cases[] = {
      {"[  12/ 201]          blk.0.attn_k.weight - [ 2048,   256,     1,     1], type =    f16",
       QuantizeTensorLine{12, 201, "blk.0.attn_k.weight"}},
      {"[1/1] output.weight", QuantizeTensorLine{1, 1, "output.weight"}},
      {"[   0/  75] x", std::nullopt},
      {"[  76/  75] x", std::nullopt},
      {"[  a/  75] x", std::nullopt},
      {"[  12 201] x", std::nullopt},
      {"llama_model_loader: - kv   0: general.architecture str = llama", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_quantize_tensor_line(c.line);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.line;
    if (!read) continue;
    EXPECT_EQ(read->number, c.read->number);
    EXPECT_EQ(read->total, c.read->total);
    EXPECT_EQ(read->tensor, c.read->tensor);
  }
}

// The tool's lines are read as they come, split across its writes: the step
// ends saying how far the tool got.
TEST(Requantize, ProgressFollowsTheToolsTensorLines) {
  const std::string lines =
      "[   1/   3] token_embd.weight - [ 8, 8], type = f32\n"
      "[   2/   3] output.weight - [ 8, 8], type = f32\n";
  struct Case {
    FakeRun run;
    std::string end;
  } cases[] = {
      {FakeRun::shell_commands("printf '" + lines +
                               "[   3/   3] blk.0.attn_q.weight\\n' >&2; : > \"$3\""),
       ": done (3/3) in "},
      {FakeRun{"", lines, 1}, ": failed (1/3) in "},
  };
  // The first case prints all three lines on stderr and creates the temporary file empty, so the
  // step ends 'done'; the second exits 1 and ends 'failed'.
  for (const Case& c : cases) {
    FakeTools tools;
    tools.add("llama-quantize", c.run);
    TempDir dir;
    const std::string out = (dir / "out.gguf").string();
    std::string shown;
    {
      // The inner block closes the scope before the captured text is inspected.
      ProgressScope scope(ProgressMode::Terminal, [&](std::string_view b) { shown += b; });
      (void)requantize_model("in.gguf", out, "q4_0", false);
    }
    // The updating line is cleared and the end line stays.
    const std::string end = "\r\x1b[K[brindlecove] Re-quantizing to Q4_0" + c.end;
    // The end line must be the last thing shown: the first newline after where it starts must be
    // the text's final byte.
    const size_t at = shown.rfind(end);
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n', at), shown.size() - 1) << shown;
  }
}

// The cause, not one hint for every failure: the advice to upgrade only
// where an old build refused a quantized source.
TEST(Requantize, AFailureSaysItsCause) {
  const std::string refusal =
      "llama_model_quantize: failed to quantize: requantizing from type "
      "q4_0 is disabled";
  // A failure holds an exit code or a signal, the tool's error text, a flag marking an old build's
  // refusal and a flag marking a full disk, in the order the cases fill them.
  struct Case {
    QuantizeFailure failure;
    std::string message;
  } cases[] = {
      {{1, std::nullopt, "", false, false}, "llama-quantize exited with code Some(1)"},
      {{std::nullopt, 25, "", false, false},
       "llama-quantize exited with code None (ended by signal 25)"},
      {{1, std::nullopt, "failed to write", false, true},
       "llama-quantize exited with code Some(1) (no space left on the destination's disk): "
       "failed to write"},
      {{1, std::nullopt, refusal, true, false},
       "llama-quantize exited with code Some(1)" + kAdvice + ": " + refusal},
      {{1, std::nullopt, refusal, false, false},
       "llama-quantize exited with code Some(1): " + refusal},
      {{1, std::nullopt, "error: cannot open output file", true, false},
       "llama-quantize exited with code Some(1): error: cannot open output file"},
  };
  // A full disk adds its note right after the exit code, the advice also goes before the tool's
  // text, and empty text adds no colon.
  for (const auto& c : cases) EXPECT_EQ(requantize_failure_message(c.failure), c.message);
}

// A target of higher precision than the model's type, or the same type, is refused. Types match
// case-insensitively, Int8 counts as Q8_0, and BF16 ranks with F16. A type outside the ranking, or
// no type at all, is kept as it is. Downward steps such as F32 to Q4_K_M, or Q6_K to Q4_K_M, yield
// no refusal.
TEST(Requantize, NeverUpwardNorToTheSameType) {
  using Q = QuantizationStrategy;
  struct Case {
    std::optional<std::string> file_type;
    Q target;
    std::optional<std::string> refusal;
  } cases[] = {
      {"F32", Q::Q4_K_M, std::nullopt},
      {"F32", Q::F16, std::nullopt},
      {"F16", Q::Q8_0, std::nullopt},
      {"Q8_0", Q::Q4_0, std::nullopt},
      {"Q6_K", Q::Q4_K_M, std::nullopt},
      {"Q4_K_M", Q::Q4_0, std::nullopt},
      {"Q4_K_M", Q::F16,
       "the model is already Q4_K_M, of lower precision than F16; it is kept as it is"},
      {"q4_k_m", Q::Q8_0,
       "the model is already Q4_K_M, of lower precision than Q8_0; it is kept as it is"},
      {"Q4_0", Q::Q4_K_M,
       "the model is already Q4_0, of lower precision than Q4_K_M; it is kept as it is"},
      {"Q4_K_M", Q::Q4_K_M, "the model is already Q4_K_M; nothing to re-quantize"},
      {"Q8_0", Q::Int8, "the model is already Q8_0; nothing to re-quantize"},
      {"BF16", Q::F16,
       "the model is already BF16, of the same precision as F16; nothing to re-quantize"},
      {"IQ2_XS", Q::Q4_0, "the model's own type is 'IQ2_XS'; it is kept as it is"},
      {std::nullopt, Q::Q4_0, "the model's own type is unknown; it is kept as it is"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requantize_refusal(c.file_type, c.target), c.refusal)
        << c.file_type.value_or("-") << " -> " << name(c.target);
  }
}

}  // namespace
}  // namespace bc
