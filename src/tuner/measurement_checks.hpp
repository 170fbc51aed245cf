#pragma once
// Whether a tool's figures can be true: a generation rate no faster than
// memory bandwidth allows, and a spread no larger than the rate itself. A
// tool that prints an absurd figure must not win a tuning run with it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/records.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

// A generous ceiling on what any CPU's memory delivers: 1 TB/s is above the
// DRAM bandwidth of the largest server sockets sold today (twelve DDR5
// channels give about 0.6 TB/s). Until this machine's bandwidth is measured,
// this is the figure the bound divides.
inline constexpr double kCpuBandwidthCeilingBytesPerS = 1e12;

// How far a rate may pass the bandwidth bound before it is taken as the
// tool's fault rather than caches, a plan that counts more bytes than are
// read, or a short run that was lucky.
inline constexpr double kBandwidthAllowance = 3.0;

// Generating a token reads every weight once (the token embedding only a
// row of), so a rate above bandwidth / bytes per token is not possible.
struct GenerationBound {
  double memory_bandwidth_bytes_per_s = kCpuBandwidthCeilingBytesPerS;
  uint64_t bytes_per_token = 0;  // 0: unknown, no bound
  double allowance = kBandwidthAllowance;
};

// The fastest generation rate the bound allows; none when the bytes per
// token are unknown.
std::optional<double> max_generation_tps(const GenerationBound& bound);

// Why the figures cannot be true, or success: a rate above the bound, a
// standard deviation larger than its mean, or a figure that is not a finite
// number of zero or more.
[[nodiscard]] Status check_measurement(const Measurement& m, const GenerationBound& bound);

// The weight bytes one generated token reads from `path` as the memory plan
// weighs its tensors; none when the file's weights cannot be planned.
std::optional<uint64_t> file_bytes_per_token(const std::string& path, ModelFormat format);

}  // namespace bc
