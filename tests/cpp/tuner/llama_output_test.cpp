// The readers of llama.cpp's measuring output, against output captured from
// the real build and against the ways it can be broken.

#include "tuner/llama_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace bc {
namespace {

using ::testing::HasSubstr;
using tunetest::captured;

// Builds one llama-bench JSON row; avg and sd are spliced in as raw text, so a caller can pass a
// quoted word or a negative number, and extra goes just before the closing brace, by default a
// two-entry samples_ts list.
std::string row(int n_prompt, int n_gen, const std::string& avg, const std::string& sd,
                const std::string& extra = R"(, "samples_ts": [1, 2])") {
  return R"({"n_prompt": )" + std::to_string(n_prompt) + R"(, "n_gen": )" + std::to_string(n_gen) +
         R"(, "avg_ts": )" + avg + R"(, "stddev_ts": )" + sd + extra + "}";
}

// What the captured rows answer: `llama-bench -m tiny-Q4_0.gguf -t 1 -ngl 0
// -p 32 -n 16 -r 2`.
const LlamaBenchAsk kCapturedAsk{32, 16, 2, 1, 0, "tiny-Q4_0.gguf"};

// The asked shape for the hand-written rows below.
LlamaBenchAsk ask(uint32_t prompt, uint32_t gen, uint32_t runs) {
  // Threads 1 and gpu layers 0 follow the field order of kCapturedAsk, which answers -p, -n, -r,
  // -t, -ngl and the model; rows from row() carry no n_threads, n_gpu_layers or model_filename and
  // still read below.
  return {prompt, gen, runs, 1, 0, "m.gguf"};
}

TEST(LlamaBenchJson, ReadsTheRealToolsRows) {
  auto f = read_llama_bench_json(captured("llama-bench.json"), kCapturedAsk);
  ASSERT_TRUE(f) << f.error().full_message();
  ASSERT_TRUE(f->prompt);
  // RateStats holds runs, mean and spread in that order, here exactly the captured figures, with
  // runs 2 agreeing with the -r 2 asked.
  EXPECT_EQ(*f->prompt, (RateStats{2, 26481.899862, 1356.114857}));
  EXPECT_EQ(f->generation, (RateStats{2, 12552.045341, 465.015412}));
  EXPECT_EQ(f->build_commit, "eaced9a");
}

TEST(LlamaBenchJson, CombinedRowsArePassedOverAndRunsComeFromTheSamples) {
  // The first row, with 16 prompt and 16 generated tokens, measures both at once and is neither a
  // prompt nor a generation row; the second row's three samples set runs to 3, matching ask(0, 8,
  // 3).
  const std::string text = "[" + row(16, 16, "1.0", "0.0") + "," +
                           row(0, 8, "250.5", "3.5", R"(, "samples_ts": [1, 2, 3])") + "]";
  auto f = read_llama_bench_json(text, ask(0, 8, 3));
  ASSERT_TRUE(f) << f.error().full_message();
  // No prompt was asked (-p 0), so no prompt figures come back.
  EXPECT_FALSE(f->prompt);
  EXPECT_EQ(f->generation, (RateStats{3, 250.5, 3.5}));
  // Without the samples the asked-for runs are taken; one run has no spread.
  auto single = read_llama_bench_json("[" + row(0, 8, "250", "9", "") + "]", ask(0, 8, 1));
  ASSERT_TRUE(single);
  // The row's stddev of 9 is dropped: runs is 1, taken from the ask, so the spread reads as 0.
  EXPECT_EQ(single->generation, (RateStats{1, 250, 0}));
}

TEST(LlamaBenchJson, BrokenOutputIsAClearError) {
  const std::string real = captured("llama-bench.json");
  // Each broken text is paired with a piece of the error it must raise; half of the real output
  // counts as no JSON at all, a prompt-only row (n_prompt 8, n_gen 0) is no generation row, a zero
  // rate is a different error from a negative one, two rows of one kind are refused rather than
  // one picked, and a repeated key is refused even when both copies agree.
  const std::pair<std::string, std::string> cases[] = {
      {"", "llama-bench printed no JSON"},
      {real.substr(0, real.size() / 2), "llama-bench printed no JSON"},
      {R"({"n_gen": 8})", "not a list of rows"},
      {"[1]", "a row that is not an object"},
      {"[]", "no generation row"},
      {"[" + row(8, 0, "100", "1") + "]", "no generation row"},
      {R"([{"n_gen": 8, "avg_ts": 1, "stddev_ts": 0}])", "a row has no \"n_prompt\""},
      {"[" + row(0, -8, "1", "0") + "]", "\"n_gen\" is not a whole number"},
      {"[" + row(0, 8, "\"fast\"", "0") + "]", "\"avg_ts\" is not a number"},
      {"[" + row(0, 8, "-3", "0") + "]", "\"avg_ts\" is -3"},
      {"[" + row(0, 8, "0", "0") + "]", "measured no generation"},
      {"[" + row(0, 8, "5", "0", R"(, "samples_ts": [])") + "]", "not a list of runs"},
      {"[" + row(0, 8, "5", "0") + "," + row(0, 8, "6", "0") + "]", "more than one generation row"},
      {"[" + row(8, 0, "5", "0") + "," + row(8, 0, "6", "0") + "," + row(0, 8, "6", "0") + "]",
       "more than one prompt row"},
      {R"([{"n_prompt": 0, "n_prompt": 0, "n_gen": 8, "avg_ts": 1, "stddev_ts": 0}])",
       "duplicate field"},
  };
  for (const auto& [text, message] : cases) {
    auto f = read_llama_bench_json(text, ask(8, 8, 2));
    // ASSERT ends the case on a text that reads, since f.error() on the next line needs a failed
    // result.
    ASSERT_FALSE(f) << text;
    EXPECT_THAT(f.error().full_message(), HasSubstr(message)) << text;
  }
}

// A row is only a measurement of what was asked: each of these is the
// captured real output with one echoed value changed, and each once won a
// tuning run with a rate that belonged to another question.
TEST(LlamaBenchJson, RowsThatAnswerAnotherQuestionAreErrors) {
  const std::string real = captured("llama-bench.json");
  // Returns the captured text with one occurrence of from replaced by to, the last by default or
  // the first when last is false; from must occur in the captured text, as find or rfind would
  // otherwise give npos and replace would throw std::out_of_range.
  auto edited = [&](const std::string& from, const std::string& to, bool last = true) {
    std::string s = real;
    const size_t at = last ? s.rfind(from) : s.find(from);
    return s.replace(at, from.size(), to);
  };
  // Each case changes one echoed value and the message quotes the row's value beside the flag as
  // asked; the n_prompt edit takes the first match, the others the last, and cutting samples_ts to
  // one entry gives 1 run against -r 2.
  const std::pair<std::string, std::string> cases[] = {
      {edited("\"n_gen\": 16", "\"n_gen\": 1"), "answered n_gen 1 where -n 16 was asked"},
      {edited("\"n_prompt\": 32", "\"n_prompt\": 8", false),
       "answered n_prompt 8 where -p 32 was asked"},
      {edited("\"n_threads\": 1", "\"n_threads\": 2"),
       "a row answers n_threads 2 where -t 1 was asked"},
      {edited("\"n_gpu_layers\": 0", "\"n_gpu_layers\": 99"),
       "a row answers n_gpu_layers 99 where -ngl 0 was asked"},
      {edited("\"model_filename\": \"tiny-Q4_0.gguf\"", "\"model_filename\": \"tiny-F32.gguf\""),
       "a row measured model \"tiny-F32.gguf\" where \"tiny-Q4_0.gguf\" was asked"},
      {edited("[ 12880.9, 12223.2 ]", "[ 12880.9 ]"), "a row holds 1 runs where -r 2 was asked"},
  };
  for (const auto& [text, message] : cases) {
    auto f = read_llama_bench_json(text, kCapturedAsk);
    ASSERT_FALSE(f) << message;
    EXPECT_THAT(f.error().full_message(), HasSubstr(message));
  }
  // A prompt row when no prompt was asked for answers another question too.
  LlamaBenchAsk no_prompt = kCapturedAsk;
  // With -p 0 asked, the captured prompt row (n_prompt 32) is itself the mismatch rather than
  // being passed over.
  no_prompt.prompt_tokens = 0;
  auto f = read_llama_bench_json(real, no_prompt);
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().full_message(), HasSubstr("answered n_prompt 32 where -p 0 was asked"));
  // The folder is not part of the answer: builds differ in echoing it.
  auto with_folder = read_llama_bench_json(edited("\"model_filename\": \"tiny-Q4_0.gguf\"",
                                                  "\"model_filename\": \"/models/tiny-Q4_0.gguf\""),
                                           kCapturedAsk);
  EXPECT_TRUE(with_folder) << with_folder.error().full_message();
}

TEST(LlamaCliRates, ReadsTheSummaryOfTheRealTool) {
  // The stdout summary line gives both rates to one decimal; stderr is empty here.
  auto r = read_llama_cli_rates(captured("llama-cli.stdout"), "");
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->prompt_tps, 13085.7);
  EXPECT_EQ(r->generation_tps, 3194.4);
}

TEST(LlamaCliRates, ReadsTheEvalTimeLinesWhenThereIsNoSummary) {
  // With no summary on stdout, the eval-time lines on stderr give the same run's rates to two
  // decimals, 13085.69 against the summary's 13085.7.
  auto r = read_llama_cli_rates("", captured("llama-cli-verbose-timings.stderr"));
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->prompt_tps, 13085.69);
  EXPECT_EQ(r->generation_tps, 3194.35);
}

TEST(LlamaCliRates, ARunThatMeasuredNothingSaysWhy) {
  // What the real tool prints for a prompt longer than the context.
  const std::string overflow =
      "> the the the\n"
      "Error: request (623 tokens) exceeds the available context size (512 tokens), try "
      "increasing it\n\n[ Prompt: 0.0 t/s | Generation: 0.0 t/s ]\n\nExiting...\n";
  auto r = read_llama_cli_rates(overflow, "");
  ASSERT_FALSE(r);
  // The text after "Error:" up to its line end becomes the message, prefixed with "llama-cli: ",
  // and the zero rates printed after it are not reported.
  EXPECT_EQ(r.error().full_message(),
            "llama-cli: request (623 tokens) exceeds the available context size (512 tokens), "
            "try increasing it");

  auto zero = read_llama_cli_rates("[ Prompt: 0.0 t/s | Generation: 0.0 t/s ]\n", "");
  ASSERT_FALSE(zero);
  // Zero rates with no error line are reported with the generation part of the summary quoted as
  // printed.
  EXPECT_EQ(zero.error().full_message(), "llama-cli measured no generation (Generation: 0.0 t/s)");

  auto none = read_llama_cli_rates("Loading model...\n", "");
  ASSERT_FALSE(none);
  // Text with neither an error line nor a summary gives this plain message.
  EXPECT_EQ(none.error().full_message(), "could not read the rates llama-cli printed");

  // The model's own words may hold "Error:"; measured rates decide.
  auto chatty =
      read_llama_cli_rates("Error: none\n[ Prompt: 10.0 t/s | Generation: 5.0 t/s ]\n", "");
  ASSERT_TRUE(chatty);
  EXPECT_EQ(chatty->generation_tps, 5.0);
}

TEST(LoadTime, TheFirstLoadTimeOfThePerformanceReport) {
  // The excerpt's first load time is 18.42 ms; a word, a negative time or empty text each give no
  // value rather than an error.
  EXPECT_EQ(read_load_time_ms(captured("llama-bench-verbose-excerpt.stderr")), 18.42);
  EXPECT_EQ(read_load_time_ms("load time = soon ms\n"), std::nullopt);
  EXPECT_EQ(read_load_time_ms("llama_perf_context_print: load time = -1.00 ms\n"), std::nullopt);
  EXPECT_EQ(read_load_time_ms(""), std::nullopt);
}

TEST(ToolVersion, TheVersionLine) {
  // The version is the rest of the first line after "version:", without the leading space or the
  // newline; the build line is ignored, and a blank rest or a missing version line gives no value.
  EXPECT_EQ(read_tool_version("version: 0.9.0-dev (build 1, commit eaced9a)\n"
                              "built with GNU 12.2.0 for Linux x86_64\n"),
            "0.9.0-dev (build 1, commit eaced9a)");
  EXPECT_EQ(read_tool_version("usage: llama-quantize [--help]\n"), std::nullopt);
  EXPECT_EQ(read_tool_version("version:   \n"), std::nullopt);
}

}  // namespace
}  // namespace bc
