#pragma once
// Whether a measuring run had the cores to itself: the CPU time its child
// got against its wall time and threads. Other work on the machine slows a
// run without any error, and its figures then read low.

#include <cstdint>
#include <optional>
#include <string>

#include "core/process.hpp"

namespace bc {

// A run whose threads got less than this share of the CPU they asked for
// shared the cores with other work.
inline constexpr double kUndisturbedCpuShare = 0.6;

// The child's CPU time over its wall time and the threads it could run at
// once: no more than the `cores` it may use, so that threads beyond the cores
// are not taken for other work. Absent for a run of under a second, which
// is mostly starting and loading on one thread.
std::optional<double> cpu_share(const ProcessResult& run, uint32_t threads, uint32_t cores);

// "35%".
std::string percent_text(double share);

}  // namespace bc
