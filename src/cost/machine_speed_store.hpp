#pragma once
// The machine's speed profile, probed once and kept per machine in
// ~/.quarlent/machine/: a later call reads it back in well under a
// millisecond, and a different machine (another CPU, core count, RAM size,
// kernel or llama.cpp build) probes anew.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"
#include "cost/machine_speed.hpp"

namespace bc {

// What the speed figures depend on, as one line of text. `tool_build`
// identifies the llama.cpp programs in use (empty: none).
std::string machine_identity(const HardwareProfile& hardware, std::string_view tool_build);
// The running kernel's release, as uname reports it.
std::string kernel_release();

// Where the profile of `identity` is kept; absent without a home directory.
std::optional<std::string> machine_speed_path(std::string_view identity);
// Where the runs measured on it are logged (measured_runs.hpp), beside it.
std::optional<std::string> measured_runs_path(std::string_view identity);

struct MachineSpeedSource {
  MachineSpeed speed;
  bool probed_now = false;
  // Why the kept profile could not be written, when it could not.
  std::optional<std::string> store_warning;
};

// The kept profile for `identity`, or a new probe (kept for next time) when
// there is none, it belongs to another machine, or `refresh` asks for one.
MachineSpeedSource machine_speed_for(const std::string& identity, uint32_t cores, bool refresh);

}  // namespace bc
