#pragma once
// The short measurement behind MachineSpeed: our own kernels, run on this
// machine, nothing started. Well under half a second on a few cores.

#include <cstdint>
#include <string>

#include "cost/machine_speed.hpp"

namespace bc {

// Probes 1, 2, 4, ... threads up to `cores` (and `cores` itself). The
// figures are labelled with `machine` (machine_identity).
MachineSpeed probe_machine_speed(uint32_t cores, std::string machine);

}  // namespace bc
