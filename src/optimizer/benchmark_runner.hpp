#pragma once
// Real measurements of many candidates, one tool run at a time.

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "core/records.hpp"

namespace bc {

inline constexpr char kBenchmarkPrompt[] = "Summarize the following text in one sentence:";

struct BenchmarkOutcome {
  RuntimeConfig config;
  Expected<BenchmarkResult> result;
  // Other work had the cores on the first run and on the one repeat: the
  // figures are low.
  bool disturbed = false;
};

// Measures one candidate; the default builds a fresh adapter registry per
// call, so candidates share nothing.
using BenchmarkFn = std::function<Expected<BenchmarkResult>(
    const RuntimeConfig&, const ModelProfile&, const std::string& prompt)>;
BenchmarkFn registry_benchmark();

// One outcome per candidate, in candidate order; the runs never overlap.
// A run that got under kUndisturbedCpuShare of the CPU it asked for is
// measured once more (a line says so), and the better-served run counts.
// Once a runtime's tool outlives its time bound, the runtime's remaining
// candidates are not started: each fails naming the earlier time-out, and
// `sink` gets one line saying so.
std::vector<BenchmarkOutcome> run_benchmarks(const std::vector<RuntimeConfig>& candidates,
                                             const ModelProfile& model,
                                             const BenchmarkFn& benchmark = registry_benchmark(),
                                             LineSink& sink = stderr_sink());

}  // namespace bc
