#pragma once
// What a configuration is predicted to do, without running anything: the
// cost model's generation speed for its weights, threads and offload on this
// machine, and the memory plan's peak for it.

#include "core/records.hpp"
#include "optimizer/cost_model.hpp"

namespace bc {

BenchmarkResult estimate_performance(const RuntimeConfig& config, const ModelProfile& model,
                                     const HardwareProfile& profile,
                                     const CostModel& cost = CostModel{});

// Where the estimate's speed comes from: "from the probe", "calibrated from
// N runs", or "from a nominal machine".
std::string estimate_basis(const RuntimeConfig& config, const ModelProfile& model,
                           const HardwareProfile& profile, const CostModel& cost);

}  // namespace bc
