// Physical cores from /proc/cpuinfo, and what the affinity mask leaves of them.

#include "hardware/cpu_topology.hpp"

#include <gtest/gtest.h>

namespace bc {
namespace {

std::string processor(int n, const char* package, const char* core) {
  std::string block = "processor\t: " + std::to_string(n) + "\nmodel name\t: Test CPU\n";
  if (package) block += std::string("physical id\t: ") + package + "\n";
  if (core) block += std::string("core id\t\t: ") + core + "\n";
  return block + "\n";
}

TEST(CpuTopology, DistinctCoresOfEveryPackage) {
  // Two packages of two cores, each with two hardware threads.
  std::string text;
  int n = 0;
  for (const char* package : {"0", "1"})
    for (const char* core : {"0", "1", "0", "1"}) text += processor(n++, package, core);
  EXPECT_EQ(physical_cores_from_cpuinfo(text), 4u);
  // No package named: one package is assumed.
  EXPECT_EQ(physical_cores_from_cpuinfo(processor(0, nullptr, "0") + processor(1, nullptr, "0")),
            1u);
  // No core named anywhere: unknown.
  EXPECT_EQ(physical_cores_from_cpuinfo(processor(0, "0", nullptr)), std::nullopt);
  EXPECT_EQ(physical_cores_from_cpuinfo(""), std::nullopt);
  // The last block needs no blank line after it.
  EXPECT_EQ(physical_cores_from_cpuinfo("processor : 0\ncore id : 3"), 1u);
}

TEST(CpuTopology, TheUsableShareOfThePhysicalCores) {
  EXPECT_EQ(usable_physical_cores(8, 16, 16), 8u);
  EXPECT_EQ(usable_physical_cores(8, 16, 4), 2u);
  EXPECT_EQ(usable_physical_cores(8, 16, 1), 1u);
  EXPECT_EQ(usable_physical_cores(2, 2, 2), 2u);
  EXPECT_EQ(usable_physical_cores(std::nullopt, 16, 6), 6u);
  EXPECT_EQ(usable_physical_cores(32, 16, 16), 16u);  // never more than the logical ones
  EXPECT_EQ(usable_physical_cores(4, 16, 0), 1u);
}

}  // namespace
}  // namespace bc
