#pragma once
// The speed each quantization of a memory plan is predicted to run at on
// this machine: the same cost model optimize() answers with.

#include <cstdint>

#include "core/line_sink.hpp"
#include "core/records.hpp"
#include "optimizer/cost_model.hpp"
#include "plan/memory_plan.hpp"

namespace bc {

// Fills each quantization's predicted generation and prompt speed (its
// planned GPU layers offloaded) at `threads` (0: every core) and the plan's
// speed note. A plan without KV cache and compute figures is left as it is.
void predict_plan_speeds(MemoryPlan& plan, const HardwareProfile& hardware,
                         const MeasuredMachine& machine, uint32_t threads);

}  // namespace bc
