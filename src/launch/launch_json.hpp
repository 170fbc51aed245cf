#pragma once
// A launch plan as JSON (every field, and each command's shell line) and as
// the few lines a person reads.

#include <string>

#include "core/json_forms.hpp"
#include "launch/launch_records.hpp"

namespace bc {

OrderedJson command_json(const LaunchCommand& c);
OrderedJson device_memory_json(const DeviceMemory& d);
std::string launch_plan_to_json(const LaunchPlan& p);
// The commands as shell lines, each after a comment naming its host.
std::string launch_summary(const LaunchPlan& p);

}  // namespace bc
