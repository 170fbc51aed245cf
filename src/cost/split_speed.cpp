#include "cost/split_speed.hpp"

#include <algorithm>

#include "cost/speed_prediction.hpp"
#include "cost/token_work.hpp"

namespace bc {
namespace {

// A published GPU figure is reached at this share when reading weights (as
// for a single GPU).
constexpr double kGpuReadShare = 0.7;
constexpr double kGpuSecondsPerLayer = 50e-6;

bool loopback(const std::string& endpoint) {
  std::string host = endpoint.substr(0, endpoint.rfind(':'));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

const LinkCost* measured_link(const SplitSpeedQuestion& q, const std::string& endpoint) {
  for (const LinkCost& l : q.links) {
    if (l.endpoint == endpoint) return &l;
  }
  return nullptr;
}

const QuantizationPlan* find_quantization(const MemoryPlan& p, const std::string& name) {
  for (const QuantizationPlan& q : p.quantizations) {
    if (q.name == name) return &q;
  }
  return nullptr;
}

}  // namespace

LinkCost assumed_link(const std::string& endpoint) {
  // Loopback: a request and its reply through the kernel's TCP stack and
  // the server's wake-up, a few hundred microseconds on a busy host.
  if (loopback(endpoint)) return {endpoint, 300e-6, 2e9, "assumed (loopback)"};
  return {endpoint, 500e-6, 117e6, "assumed (1 Gbit/s network)"};
}

double predict_split_generation(const MemoryPlan& plan, const QuantizationPlan& quantization,
                                const std::vector<SplitDevice>& devices, const SplitLayout& layout,
                                const SplitSpeedQuestion& question, const MachineSpeed& speed) {
  // The whole token on a CPU like this host's at a thread count, then each
  // device's part of it by the weights it reads.
  auto all_here = token_work(plan, quantization.name, 0);
  if (!all_here) return 0.0;
  const double read_total = static_cast<double>(all_here->cpu_weight_bytes);
  auto cpu_seconds = [&](uint32_t threads) {
    SpeedQuestion here;
    here.threads = std::max<uint32_t>(threads, 1);
    here.cores = question.cores;
    return 1.0 / predict_from_probe(*all_here, here, speed).generation_tokens_per_sec;
  };

  const WeightPlan& w = quantization.weights;
  double seconds = 0.0;
  for (size_t d = 0; d < layout.shares.size(); ++d) {
    const DeviceShare& s = layout.shares[d];
    double read = 0.0;
    for (uint32_t il = s.first_layer;
         il < s.first_layer + s.layer_count && il < w.layer_bytes.size(); ++il) {
      read += static_cast<double>(w.layer_bytes[il]);
    }
    if (s.output_head) read += static_cast<double>(w.output_bytes);
    if (d == 0) read += static_cast<double>(w.other_bytes);
    if (read == 0.0 || read_total == 0.0) continue;
    const SplitDevice* device = d == 0 ? nullptr : &devices[d - 1];
    if (device && device->bandwidth_gb_per_sec) {
      seconds += read / (*device->bandwidth_gb_per_sec * 1e9 * kGpuReadShare) +
                 s.layer_count * kGpuSecondsPerLayer;
    } else {
      // This host's CPU at the caller's threads, or a CPU behind a server,
      // taken to be like it, at the server's threads.
      const uint32_t threads = device == nullptr ? question.threads
                               : device->threads ? *device->threads
                                                 : std::max<uint32_t>(question.cores / 2, 1);
      seconds += cpu_seconds(threads) * read / read_total;
    }
  }
  // Every change to or from a server is a round trip, at the dearest link
  // the token goes through; the bytes at the slowest one's rate.
  double round_trip = 0.0;
  double slowest = 0.0;
  for (size_t d = 1; d < layout.shares.size(); ++d) {
    const DeviceShare& s = layout.shares[d];
    if (s.endpoint.empty() || (s.layer_count == 0 && !s.output_head)) continue;
    const LinkCost* measured = measured_link(question, s.endpoint);
    const LinkCost link = measured ? *measured : assumed_link(s.endpoint);
    round_trip = std::max(round_trip, link.seconds_per_crossing);
    if (slowest == 0.0 || link.bytes_per_sec < slowest) slowest = link.bytes_per_sec;
  }
  seconds += round_trip * layout.host_changes;
  if (slowest > 0.0) seconds += static_cast<double>(layout.network_bytes_per_token) / slowest;
  return seconds > 0.0 ? 1.0 / seconds : 0.0;
}

void rank_splits(const MemoryPlan& plan, SplitPlan& split, const SplitSpeedQuestion& question,
                 const MachineSpeed& speed) {
  const QuantizationPlan* q = find_quantization(plan, split.quantization);
  if (q == nullptr) return;
  auto predict = [&](SplitLayout& l) {
    l.generation_tokens_per_sec =
        predict_split_generation(plan, *q, split.devices, l, question, speed);
  };
  predict(split.llama_default);
  const SplitLayout* best = nullptr;
  for (SplitLayout& l : split.candidates) {
    predict(l);
    if (l.fits &&
        (best == nullptr || *l.generation_tokens_per_sec > *best->generation_tokens_per_sec)) {
      best = &l;
    }
  }
  if (best != nullptr) split.recommended = *best;
}

}  // namespace bc
