#pragma once
// What generating one token reads from memory: the figure a bandwidth bound
// on the generation rate divides by.

#include <cstdint>

#include "plan/memory_plan.hpp"

namespace bc {

// Every weight is read once per generated token, except the token
// embedding, of which only the token's own row is gathered (left out here:
// a row is nothing beside the rest, and leaving it out errs towards a
// faster bound).
uint64_t bytes_read_per_token(const WeightPlan& weights);

}  // namespace bc
