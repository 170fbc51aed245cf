#include "cost/machine_speed_store.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/pending_file.hpp"
#include "core/small_files.hpp"
#include "cost/speed_probe.hpp"

namespace bc {
namespace {

constexpr size_t kMaxProfileBytes = 64 * 1024;

// FNV-1a: a stable name for the identity's file; the identity itself is
// stored inside and compared, so a collision only costs a probe.
std::string identity_digest(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

std::string kernel_release() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.release;
}

std::string machine_identity(const HardwareProfile& hardware, std::string_view tool_build) {
  // RAM in whole GiB: the total the kernel reports moves by a few MB between
  // boots of the same machine.
  const uint64_t ram_gib = (hardware.ram.total_mb + 512) / 1024;
  return "cpu=" + hardware.cpu.brand + ";cores=" + std::to_string(hardware.cpu.core_count) +
         ";simd=" + std::string(name(hardware.cpu.simd_level)) +
         ";ram_gib=" + std::to_string(ram_gib) + ";kernel=" + kernel_release() +
         ";tools=" + std::string(tool_build);
}

std::optional<std::string> machine_speed_path(std::string_view identity) {
  return user_data_path("machine", "speed-" + identity_digest(identity) + ".json");
}

std::optional<std::string> measured_runs_path(std::string_view identity) {
  return user_data_path("machine", "runs-" + identity_digest(identity) + ".jsonl");
}

namespace {

// How long a profile marked disturbed is used before it is probed again.
constexpr double kDisturbedProfileSeconds = 600.0;

double seconds_since_written(const std::string& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return kDisturbedProfileSeconds;
  const auto age = std::filesystem::file_time_type::clock::now() - written;
  return std::chrono::duration<double>(age).count();
}

}  // namespace

MachineSpeedSource machine_speed_for(const std::string& identity, uint32_t cores, bool refresh) {
  const auto path = machine_speed_path(identity);
  if (path && !refresh) {
    if (auto text = read_regular_file(*path, kMaxProfileBytes)) {
      auto kept = read_machine_speed(*text);
      // A profile probed while the machine was busy is probed again, but
      // not on every call while it stays busy: each probe costs a few
      // tenths of a second.
      if (kept && kept->machine == identity &&
          (!kept->disturbed || seconds_since_written(*path) < kDisturbedProfileSeconds))
        return MachineSpeedSource{std::move(*kept), false, {}};
    }
  }
  MachineSpeedSource source{probe_machine_speed(cores, identity), true, {}};
  if (!path) {
    source.store_warning = "no home directory to keep the machine's speed profile in";
    return source;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  if (ec) {
    source.store_warning = "could not create the directory for " + *path + ": " + ec.message();
  } else if (auto written = write_file_atomically(*path, machine_speed_json(source.speed));
             !written) {
    source.store_warning = "could not write " + *path + ": " + written.error().message();
  }
  return source;
}

}  // namespace bc
