#include "optimizer/benchmark_runner.hpp"

#include "core/cancellation.hpp"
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

}  // namespace

BenchmarkFn registry_benchmark() {
  return [](const RuntimeConfig& config, const ModelProfile& model, const std::string& prompt) {
    AdapterRegistry registry;
    return registry.benchmark(config, model, prompt);
  };
}

std::vector<BenchmarkOutcome> run_benchmarks(const std::vector<RuntimeConfig>& candidates,
                                             const ModelProfile& model,
                                             const BenchmarkFn& benchmark) {
  // One run at a time: runs sharing the cores measure each other. Three
  // llama-cli runs at once on two cores read 30x slower each, in random order.
  std::vector<BenchmarkOutcome> outcomes;
  outcomes.reserve(candidates.size());
  for (const RuntimeConfig& config : candidates) {
    // Once the call is cancelled the remaining candidates are not measured.
    if (cancellation_requested()) {
      outcomes.push_back({config, fail(std::string(kInterrupted))});
      continue;
    }
    outcomes.push_back({config, guarded_benchmark(benchmark, config, model)});
  }
  return outcomes;
}

}  // namespace bc
