#pragma once
// How fast this machine reads memory and multiplies, at each thread count
// probed: the measured half of the cost model (the memory plan gives the
// bytes and operations of a token, this gives the rate at which they go).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace bc {

struct SpeedPoint {
  uint32_t threads = 0;
  double read_bytes_per_sec = 0.0;  // streaming reads over a buffer beyond the caches
  double flops_per_sec = 0.0;       // fused multiply-adds from the caches, counted as 2
  bool operator==(const SpeedPoint&) const = default;
};

struct MachineSpeed {
  // What the figures belong to: CPU, cores, RAM, kernel and tool build.
  std::string machine;
  std::vector<SpeedPoint> points;  // ascending thread counts
  double probe_seconds = 0.0;
  // Other work took the cores during the probe, and trying again did not
  // get a quiet run: the figures are low.
  bool disturbed = false;
  // The last-level cache as the CPU reports it; 0 when it does not say.
  uint64_t cache_bytes = 0;
  bool operator==(const MachineSpeed&) const = default;
};

// The figures at `threads` on `cores` cores: between probed counts linear,
// beyond the last probed count within the cores flat. Threads beyond the
// cores share them: llama.cpp's threads meet at a barrier after every
// operation, so a descheduled thread holds everyone up and the rate falls
// with the oversubscription.
double read_bandwidth_at(const MachineSpeed& speed, uint32_t threads, uint32_t cores);
double flops_at(const MachineSpeed& speed, uint32_t threads, uint32_t cores);

std::string machine_speed_json(const MachineSpeed& speed);
// Strict: every member once with its type, at least one point, ascending
// thread counts, positive finite rates. `cache_bytes` may be absent (profiles
// kept before it was probed): 0.
Expected<MachineSpeed> read_machine_speed(std::string_view text);

}  // namespace bc
