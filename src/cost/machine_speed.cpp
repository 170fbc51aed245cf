/*
 * Gives the probed speed figures at any thread count, and writes and strictly reads the profile as
 * JSON. Both rate queries share figure_at and differ only in the field they read.
 * read_machine_speed establishes what figure_at relies on: at least one point, thread counts from
 * 1 in strictly ascending order, and positive finite rates.
 */
#include "cost/machine_speed.hpp"

#include <algorithm>
#include <cmath>

#include "core/json_forms.hpp"

namespace bc {
namespace {

// below ends at the last point at or under the usable count, or else at the first point; above
// ends at the first point at or over it, or else is null. Example: points at 1, 4 and 8 threads
// with rates 10, 30 and 50, asked for 6 threads on 8 cores, give t = 0.5 and a rate of 40.
template <typename Figure>
double figure_at(const MachineSpeed& speed, uint32_t threads, uint32_t cores, Figure figure) {
  if (speed.points.empty() || threads == 0) return 0.0;
  const uint32_t usable = cores == 0 ? threads : std::min(threads, cores);
  const SpeedPoint* below = &speed.points.front();
  const SpeedPoint* above = nullptr;
  for (const SpeedPoint& p : speed.points) {
    if (p.threads <= usable) below = &p;
    if (p.threads >= usable) {
      above = &p;
      break;
    }
  }
  double rate = figure(*below);
  // An exact match makes above and below the same point. A null above means the count is past the
  // last point, whose rate stays flat.
  if (above != nullptr && above->threads != below->threads) {
    const double t = static_cast<double>(usable - below->threads) /
                     static_cast<double>(above->threads - below->threads);
    rate += t * (figure(*above) - figure(*below));
  } else if (below->threads > usable) {
    // Fewer threads than the first probed count: that count's share per thread.
    rate = rate * usable / below->threads;
  }
  // Example: 16 threads on 8 cores get half the 8-thread rate.
  if (cores != 0 && threads > cores) rate *= static_cast<double>(cores) / threads;
  return rate;
}

bool positive(const OrderedJson& v) {
  return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0.0;
}

}  // namespace

double read_bandwidth_at(const MachineSpeed& speed, uint32_t threads, uint32_t cores) {
  return figure_at(speed, threads, cores, [](const SpeedPoint& p) { return p.read_bytes_per_sec; });
}

double flops_at(const MachineSpeed& speed, uint32_t threads, uint32_t cores) {
  return figure_at(speed, threads, cores, [](const SpeedPoint& p) { return p.flops_per_sec; });
}

// cache_bytes is written even when it is 0.
std::string machine_speed_json(const MachineSpeed& speed) {
  OrderedJson v = OrderedJson::object();
  v["machine"] = speed.machine;
  OrderedJson points = OrderedJson::array();
  for (const SpeedPoint& p : speed.points) {
    OrderedJson point = OrderedJson::object();
    point["threads"] = p.threads;
    point["read_bytes_per_sec"] = p.read_bytes_per_sec;
    point["flops_per_sec"] = p.flops_per_sec;
    points.push_back(std::move(point));
  }
  v["points"] = std::move(points);
  v["probe_seconds"] = speed.probe_seconds;
  v["disturbed"] = speed.disturbed;
  v["cache_bytes"] = speed.cache_bytes;
  return write_json(v);
}

// The first failing check rejects the whole profile; nothing partial is returned.
Expected<MachineSpeed> read_machine_speed(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const OrderedJson& v = *parsed;
  if (!v.is_object()) return fail("a machine speed profile is a JSON object");
  auto has = [&](const OrderedJson& o, const char* key) {
    return o.is_object() && o.contains(key);
  };
  if (!has(v, "machine") || !v["machine"].is_string())
    return fail("machine speed profile: `machine` must be a string");
  if (!has(v, "points") || !v["points"].is_array() || v["points"].empty())
    return fail("machine speed profile: `points` must be a non-empty array");
  if (!has(v, "probe_seconds") || !v["probe_seconds"].is_number() ||
      !std::isfinite(v["probe_seconds"].get<double>()) || v["probe_seconds"].get<double>() < 0.0)
    return fail("machine speed profile: `probe_seconds` must be a number of zero or more");
  if (!has(v, "disturbed") || !v["disturbed"].is_boolean())
    return fail("machine speed profile: `disturbed` must be true or false");
  MachineSpeed speed;
  if (has(v, "cache_bytes")) {
    if (!v["cache_bytes"].is_number_unsigned())
      return fail("machine speed profile: `cache_bytes` must be a whole number of zero or more");
    speed.cache_bytes = v["cache_bytes"].get<uint64_t>();
  }
  speed.disturbed = v["disturbed"].get<bool>();
  speed.machine = v["machine"].get<std::string>();
  speed.probe_seconds = v["probe_seconds"].get<double>();
  for (const OrderedJson& p : v["points"]) {
    // Reading threads as unsigned makes negative or fractional counts fail the type test.
    if (!has(p, "threads") || !p["threads"].is_number_unsigned() ||
        p["threads"].get<uint64_t>() == 0 || p["threads"].get<uint64_t>() > 65536)
      return fail("machine speed profile: a point's `threads` must be 1 to 65536");
    if (!has(p, "read_bytes_per_sec") || !positive(p["read_bytes_per_sec"]) ||
        !has(p, "flops_per_sec") || !positive(p["flops_per_sec"]))
      return fail("machine speed profile: a point's rates must be positive numbers");
    SpeedPoint point{static_cast<uint32_t>(p["threads"].get<uint64_t>()),
                     p["read_bytes_per_sec"].get<double>(), p["flops_per_sec"].get<double>()};
    // Strictly ascending order also rejects duplicates; figure_at's scan stops at the first point
    // at or above the count, so the order matters.
    if (!speed.points.empty() && point.threads <= speed.points.back().threads)
      return fail("machine speed profile: thread counts must ascend");
    speed.points.push_back(point);
  }
  return speed;
}

}  // namespace bc
