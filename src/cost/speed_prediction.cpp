#include "cost/speed_prediction.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "hardware/gpu_profiles.hpp"

namespace bc {
namespace {

// How llama.cpp's CPU kernels use the machine, by the kind of weights:
// - read: the share of the probed read bandwidth a generated token streams
//   its weights at;
// - dot: the share of one core's probed multiply-add rate its
//   matrix-vector products reach with the weights coming from memory;
// - cached_dot: the same with the weights in the caches. The quantized
//   types' kernels unpack blocks between loads and cannot keep as many reads
//   in flight, so from memory they run at little more than half their
//   cached pace; F16's convert-and-multiply is the limit either way;
// - matrix: the share prompt processing's matrix products reach;
// - serial: the share of a generated token's arithmetic that does not
//   divide among threads. The 4-bit kernels gain less from a second thread
//   (1.5-1.8x on two cores) than F16's (1.7-2.0x).
// A generated token takes the longer of reading and multiplying. Fitted to
// llama-bench (commit eaced9a, CPU build, AVX-512) on generated llama
// models of 32 M, 200 M and 1.2 B parameters at 1 and 2 threads, measured
// at three times of a day over which the probe's figures moved by a third
// (bench/cost_model.py).
struct KernelShares {
  double read;
  double dot;
  double cached_dot;
  double matrix;
  double serial;
};

KernelShares kernel_shares(std::string_view type) {
  std::string upper;
  for (char c : type) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "F32") return {0.9, 0.025, 0.025, 0.35, 0.06};
  if (upper == "F16" || upper == "BF16") return {0.9, 0.047, 0.047, 0.535, 0.06};
  if (upper == "Q8_0" || upper == "INT8") return {0.75, 0.075, 0.13, 0.49, 0.06};
  if (upper == "Q4_0" || upper == "Q4_1" || upper == "Q5_0" || upper == "Q5_1" || upper == "IQ4_NL")
    return {0.9, 0.106, 0.2, 0.77, 0.15};
  // The K-quants and the other block types: Q4_K_M's figures.
  return {0.9, 0.12, 0.2, 0.785, 0.10};
}

// Weights up to this size stay in the caches from one token to the next
// when the last-level cache holds them. Capped because a virtual machine
// may report its host's whole cache (480 MiB here) and keep far less of it:
// a 100 MiB model ran at memory's pace, a 30 MiB one at the caches'.
constexpr uint64_t kCachedWeightsCap = uint64_t{32} << 20;

bool weights_stay_cached(uint64_t bytes, const MachineSpeed& speed) {
  const uint64_t limit =
      speed.cache_bytes == 0 ? kCachedWeightsCap : std::min(speed.cache_bytes, kCachedWeightsCap);
  return bytes <= limit;
}

// Every token costs a little beyond its matrix products (sampling, the
// norms, starting the threads); a prompt token more (its attention, the
// output it is not asked for is still computed in batches).
constexpr double kSecondsPerToken = 60e-6;
constexpr double kSecondsPerPromptToken = 145e-6;

// The share of a prompt token's arithmetic that does not divide among
// threads, as llama.cpp's speed-up from one thread to two shows it.
constexpr double kPromptSerialShare = 0.053;

// Threads meet at a barrier after each of a layer's operations. A
// generated token's operations are small, so the waits show: on two threads
// about 20 µs a layer, and a barrier takes longer the more threads it
// gathers.
constexpr double kBarrierSecondsPerLayer = 20e-6;

double barrier_seconds(uint32_t layers, uint32_t threads, uint32_t cores) {
  const uint32_t usable = cores == 0 ? threads : std::min(threads, cores);
  if (usable < 2) return 0.0;
  return kBarrierSecondsPerLayer * layers * std::log2(static_cast<double>(usable));
}

// The arithmetic rate `threads` threads reach in llama.cpp's kernels. They
// run at a tenth of the vector units' peak, so whatever holds back the
// probe's all-core peak (a shared power and clock budget) does not hold
// them back: on a two-core machine llama-bench's tokens/s rose 1.6-2.0x
// from one thread to two while the probe's peak rose 1.35-1.5x. So a
// thread is worth the one-thread probe, less the serial share. Threads
// beyond the cores share them and meet at every barrier.
double kernel_flops(const MachineSpeed& speed, uint32_t threads, uint32_t cores, double serial) {
  const double one = flops_at(speed, 1, cores);
  if (threads == 0 || one <= 0.0) return 0.0;
  const uint32_t usable = cores == 0 ? threads : std::min(threads, cores);
  double rate = one / (serial + (1.0 - serial) / usable);
  if (cores != 0 && threads > cores) rate *= static_cast<double>(cores) / threads;
  return rate;
}

// Without a published figure a GPU is taken to be a modest one.
constexpr double kUnknownGpuBandwidth = 300e9;
constexpr double kGpuReadShare = 0.7;
// GPUs multiply about a hundred operations in the time they read a byte.
constexpr double kGpuFlopsPerByte = 100.0;
constexpr double kGpuMultiplyShare = 0.3;
// Launching a layer's kernels and waiting for them costs a GPU token time
// whatever the layer's size. Coarse: no GPU was at hand to fit it.
constexpr double kGpuSecondsPerLayer = 50e-6;

}  // namespace

SpeedPrediction predict_from_probe(const TokenWork& work, const SpeedQuestion& question,
                                   const MachineSpeed& speed) {
  const KernelShares shares = kernel_shares(work.weight_type);
  const double bandwidth = read_bandwidth_at(speed, question.threads, question.cores);
  const double dot_flops = kernel_flops(speed, question.threads, question.cores, shares.serial);
  const double matrix_flops =
      kernel_flops(speed, question.threads, question.cores, kPromptSerialShare);
  const double depth = static_cast<double>(question.depth);
  const uint32_t cpu_layers = work.layers - work.gpu_layer_count;
  const double cpu_share_of_layers =
      work.layers == 0 ? 1.0 : static_cast<double>(cpu_layers) / work.layers;
  const double attention = work.attention_flops_per_cell * depth;

  double generation =
      kSecondsPerToken + barrier_seconds(cpu_layers, question.threads, question.cores);
  // A prompt token's extra work beyond its products is the CPU's share of
  // the layers'.
  double prompt =
      kSecondsPerToken + (kSecondsPerPromptToken - kSecondsPerToken) * cpu_share_of_layers;
  if (bandwidth > 0.0 && dot_flops > 0.0) {
    const double bytes = static_cast<double>(work.cpu_weight_bytes) +
                         static_cast<double>(work.cpu_kv_bytes_per_cell) * depth;
    const double operations = work.cpu_flops + attention * cpu_share_of_layers;
    if (weights_stay_cached(work.cpu_weight_bytes, speed)) {
      generation += operations / (dot_flops * shares.cached_dot);
    } else {
      generation +=
          std::max(bytes / (bandwidth * shares.read), operations / (dot_flops * shares.dot));
    }
    prompt += operations / (matrix_flops * shares.matrix);
  }
  if (work.gpu_layer_count > 0 || work.gpu_weight_bytes > 0) {
    double gpu_bandwidth = kUnknownGpuBandwidth;
    if (question.gpu) {
      gpu_bandwidth = published_memory_bandwidth(question.gpu->name).value_or(gpu_bandwidth);
    }
    const double bytes = static_cast<double>(work.gpu_weight_bytes) +
                         static_cast<double>(work.gpu_kv_bytes_per_cell) * depth;
    generation +=
        bytes / (gpu_bandwidth * kGpuReadShare) + work.gpu_layer_count * kGpuSecondsPerLayer;
    prompt += (work.gpu_flops + attention * (1.0 - cpu_share_of_layers)) /
              (gpu_bandwidth * kGpuFlopsPerByte * kGpuMultiplyShare);
  }

  SpeedPrediction p;
  p.generation_tokens_per_sec = 1.0 / generation;
  p.prompt_tokens_per_sec = 1.0 / prompt;
  p.basis = "from the probe";
  return p;
}

SpeedPrediction predict_speed(const TokenWork& work, const SpeedQuestion& question,
                              const MachineSpeed& speed, const Calibration& calibration) {
  SpeedPrediction p = predict_from_probe(work, question, speed);
  if (calibration.runs == 0) return p;
  p.generation_tokens_per_sec *= calibration.generation;
  p.prompt_tokens_per_sec *= calibration.prompt;
  p.basis = "calibrated from " + std::to_string(calibration.runs) +
            (calibration.runs == 1 ? " run" : " runs");
  return p;
}

}  // namespace bc
