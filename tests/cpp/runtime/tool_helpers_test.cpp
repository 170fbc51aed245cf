/*
 * Tests of the helpers around external tools: PATH lookup of executables, lossy decoding and
 * trimming of tool output, a weights-only memory estimate, scanning for words on either side of a
 * marker, picking the generation-rate line from a tool's output, and locating the runner script
 * from a development directory. Tests that depend on the environment set variables through
 * ScopedEnv for their own scope, so each block or test sees only what it set. Tests that depend on
 * files build them under a TempDir.
 */
#include "runtime/tool_helpers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "runtime/fake_tools.hpp"
#include "runtime/onnx_adapter.hpp"
#include "runtime/runner_location.hpp"
#include "runtime/runner_script_search.hpp"

namespace bc {
namespace {

using testing::FakeRun;
using testing::FakeTools;
using testing::ScopedEnv;
using testing::TempDir;

// find_executable consults PATH alone: even with a FakeTools entry for llama-cli, nothing is found
// once PATH is unset.
TEST(FindExecutable, UnsetPathFindsNothing) {
  FakeTools tools;
  tools.add("llama-cli", {});
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(find_executable("llama-cli"), std::nullopt);
}

// The PATH entries, in order, are a directory that does not exist, a non-executable file (a), a
// directory named like the tool (b), then two executables (c and d). The first executable match,
// c, wins, so d is never reached.
TEST(FindExecutable, SkipsNonExecutablesAndDirectoriesInPathOrder) {
  TempDir dirs;
  testing::write_file(dirs / "a/tool", "#!/bin/sh\n", /*executable=*/false);
  std::filesystem::create_directories(dirs / "b/tool");
  testing::write_file(dirs / "c/tool", "#!/bin/sh\n", true);
  testing::write_file(dirs / "d/tool", "#!/bin/sh\n", true);
  const std::string d = dirs.path().string();
  ScopedEnv path("PATH", d + "/missing:" + d + "/a:" + d + "/b:" + d + "/c/:" + d + "/d");
  // Formed from the entry as written, without doubling its trailing '/'.
  EXPECT_EQ(find_executable("tool"), d + "/c/tool");
  EXPECT_EQ(find_executable("other"), std::nullopt);
}

// A link to an executable is found and reported under the link's own path, not its target. A link
// whose target is missing is not found.
TEST(FindExecutable, FollowsSymbolicLinks) {
  TempDir dirs;
  testing::write_file(dirs / "real/tool", "#!/bin/sh\n", true);
  std::filesystem::create_directories(dirs / "bin");
  std::filesystem::create_symlink(dirs / "real/tool", dirs / "bin/tool");
  std::filesystem::create_symlink(dirs / "real/nothing", dirs / "bin/dangling");
  ScopedEnv path("PATH", (dirs / "bin").string());
  EXPECT_EQ(find_executable("tool"), (dirs / "bin/tool").string());
  EXPECT_EQ(find_executable("dangling"), std::nullopt);
}

// Leading space, tab, CR, LF and no-break space are trimmed, as are the trailing ideographic space
// and newline. The invalid byte becomes U+FFFD. Blank lines inside the text are kept.
TEST(OutputText, DecodesLossilyAndTrimsUnicodeWhiteSpace) {
  EXPECT_EQ(output_text(" \t\r\n\u00a0error: bad\xff model\u3000\n"), "error: bad\uFFFD model");
  EXPECT_EQ(output_text(""), "");
  EXPECT_EQ(output_text("\n\n"), "");
  EXPECT_EQ(output_text("a\n\nb"), "a\n\nb");
}

// Each expected figure is parameters times bytes per weight, divided by 1,000,000 and truncated.
// For 7e9 parameters that is 14000 at two bytes (F16), 7000 at one byte (Int8), and 3500 at half a
// byte (the 4-bit types). For the largest uint64_t at two bytes, the result is 36,893,488,147,419,
// with no 64-bit wraparound.
TEST(EstimatePeakMemory, WeightsOnlyInDecimalMegabytes) {
  using Q = QuantizationStrategy;
  struct Case {
    std::optional<uint64_t> params;
    Q quantization;
    uint64_t expected;
  } cases[] = {
      {std::nullopt, Q::F16, 0},
      {7'000'000'000, Q::Q4_K_M, 3500},
      {7'000'000'000, Q::F16, 14000},
      {7'000'000'000, Q::Int8, 7000},
      {7'000'000'000, Q::Q4_0, 3500},
      {7'000'000'000, Q::Int4, 3500},
      {1'000'000'000, Q::Q8_0, 1000},
      {1'999'999, Q::Q8_0, 1},  // truncated, not rounded
      {0, Q::F16, 0},
      {std::numeric_limits<uint64_t>::max(), Q::F16, 36'893'488'147'419},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(weights_only_memory_mb(c.params, c.quantization), c.expected)
        << name(c.quantization) << " " << c.params.value_or(0);
  }
}

// Only the first occurrence of the marker counts. In the second case that gives 12.5 and "and",
// not 99. A marker at the start of the line has no word before it, and a marker followed only by
// white space has no word after it. No-break, em and ideographic spaces all separate words.
TEST(WordScanners, FirstOccurrenceOfTheMarkerDecides) {
  using W = std::optional<std::string_view>;
  struct Case {
    std::string_view line, marker;
    W before, after;
  } cases[] = {
      {"(   4.64 ms per token,   215.48 tokens per second)", "tokens per second", "215.48", ")"},
      {"eval rate:   12.5 tokens/s and 99 tokens/s", "tokens/s", "12.5", "and"},
      {"Throughput:591.3 qps", "Throughput:", std::nullopt, "591.3"},
      {"   Throughput:   \t", "Throughput:", std::nullopt, std::nullopt},
      {"no marker here", "Throughput:", std::nullopt, std::nullopt},
      {"a\u00a0b\u2003marker\u3000c", "marker", "b", "c"},
      {"x marker", "marker", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_word_before(c.line, c.marker), c.before) << c.line;
    EXPECT_EQ(first_word_after(c.line, c.marker), c.after) << c.line;
  }
}

TEST(FindGenerationLine, PrefersTheFirstLineThatIsNotAPromptLine) {
  using L = std::vector<std::string_view>;
  L real = {"prompt eval rate: 210.6 tokens/s", "eval rate: 9 per s", "eval rate: 40.5 tokens/s",
            "eval rate: 41 tokens/s"};
  EXPECT_EQ(find_generation_line(real, "eval rate", "tokens/s"), "eval rate: 40.5 tokens/s");
  L prompts_only = {"prompt eval rate: 1 tokens/s", "x: prompt eval rate: 2 tokens/s"};
  EXPECT_EQ(find_generation_line(prompts_only, "eval rate", "tokens/s"), prompts_only[0]);
  // "prompt" must be a whole word right before the marker.
  L glued = {"prompt_eval rate: 3 tokens/s", "eval rate: 4 tokens/s"};
  EXPECT_EQ(find_generation_line(glued, "eval rate", "tokens/s"), glued[0]);
  EXPECT_EQ(find_generation_line({}, "eval rate", "tokens/s"), std::nullopt);
  EXPECT_EQ(find_generation_line(L{"eval duration: 1s"}, "eval duration"), "eval duration: 1s");
}

// A trailing '/' is ignored before stepping up. The root and the empty path have no parent, while
// a bare name's parent is the empty path.
TEST(RunnerLocation, ParentDirectoryWalksLikeAPath) {
  using P = std::optional<std::filesystem::path>;
  EXPECT_EQ(parent_directory("/a/b"), P("/a"));
  EXPECT_EQ(parent_directory("/a/b/"), P("/a"));
  EXPECT_EQ(parent_directory("/a"), P("/"));
  EXPECT_EQ(parent_directory("/"), std::nullopt);
  EXPECT_EQ(parent_directory("name"), P(""));
  EXPECT_EQ(parent_directory(""), std::nullopt);
}

// The script sits at the top of the tree. From l4 it is four levels up and is found; from l5 it is
// five levels up and no candidate reaches it.
TEST(RunnerLocation, DevelopmentDirectoryReachesFourLevelsUp) {
  TempDir tree;
  testing::write_file(tree / "python/brindlecove/onnx_runner.py", "");
  const auto four = tree / "l1/l2/l3/l4";
  const auto five = tree / "l1/l2/l3/l4/l5";
  std::filesystem::create_directories(five);
  auto from = [](const std::filesystem::path& dev) {
    RunnerSearchPlaces places;
    places.dev_dir = dev.string();
    return first_existing(runner_script_candidates(kOnnxRunner, places));
  };
  EXPECT_EQ(from(four), tree / "python/brindlecove/onnx_runner.py");
  EXPECT_EQ(from(five), std::nullopt);
}

// The inner braces end each ScopedEnv before the next one is set. The variable's value is returned
// only when it is valid UTF-8; an invalid byte, or an unset variable, gives nullopt.
TEST(RunnerLocation, DevelopmentVariableMustBeUtf8) {
  {
    ScopedEnv dev(kDevDirVariable, "/some/where");
    EXPECT_EQ(dev_dir_from_env(), "/some/where");
  }
  {
    ScopedEnv dev(kDevDirVariable, "/bad\xff");
    EXPECT_EQ(dev_dir_from_env(), std::nullopt);
  }
  ScopedEnv dev(kDevDirVariable, std::nullopt);
  EXPECT_EQ(dev_dir_from_env(), std::nullopt);
}

}  // namespace
}  // namespace bc
