#pragma once
// Named GPU models, for planning on hardware other than the machine's own.

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace bc {

// The built-in profile named by `text` (case-insensitive; spaces and hyphens
// ignored), or no GPU for "cpu" and the empty text; an error for any other
// model.
[[nodiscard]] Expected<std::optional<GpuInfo>> gpu_profile_for_name(std::string_view text);

// The memory bandwidth, in bytes per second, its vendor publishes for a GPU
// of the table, by the full name the table gives it (which is also the name
// nvidia-smi reports); absent for any other.
std::optional<double> published_memory_bandwidth(std::string_view gpu_name);

}  // namespace bc
