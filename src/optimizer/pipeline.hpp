#pragma once
// The optimizer's entry: cache, four reported stages, Bayesian search over
// estimates, and the measured fallback when a latency limit is missed.

#include <optional>

#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "core/records.hpp"
#include "optimizer/benchmark_runner.hpp"
#include "optimizer/chosen_config.hpp"
#include "optimizer/cost_model.hpp"
#include "optimizer/quantized_files.hpp"

namespace bc {

inline constexpr unsigned kInitialSamples = 5;
inline constexpr unsigned kRefinementIterations = 7;

[[nodiscard]] Expected<ChosenConfig> run_pipeline(
    const ModelProfile& model, std::optional<double> max_latency_ms,
    const HardwareProfile& hardware, bool use_cache, LineSink& sink = stderr_sink(),
    const BenchmarkFn& benchmark = registry_benchmark(),
    const std::optional<FileMaker>& maker = std::nullopt, const CostModel& cost = CostModel{});

}  // namespace bc
