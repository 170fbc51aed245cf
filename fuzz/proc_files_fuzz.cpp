// Whatever /proc and the cgroup files hold, reading the CPU brand, the
// memory figures and the CPU quota ends with a value or none. The input is
// split at NUL bytes into /proc/self/cgroup, /proc/self/mountinfo and the
// contents of cpu.max, cpu.cfs_quota_us and cpu.cfs_period_us, whichever
// directory they are asked for in; the whole input is also read as
// /proc/cpuinfo and /proc/meminfo.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "hardware/cgroup.hpp"
#include "hardware/cpu.hpp"
#include "hardware/memory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = bc::fuzz::as_text(data, size);
  const std::string text = bc::decode_utf8_lossy(bytes);
  (void)bc::brand_from_cpuinfo(text);
  (void)bc::parse_meminfo(text);

  std::vector<std::string> parts(5);
  size_t part = 0;
  for (char c : bytes) {
    if (c == '\0') {
      if (++part == parts.size()) break;
    } else {
      parts[part] += c;
    }
  }
  const bc::FileReader files = [&](const std::string& path) -> std::optional<std::string> {
    if (path.ends_with("/cpu.max")) return parts[2];
    if (path.ends_with("/cpu.cfs_quota_us")) return parts[3];
    if (path.ends_with("/cpu.cfs_period_us")) return parts[4];
    return std::nullopt;
  };
  auto quota = bc::cgroup_cpu_quota(parts[0], parts[1], files);
  if (quota) FUZZ_CHECK(*quota > 0);
  (void)bc::quota_in_cpus(parts[3], parts[4]);
  return 0;
}
