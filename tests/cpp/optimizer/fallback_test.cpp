// Benchmark execution, selection and the measured fallback, with the tool
// runs replaced by an injected function so each rule shows on its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "optimizer/benchmark_runner.hpp"
#include "optimizer/cartesian_search.hpp"
#include "optimizer/estimate.hpp"
#include "optimizer/fixtures.hpp"
#include "optimizer/search_space.hpp"

namespace bc {
namespace {

using testing::cpu_only;
using testing::gguf_model;

// Only the runtime and the thread count vary: Q4_K_M, batch 512 and no GPU layers are fixed, so
// the tests below tell candidates apart by their thread count.
RuntimeConfig config(RuntimeKind kind, uint32_t threads = 4) {
  return {kind, QuantizationStrategy::Q4_K_M, threads, 512, 0};
}

// A not-installed adapter error for the named program, which the search treats as a missing tool
// rather than as a failed run.
Error missing(const char* binary) {
  return Error(AdapterError::not_installed(binary, "install it"));
}

// Thread counts 1 to 10 serve as each candidate's index and as its expected rate. The test checks
// that outcomes keep candidate order, that every candidate runs once, that runs never overlap, and
// that both returned errors and thrown exceptions become failed outcomes.
TEST(RunBenchmarks, OrderedOutcomesAndRunsNeverOverlap) {
  std::vector<RuntimeConfig> candidates;
  for (uint32_t i = 1; i <= 10; ++i) candidates.push_back(config(RuntimeKind::LlamaCpp, i));
  std::atomic<int> active{0}, peak{0}, calls{0};
  std::mutex mu;
  std::vector<std::string> prompts;
  auto fn = [&](const RuntimeConfig& c, const ModelProfile&,
                const std::string& prompt) -> Expected<BenchmarkResult> {
    int now = ++active;
    int seen = peak.load();
    // compare_exchange_weak reloads seen on failure, so the loop stops once peak holds at least
    // now; a spurious failure only retries.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    {
      // The lock keeps the vector consistent even if runs did overlap, so a broken runner fails
      // the peak check instead of corrupting memory.
      std::lock_guard lock(mu);
      prompts.push_back(prompt);
    }
    // A run long enough that any overlap would be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Counters change before the early returns below, so the failing candidates are counted too.
    ++calls;
    --active;
    if (c.threads == 7) return fail("tool failed");
    // A thrown exception must not escape run_benchmarks; it comes back as that candidate's error,
    // prefixed "benchmark task panicked: ".
    if (c.threads == 4) throw std::runtime_error("boom");
    return BenchmarkResult{static_cast<double>(c.threads), 1.0, 1};
  };
  auto outcomes = run_benchmarks(candidates, gguf_model(), fn);
  ASSERT_EQ(outcomes.size(), 10u);
  EXPECT_EQ(calls.load(), 10);
  // A peak of 1 means no two runs were ever active at once.
  EXPECT_EQ(peak.load(), 1);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(outcomes[i].config.threads, i + 1);
    if (i + 1 == 7) {
      EXPECT_EQ(outcomes[i].result.error().message(), "tool failed");
    } else if (i + 1 == 4) {
      EXPECT_EQ(outcomes[i].result.error().message(), "benchmark task panicked: boom");
    } else {
      EXPECT_EQ(outcomes[i].result->tokens_per_sec, i + 1.0);
    }
  }
  // Every run gets the same fixed prompt.
  for (const auto& p : prompts) EXPECT_EQ(p, "Summarize the following text in one sentence:");
  // No candidates: no runs and no outcomes.
  EXPECT_TRUE(run_benchmarks({}, gguf_model(), fn).empty());
}

// A tool that outlived its bound once is not started again for the same
// runtime; other runtimes go on. Each candidate left says why it has no
// figures, and one line says what happened.
TEST(RunBenchmarks, AToolThatTimedOutIsNotStartedAgain) {
  // The runtimes alternate, so the test shows later LlamaCpp candidates skipped while Ollama
  // candidates still run.
  const std::vector<RuntimeConfig> candidates = {
      config(RuntimeKind::LlamaCpp, 1), config(RuntimeKind::Ollama, 1),
      config(RuntimeKind::LlamaCpp, 2), config(RuntimeKind::Ollama, 2),
      config(RuntimeKind::LlamaCpp, 4)};
  std::vector<RuntimeConfig> started;
  auto fn = [&](const RuntimeConfig& c, const ModelProfile&,
                const std::string&) -> Expected<BenchmarkResult> {
    started.push_back(c);
    if (c.runtime == RuntimeKind::LlamaCpp) {
      Error hung(AdapterError::inference_failed("llama-cli did not finish within 1800 s"));
      // Only an error marked as timed out stops later candidates of its runtime.
      return std::unexpected(hung.mark_timed_out());
    }
    if (c.threads == 1) {
      // This has the same wording as a timeout, but unmarked; Ollama's second candidate is still
      // started.
      Error hung("ollama did not finish within 1800 s");  // unmarked: an ordinary failure
      return std::unexpected(hung);
    }
    return BenchmarkResult{10.0, 100.0, 1};
  };
  CaptureSink sink;
  auto outcomes = run_benchmarks(candidates, gguf_model(), fn, sink);
  // Started: LlamaCpp/1, Ollama/1, Ollama/2. LlamaCpp/2 and LlamaCpp/4 never reach the function.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0], candidates[0]);
  EXPECT_EQ(started[1], candidates[1]);
  EXPECT_EQ(started[2], candidates[3]);
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_TRUE(outcomes[0].result.error().timed_out());
  // Each skipped candidate's error quotes the full message of the timeout that stopped its
  // runtime.
  const std::string later =
      "not started: an earlier LlamaCpp candidate timed out (inference failed: llama-cli did not "
      "finish within 1800 s)";
  EXPECT_EQ(outcomes[2].result.error().full_message(), later);
  EXPECT_EQ(outcomes[4].result.error().full_message(), later);
  EXPECT_TRUE(outcomes[3].result);
  // One line in all, counting the 2 LlamaCpp candidates left unmeasured.
  EXPECT_EQ(sink.lines(), std::vector<std::string>{
                              "[brindlecove-optimizer] LlamaCpp hit its time bound (inference "
                              "failed: llama-cli did not finish within 1800 s); its 2 remaining "
                              "candidates are not measured"});
}

TEST(SelectBest, BudgetLimitTiesAndErrors) {
  const auto hw = cpu_only(8, 16000);  // budget 14400
  std::vector<BenchmarkOutcome> outcomes;
  // Candidate 2 needs 14401 MB, one over the budget. Candidate 3 sits exactly at the budget and
  // exactly at the 50 ms limit, so both bounds are inclusive. Candidate 4 ties candidate 3 at 40
  // tokens/s. Under the limit, the NaN latency of 5 and the 50.1 ms of 6 disqualify them.
  outcomes.push_back({config(RuntimeKind::LlamaCpp, 1), fail("first failure")});
  outcomes.push_back({config(RuntimeKind::LlamaCpp, 2), BenchmarkResult{50, 10, 14401}});
  outcomes.push_back({config(RuntimeKind::LlamaCpp, 3), BenchmarkResult{40, 50.0, 14400}});
  outcomes.push_back({config(RuntimeKind::Ollama, 4), BenchmarkResult{40, 20, 100}});
  outcomes.push_back({config(RuntimeKind::Ollama, 5), BenchmarkResult{90, std::nan(""), 1}});
  outcomes.push_back({config(RuntimeKind::Ollama, 6), BenchmarkResult{99, 50.1, 1}});
  CaptureSink sink;
  // Failed outcomes are reported to the sink, one line naming the candidate and its error.
  auto best = select_best(outcomes, hw, 50.0, sink);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->config.threads, 3u);  // equal throughput: grid order stands
  EXPECT_EQ(sink.lines(),
            std::vector<std::string>{"[brindlecove-optimizer] benchmark error for LlamaCpp/"
                                     "Q4_K_M/1 threads/0 gpu_layers: first failure"});
  // Without a limit the NaN-latency and slow ones compete too.
  EXPECT_EQ(select_best(outcomes, hw, std::nullopt, sink)->config.threads, 6u);
  // A machine with no RAM to spare has no budget for even 1 MB, so nothing is selected.
  EXPECT_FALSE(select_best(outcomes, cpu_only(8, 0), std::nullopt, sink));
}

TEST(SelectBest, NaNThroughputKeepsGridOrder) {
  // A faster candidate may pass slower ones but never a NaN measurement, so
  // the 5 behind the NaN cannot reach the front.
  std::vector<BenchmarkOutcome> outcomes;
  // Each candidate's thread count is its position plus one. Traced: 3, NaN, 3, 5 gives candidate
  // 1. Dropping it leaves the NaN in front, which stays. Dropping that too lets 5 pass 3.
  for (double rate : {3.0, std::nan(""), 3.0, 5.0}) {
    const auto threads = static_cast<uint32_t>(outcomes.size() + 1);
    outcomes.push_back({config(RuntimeKind::Ollama, threads), BenchmarkResult{rate, 1, 1}});
  }
  CaptureSink sink;
  EXPECT_EQ(select_best(outcomes, cpu_only(8), std::nullopt, sink)->config.threads, 1u);
  outcomes.erase(outcomes.begin());
  EXPECT_EQ(select_best(outcomes, cpu_only(8), std::nullopt, sink)->config.threads, 2u);
  outcomes.erase(outcomes.begin());
  EXPECT_EQ(select_best(outcomes, cpu_only(8), std::nullopt, sink)->config.threads, 4u);
}

TEST(NoValidConfiguration, Messages) {
  // Failure reasons come out sorted and joined with "; ".
  EXPECT_EQ(no_valid_configuration_error({"b", "a"}, {}, 10.0).message(),
            "no compatible runtimes found \u2014 all benchmark attempts failed.\n"
            "Failure reasons: a; b");
  // Missing programs come out sorted and lead the message; any other reasons follow as additional
  // ones.
  EXPECT_EQ(no_valid_configuration_error({"r"}, {"ollama", "llama-cli"}, 10.0).message(),
            "no compatible runtimes found \u2014 required runtime binaries are missing: "
            "llama-cli, ollama\nInstall the missing programs and retry.\n"
            "Additional failure reasons: r");
  EXPECT_EQ(no_valid_configuration_error({}, {"trtexec"}, 10.0).message(),
            "no compatible runtimes found \u2014 required runtime binaries are missing: "
            "trtexec\nInstall the missing programs and retry.");
  // With neither reasons nor missing programs, the latency limit is blamed, printed with one
  // decimal, and the error has no cause.
  auto e = no_valid_configuration_error({}, {}, 50.0);
  EXPECT_EQ(e.message(),
            "no valid configuration found: no configuration meets the latency constraint of "
            "50.0 ms. Try relaxing --latency or freeing RAM.");
  EXPECT_EQ(e.cause(), nullptr);
}

// Every program is missing. LlamaCpp falls back to estimates from the default cost model, while
// Ollama candidates are skipped. A 1e9 ms limit rules nothing out.
TEST(CartesianSearch, MissingLlamaCliUsesEstimatesAndSkipsOtherMissingTools) {
  const auto hw = cpu_only(8, 16000);
  const auto model = gguf_model(7'000'000'000);
  auto fn = [](const RuntimeConfig& c, const ModelProfile&,
               const std::string&) -> Expected<BenchmarkResult> {
    return std::unexpected(missing(c.runtime == RuntimeKind::LlamaCpp ? "llama-cli" : "ollama"));
  };
  CaptureSink sink;
  auto best = cartesian_search(model, hw, 1e9, sink, fn);
  ASSERT_TRUE(best) << best.error().full_message();
  EXPECT_EQ(best->result.config.runtime, RuntimeKind::LlamaCpp);
  // The answer's figures are exactly what estimate_performance gives for its configuration with no
  // cost model passed.
  EXPECT_EQ(best->result.metrics, estimate_performance(best->result.config, model, hw));
  EXPECT_EQ(best->figures, FigureSource::Estimated);
  EXPECT_EQ(sink.lines(),
            (std::vector<std::string>{
                "[brindlecove] llama-cli not found \u2014 using hardware-aware estimates for GGUF "
                "configs",
                "[brindlecove] ollama not found \u2014 skipping configs that require it"}));
}

// One successful llama-cli run is enough that later not-installed errors only skip candidates
// instead of switching to estimates.
TEST(CartesianSearch, OneWorkingLlamaCliMeansNoEstimates) {
  const auto hw = cpu_only(8, 16000);
  int llama_calls = 0;
  std::mutex mu;
  auto fn = [&](const RuntimeConfig& c, const ModelProfile&,
                const std::string&) -> Expected<BenchmarkResult> {
    std::lock_guard lock(mu);
    // Only the first LlamaCpp call succeeds; the lock keeps the counter consistent should calls
    // overlap.
    if (c.runtime == RuntimeKind::LlamaCpp && llama_calls++ == 0)
      return BenchmarkResult{5.0, 200.0, 10};
    return std::unexpected(missing(c.runtime == RuntimeKind::LlamaCpp ? "llama-cli" : "ollama"));
  };
  CaptureSink sink;
  auto best = cartesian_search(gguf_model(7'000'000'000), hw, 1e9, sink, fn);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->result.metrics.tokens_per_sec, 5.0);
  EXPECT_EQ(best->figures, FigureSource::Measured);
  EXPECT_EQ(sink.lines(),
            (std::vector<std::string>{
                "[brindlecove] llama-cli not found \u2014 skipping configs that require it",
                "[brindlecove] ollama not found \u2014 skipping configs that require it"}));
}

TEST(CartesianSearch, FailuresExplainThemselves) {
  const auto hw = cpu_only(8, 16000);
  auto all_fail = [](const RuntimeConfig& c, const ModelProfile&,
                     const std::string&) -> Expected<BenchmarkResult> {
    // Each error wraps an inference failure in "outer". The final message lists the two distinct
    // root reasons once each, while the sink lines show the outer message.
    Error root(AdapterError::inference_failed(c.runtime == RuntimeKind::LlamaCpp ? "x" : "y"));
    return std::unexpected(Error::wrap(root, "outer"));
  };
  CaptureSink sink;
  auto r = cartesian_search(gguf_model(), hw, 10.0, sink, all_fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no compatible runtimes found \u2014 all benchmark attempts failed.\n"
            "Failure reasons: inference failed: x; inference failed: y");
  // The same two reasons appear across 24 failed candidates in the summary, so repeats are merged.
  EXPECT_EQ(sink.lines().size(), 24u);  // one benchmark error line per candidate
  // Each names its candidate.
  const std::vector<RuntimeConfig> grid = generate_grid(hw, gguf_model());
  // Sink lines follow the order of generate_grid, each naming its candidate with describe.
  for (size_t i = 0; i < 2; ++i) {
    const RuntimeConfig& c = grid[i];
    EXPECT_EQ(sink.lines()[i],
              "[brindlecove-optimizer] benchmark error for " + describe(c) + ": outer");
  }

  auto slow = [](const RuntimeConfig&, const ModelProfile&,
                 const std::string&) -> Expected<BenchmarkResult> {
    // Every candidate measures 1000 ms a token, over the 50 ms limit, so the error reports how
    // close the fastest came.
    return BenchmarkResult{1.0, 1000.0, 1};
  };
  r = cartesian_search(gguf_model(), hw, 50.0, sink, slow);
  ASSERT_FALSE(r);
  // Measured candidates that all miss the limit: how close the fastest came,
  // and a missing program only as one not tried, not as the reason.
  EXPECT_EQ(r.error().message(),
            "no valid configuration found: no configuration meets the latency constraint of "
            "50.0 ms. Try relaxing --latency or freeing RAM. The fastest measured, "
            "LlamaCpp/Q4_K_M/4 threads/0 gpu_layers, took 1000.0 ms a token.");
  auto slow_without_ollama = [](const RuntimeConfig& c, const ModelProfile&,
                                const std::string&) -> Expected<BenchmarkResult> {
    if (c.runtime == RuntimeKind::Ollama)
      return std::unexpected(Error(AdapterError::not_installed("ollama", "install it")));
    // The rate rises with threads and latency falls: at 16 threads 1000 / 16 = 62.5 ms, the best
    // figure and still over 50. The missing Ollama is listed only as not tried.
    return BenchmarkResult{c.threads * 1.0, 1000.0 / c.threads, 1};
  };
  r = cartesian_search(gguf_model(), hw, 50.0, sink, slow_without_ollama);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no valid configuration found: no configuration meets the latency constraint of "
            "50.0 ms. Try relaxing --latency or freeing RAM. The fastest measured, "
            "LlamaCpp/Q4_K_M/16 threads/0 gpu_layers, took 62.5 ms a token; not tried, as not "
            "installed: ollama.");
  // One that is fast enough but does not fit in memory says so.
  const OptimizationResult big{config(RuntimeKind::LlamaCpp, 8), BenchmarkResult{50.0, 20.0, 9000}};
  // The latency of 20 ms meets the limit, but 9000 MB exceeds the 8000 MB given, so the message
  // blames memory instead.
  EXPECT_EQ(limit_missed_error(big, {}, 50.0, 8000).message(),
            "no valid configuration found: no configuration meets the latency constraint of "
            "50.0 ms. Try relaxing --latency or freeing RAM. The fastest measured, "
            "LlamaCpp/Q4_K_M/8 threads/0 gpu_layers, needs 9000 MB, more than the 8000 MB this "
            "machine can spare.");
}

// The grid is empty, so the function must never be called and the error says no candidates were
// generated.
TEST(CartesianSearch, EmptyGridRunsNothing) {
  // A 100B-parameter model on a small GPU: every pair is too large for VRAM.
  auto hw = testing::with_gpu(cpu_only(8), GpuVendor::Nvidia, 4096);
  int calls = 0;
  auto fn = [&](const RuntimeConfig&, const ModelProfile&,
                const std::string&) -> Expected<BenchmarkResult> {
    ++calls;
    return BenchmarkResult{};
  };
  CaptureSink sink;
  auto r = cartesian_search(gguf_model(100'000'000'000), hw, 10.0, sink, fn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no candidate configurations generated for this hardware / model combination");
  EXPECT_EQ(calls, 0);
}

// A llama-cli run that got much less CPU than its threads asked for shared
// the cores with other work: it is measured once more, the better-served
// run counts, and one still short says its figures are low.
TEST(RunBenchmarks, ARunShortOfCpuIsMeasuredOnceMore) {
  // Each case gives the CPU share of successive runs and the outcome expected from them: how many
  // runs, which run's rate counts, and whether the result is flagged disturbed.
  struct Case {
    std::vector<std::optional<double>> shares;  // of each run, in order
    size_t runs;
    double counted;  // the rate of the run that counts (run n gives n)
    bool disturbed;
  };
  // Traced: 0.95 needs no repeat. No share means the run cannot be judged. 0.3 then 0.9 keeps the
  // second run, undisturbed. 0.3 then 0.2 keeps the better-served first run, still disturbed. 0.2
  // then 0.4 keeps the second run, still disturbed. There is never a third run.
  const Case cases[] = {
      {{0.95}, 1, 1, false},     {{std::nullopt}, 1, 1, false},  // too short a run to judge
      {{0.3, 0.9}, 2, 2, false}, {{0.3, 0.2}, 2, 1, true},      {{0.2, 0.4}, 2, 2, true},
  };
  for (const Case& c : cases) {
    size_t calls = 0;
    auto fn = [&](const RuntimeConfig&, const ModelProfile&,
                  const std::string&) -> Expected<BenchmarkResult> {
      // The index is clamped, so a share list shorter than the calls repeats its last share.
      const auto share = c.shares[std::min(calls, c.shares.size() - 1)];
      ++calls;
      // The rate equals the run number, so the counted rate shows which run was kept.
      return BenchmarkResult{static_cast<double>(calls), 1.0, 1, share};
    };
    CaptureSink sink;
    auto outcomes = run_benchmarks({config(RuntimeKind::LlamaCpp, 2)}, gguf_model(), fn, sink);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(calls, c.runs);
    EXPECT_EQ(outcomes[0].result->tokens_per_sec, c.counted);
    EXPECT_EQ(outcomes[0].disturbed, c.disturbed);
    // One sink line per repeat.
    EXPECT_EQ(sink.lines().size(), c.runs - 1);
  }
  CaptureSink sink;
  auto short_once = [n = 0](const RuntimeConfig&, const ModelProfile&,
                            const std::string&) mutable -> Expected<BenchmarkResult> {
    // The first run gets 35%, the second 90%. The line rounds the share to a whole percent and
    // says the run is measured again.
    return BenchmarkResult{1.0, 1.0, 1, ++n == 1 ? 0.35 : 0.9};
  };
  run_benchmarks({config(RuntimeKind::LlamaCpp, 2)}, gguf_model(), short_once, sink);
  EXPECT_EQ(sink.lines(),
            (std::vector<std::string>{"[brindlecove-optimizer] " +
                                      describe(config(RuntimeKind::LlamaCpp, 2)) +
                                      " got 35% of the CPU it asked for (other work was running); "
                                      "measuring again"}));
}

// Every LlamaCpp run gets 30% of the CPU, twice. The answer is still measured, but carries a
// single note saying its figures are low.
TEST(CartesianSearch, AnAnswerMeasuredWhileDisturbedSaysItsFiguresAreLow) {
  const auto hw = cpu_only(8, 16000);
  auto fn = [&](const RuntimeConfig& c, const ModelProfile&,
                const std::string&) -> Expected<BenchmarkResult> {
    if (c.runtime != RuntimeKind::LlamaCpp) return std::unexpected(missing("ollama"));
    return BenchmarkResult{static_cast<double>(c.threads), 1.0, 10, 0.3};
  };
  CaptureSink sink;
  auto best = cartesian_search(gguf_model(7'000'000'000), hw, 1e9, sink, fn);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->figures, FigureSource::Measured);
  ASSERT_EQ(best->notes.size(), 1u);
  EXPECT_EQ(best->notes[0], "other work took the cores while " + describe(best->result.config) +
                                " was measured (it got 30% of the CPU it asked for, measured "
                                "twice): its figures are low");
}

}  // namespace
}  // namespace bc
