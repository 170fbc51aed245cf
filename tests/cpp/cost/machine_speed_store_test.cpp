/*
 * Checks that machine_speed_for reuses a stored profile marked disturbed while its file is recent,
 * and probes again once the file's write time is an hour old. HOME points at a per-process
 * temporary directory before any path is asked for.
 */
#include "cost/machine_speed_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cost/machine_speed.hpp"

namespace bc {
namespace {

// A profile kept as disturbed is used for a while rather than probed on
// every call of a busy machine, then probed again.
TEST(MachineSpeedStore, ADisturbedProfileIsProbedAgainOnlyOnceItIsOld) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("bc-speed-store-" + std::to_string(getpid()));
  fs::create_directories(home);
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);

  const std::string identity = "test machine";
  MachineSpeed busy;
  busy.machine = identity;
  busy.points = {{1, 1e9, 1e9}};
  busy.disturbed = true;
  const auto path = machine_speed_path(identity);
  ASSERT_TRUE(path.has_value());
  fs::create_directories(fs::path(*path).parent_path());
  // Written straight to the store's path, so the first lookup finds a disturbed profile without
  // probing.
  std::ofstream(*path) << machine_speed_json(busy);

  const MachineSpeedSource fresh = machine_speed_for(identity, 1, false);
  EXPECT_FALSE(fresh.probed_now);
  EXPECT_TRUE(fresh.speed.disturbed);

  // Only the write time changes here, not the contents, so age alone turns the same profile from
  // reused to probed.
  fs::last_write_time(*path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const MachineSpeedSource old = machine_speed_for(identity, 1, false);
  EXPECT_TRUE(old.probed_now);

  if (old_home) setenv("HOME", saved.c_str(), 1);
  fs::remove_all(home);
}

}  // namespace
}  // namespace bc
