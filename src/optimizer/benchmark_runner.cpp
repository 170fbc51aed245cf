#include "optimizer/benchmark_runner.hpp"

#include <algorithm>
#include <map>

#include "core/cancellation.hpp"
#include "core/cpu_share.hpp"
#include "optimizer/search_space.hpp"
#include "runtime/adapter_registry.hpp"

namespace bc {
namespace {

Expected<BenchmarkResult> guarded_benchmark(const BenchmarkFn& benchmark,
                                            const RuntimeConfig& config,
                                            const ModelProfile& model) {
  // A fault escaping one measurement must not take the others down.
  try {
    return benchmark(config, model, kBenchmarkPrompt);
  } catch (const std::exception& e) {
    return fail(std::string("benchmark task panicked: ") + e.what());
  } catch (...) {
    return fail("benchmark task panicked: unknown fault");
  }
}

bool short_of_cpu(const BenchmarkResult& r) {
  return r.cpu_share && *r.cpu_share < kUndisturbedCpuShare;
}

}  // namespace

BenchmarkFn registry_benchmark() {
  return [](const RuntimeConfig& config, const ModelProfile& model, const std::string& prompt) {
    AdapterRegistry registry;
    return registry.benchmark(config, model, prompt);
  };
}

std::vector<BenchmarkOutcome> run_benchmarks(const std::vector<RuntimeConfig>& candidates,
                                             const ModelProfile& model,
                                             const BenchmarkFn& benchmark, LineSink& sink) {
  // One run at a time: runs sharing the cores measure each other. Three
  // llama-cli runs at once on two cores read 30x slower each, in random order.
  std::vector<BenchmarkOutcome> outcomes;
  outcomes.reserve(candidates.size());
  // A tool that hung once would most likely wait out its whole bound for
  // every candidate left (24 of them at half an hour each): what it said
  // when it timed out, by runtime.
  std::map<RuntimeKind, std::string> hung;
  for (const RuntimeConfig& config : candidates) {
    // Once the call is cancelled the remaining candidates are not measured.
    if (cancellation_requested()) {
      outcomes.push_back({config, fail(std::string(kInterrupted))});
      continue;
    }
    if (auto it = hung.find(config.runtime); it != hung.end()) {
      outcomes.push_back(
          {config, fail("not started: an earlier " + std::string(name(config.runtime)) +
                        " candidate timed out (" + it->second + ")")});
      continue;
    }
    Expected<BenchmarkResult> result = guarded_benchmark(benchmark, config, model);
    bool disturbed = false;
    if (result && short_of_cpu(*result)) {
      sink.write_line("[brindlecove-optimizer] " + describe(config) + " got " +
                      percent_text(*result->cpu_share) +
                      " of the CPU it asked for (other work was running); measuring again");
      Expected<BenchmarkResult> again = guarded_benchmark(benchmark, config, model);
      if (again && again->cpu_share.value_or(1.0) > *result->cpu_share) result = std::move(again);
      disturbed = short_of_cpu(*result);
    }
    if (!result && result.error().timed_out()) {
      hung.emplace(config.runtime, result.error().full_message());
      const auto left = std::count_if(
          candidates.begin() + static_cast<std::ptrdiff_t>(outcomes.size()) + 1, candidates.end(),
          [&](const RuntimeConfig& c) { return c.runtime == config.runtime; });
      std::string line = "[brindlecove-optimizer] " + std::string(name(config.runtime)) +
                         " hit its time bound (" + result.error().full_message() + ")";
      if (left > 0)
        line += left == 1
                    ? "; its 1 remaining candidate is not measured"
                    : "; its " + std::to_string(left) + " remaining candidates are not measured";
      sink.write_line(line);
    }
    outcomes.push_back({config, std::move(result), disturbed});
  }
  return outcomes;
}

}  // namespace bc
