#pragma once
// What one crossing to an RPC server costs a generated token, measured
// through llama.cpp itself: a small model generating with every layer on the
// server's first device, against the same on this host's CPU. Each token
// then crosses to the server and back (two crossings), so half the
// difference in seconds per token is the cost of one crossing, as far as the
// two hosts compute that model equally fast. Cheap: one short llama-bench
// child (three repetitions) per server and one here, one at a time.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "cost/split_speed.hpp"

namespace bc {

struct LinkProbe {
  // Measured round trip; the bytes at the rate assumed for such a link (a
  // small model's activations are too few to measure it).
  LinkCost link;
  double remote_tokens_per_sec = 0.0;
  double local_tokens_per_sec = 0.0;
};

struct LinkProbeRequest {
  std::string llama_bench;  // the program
  std::string model_file;   // small: every run loads it, across the link too
  std::vector<std::string> endpoints;
  uint32_t threads = 1;
  uint32_t gen_tokens = 32;
  std::chrono::milliseconds bound{60'000};  // for each run
};

// One entry per endpoint, in order. A server that does not answer is an
// error naming it.
[[nodiscard]] Expected<std::vector<LinkProbe>> probe_links(const LinkProbeRequest& request);

// The cost of one crossing from the two rates (tokens per second): half
// the difference of their seconds per token, never below 0 (a faster
// server is no cheaper link).
double seconds_per_crossing(double remote_tokens_per_sec, double local_tokens_per_sec);

}  // namespace bc
