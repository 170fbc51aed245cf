/*
 * Per-token weight reads: the total less the embedding, clamped at zero.
 */
#include "plan/token_reads.hpp"

#include <algorithm>

namespace bc {

uint64_t bytes_read_per_token(const WeightPlan& weights) {
  return weights.total_bytes - std::min(weights.total_bytes, weights.token_embedding_bytes);
}

}  // namespace bc
