#pragma once
// The cost model across devices and hosts: a generated token visits every
// device that holds its layers in turn, each reading its share of the
// weights at its own rate, and every change to or from a device behind an
// RPC server costs a trip over the network.

#include <cstdint>
#include <string>
#include <vector>

#include "cost/machine_speed.hpp"
#include "plan/memory_plan.hpp"
#include "plan/split_records.hpp"

namespace bc {

// What one crossing to an RPC server costs: a round trip and the bytes.
struct LinkCost {
  std::string endpoint;  // "HOST:PORT"
  double seconds_per_crossing = 0.0;
  double bytes_per_sec = 0.0;
  std::string basis;  // "measured" or "assumed (loopback)", "assumed (1 Gbit/s network)"
};

// A link's cost before anything is measured: a loopback address is taken
// to cost a round trip through the kernel, any other one a gigabit network.
LinkCost assumed_link(const std::string& endpoint);

struct SplitSpeedQuestion {
  uint32_t threads = 1;
  uint32_t cores = 1;
  std::vector<LinkCost> links;  // measured ones; the rest are assumed
};

// Predicted generation tokens/s of one layout of `plan`'s quantization
// `quantization`.
double predict_split_generation(const MemoryPlan& plan, const QuantizationPlan& quantization,
                                const std::vector<SplitDevice>& devices, const SplitLayout& layout,
                                const SplitSpeedQuestion& question, const MachineSpeed& speed);

// Fills every layout's prediction and recommends the fastest one that fits
// every device.
void rank_splits(const MemoryPlan& plan, SplitPlan& split, const SplitSpeedQuestion& question,
                 const MachineSpeed& speed);

}  // namespace bc
