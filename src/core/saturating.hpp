#pragma once
// Sizes computed from what a file claims: a count times a width may exceed
// 64 bits, and then the largest size is the honest answer, never a wrapped
// small one.

#include <cstdint>

namespace bc {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace bc
