#pragma once
// How many physical cores stand behind the logical processors: the thread
// counts worth measuring are 1, the physical cores and the logical ones.

#include <cstdint>
#include <optional>
#include <string_view>

namespace bc {

// Distinct ("physical id", "core id") pairs among the processors that
// /proc/cpuinfo describes; absent when no processor names its core.
std::optional<uint32_t> physical_cores_from_cpuinfo(std::string_view cpuinfo_text);

// The physical cores of the processors this process may use: the cpuinfo
// count scaled down in proportion when the affinity mask or the cgroup quota
// allows fewer logical processors, never more than `usable_logical` and at
// least 1. `usable_logical` alone when cpuinfo says nothing.
uint32_t usable_physical_cores(std::optional<uint32_t> physical_total, uint32_t logical_total,
                               uint32_t usable_logical);

// The same from this machine's /proc/cpuinfo and detect_core_count().
uint32_t detect_physical_core_count();

}  // namespace bc
