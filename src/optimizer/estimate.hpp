#pragma once
// What a configuration is predicted to do, without running anything: the
// cost model's generation speed for its weights, threads and offload on this
// machine, and the memory plan's peak for it.

#include <string>
#include <string_view>

#include "core/records.hpp"
#include "optimizer/cost_model.hpp"

namespace bc {

BenchmarkResult estimate_performance(const RuntimeConfig& config, const ModelProfile& model,
                                     const HardwareProfile& profile,
                                     const CostModel& cost = CostModel{});

// Whether the estimate's peak memory is the model's weights alone: a file
// the memory plan cannot read has no KV cache or buffers of its own figured.
inline constexpr std::string_view kWeightsOnlyPeakNote =
    "the peak memory is the model's weights alone: its file cannot be planned, so the KV cache "
    "and the buffers are not counted";
bool estimate_peak_is_weights_only(const RuntimeConfig& config, const ModelProfile& model,
                                   const HardwareProfile& profile, const CostModel& cost);

// Where the estimate's speed comes from: "from the probe", "calibrated from
// N runs", or "from a nominal machine".
std::string estimate_basis(const RuntimeConfig& config, const ModelProfile& model,
                           const HardwareProfile& profile, const CostModel& cost);

}  // namespace bc
