/*
 * Counts physical cores by reading /proc/cpuinfo blocks into distinct (package, core) pairs. It
 * then scales that count down to the share of logical processors this process may use.
 * detect_physical_core_count combines the parser with sysconf's online count and
 * detect_core_count().
 */
#include "hardware/cpu_topology.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "hardware/cpu_count.hpp"
#include "hardware/text_file.hpp"

namespace bc {
namespace {

// Splits "key : value" at the first colon with both sides trimmed; a line without a colon gives
// nothing and is skipped.
std::optional<std::pair<std::string_view, std::string_view>> field(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

}  // namespace

std::optional<uint32_t> physical_cores_from_cpuinfo(std::string_view cpuinfo_text) {
  std::set<std::pair<std::string, std::string>> cores;
  // A processor block without "physical id" (some virtual machines) still
  // names its core; the package is then taken to be the same for all.
  std::string package = "0";
  std::string core;  // empty: the block named none
  // Records the pair of the block just ended, then resets both values so the next block does not
  // inherit its physical id.
  auto close_block = [&] {
    if (!core.empty()) cores.emplace(package, core);
    package = "0";
    core.clear();
  };
  for (std::string_view line : split_lines(cpuinfo_text)) {
    if (trim(line).empty()) {
      close_block();
      continue;
    }
    auto kv = field(line);
    if (!kv) continue;
    if (kv->first == "processor") {
      // A "processor" line starts a new block even when no blank line came before it.
      close_block();
    } else if (kv->first == "physical id") {
      package = std::string(kv->second);
    } else if (kv->first == "core id") {
      // An empty core id becomes "?" so the block still counts; all such blocks in one package
      // then collapse into a single core.
      core = std::string(kv->second.empty() ? "?" : kv->second);
    }
  }
  close_block();
  if (cores.empty()) return std::nullopt;
  return static_cast<uint32_t>(std::min<size_t>(cores.size(), UINT32_MAX));
}

uint32_t usable_physical_cores(std::optional<uint32_t> physical_total, uint32_t logical_total,
                               uint32_t usable_logical) {
  usable_logical = std::max<uint32_t>(usable_logical, 1);
  if (!physical_total || *physical_total == 0 || logical_total == 0) return usable_logical;
  // The physical count is capped at the logical total.
  const uint64_t physical = std::min(*physical_total, logical_total);
  // Processors hidden by the mask take their share of the cores with them.
  const uint64_t scaled = (physical * usable_logical + logical_total - 1) / logical_total;
  return static_cast<uint32_t>(std::clamp<uint64_t>(scaled, 1, usable_logical));
}

uint32_t detect_physical_core_count() {
  std::optional<uint32_t> physical;
  if (auto text = read_text_file("/proc/cpuinfo")) physical = physical_cores_from_cpuinfo(*text);
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const uint32_t logical_total =
      online > 0 ? static_cast<uint32_t>(std::min<long>(online, UINT32_MAX)) : 1;
  return usable_physical_cores(physical, logical_total, detect_core_count());
}

}  // namespace bc
