/*
 * Writes byte counts in GiB to one decimal: 1610612736 bytes give "1.5 GiB".
 */
#include "launch/byte_figures.hpp"

#include <cstdio>

namespace bc {

std::string gib(uint64_t bytes) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (uint64_t{1} << 30));
  return buf;
}

}  // namespace bc
