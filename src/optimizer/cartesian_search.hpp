#pragma once
// The fallback when the estimated best misses the latency limit: measure
// every grid candidate for real, one at a time and each llama.cpp or ONNX
// Runtime candidate on a file of its own quantization, and pick the fastest
// that fits.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "core/records.hpp"
#include "optimizer/benchmark_runner.hpp"
#include "optimizer/chosen_config.hpp"
#include "optimizer/cost_model.hpp"
#include "optimizer/quantized_files.hpp"

namespace bc {

std::optional<OptimizationResult> select_best(const std::vector<BenchmarkOutcome>& outcomes,
                                              const HardwareProfile& hardware,
                                              std::optional<double> max_latency_ms,
                                              LineSink& sink = stderr_sink());

Error no_valid_configuration_error(const std::set<std::string>& reasons,
                                   const std::set<std::string>& missing,
                                   std::optional<double> max_latency_ms);

// Candidates were measured and none was chosen: the latency message, then
// how close the fastest measured one came (its time a token, or the memory
// it needs beyond `memory_budget_mb`) and the programs that were not there
// to try. A missing program is not the reason here, so the message does not
// send the user to install it.
Error limit_missed_error(const OptimizationResult& fastest, const std::set<std::string>& missing,
                         std::optional<double> max_latency_ms, uint64_t memory_budget_mb);

// The latency message, also the cause the pipeline attaches to a failure.
std::string latency_constraint_message(std::optional<double> max_latency_ms);

// The fastest that fits; Measured unless the winner kept the estimate.
[[nodiscard]] Expected<ChosenConfig> cartesian_search(
    const ModelProfile& model, const HardwareProfile& hardware,
    std::optional<double> max_latency_ms, LineSink& sink = stderr_sink(),
    const BenchmarkFn& benchmark = registry_benchmark(),
    const std::optional<FileMaker>& maker = std::nullopt,  // file_maker(model.format)
    const CostModel& cost = CostModel{});

}  // namespace bc
