#pragma once
// Byte counts as the launch messages show them.

#include <cstdint>
#include <string>

namespace bc {

// "21.6 GiB"
std::string gib(uint64_t bytes);

}  // namespace bc
