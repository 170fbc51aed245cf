#include "cost/speed_prediction.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "hardware/gpu_profiles.hpp"

namespace bc {
namespace {

// How llama.cpp's CPU kernels use the machine, by the kind of weights:
// - read: the share of the probed read bandwidth a generated token streams
//   its weights at;
// - dot: the share of the probed multiply-add rate its matrix-vector
//   products reach (dequantizing costs the quantized types arithmetic);
// - matrix: the share prompt processing's matrix products reach.
// A generated token takes the longer of reading and multiplying. Fitted to
// llama-bench (commit eaced9a, CPU build, AVX-512) on generated llama
// models of 32 M, 200 M and 1.2 B parameters at 1 and 2 threads
// (bench/cost_model.py).
struct KernelShares {
  double read;
  double dot;
  double matrix;
};

KernelShares kernel_shares(std::string_view type) {
  std::string upper;
  for (char c : type) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "F32") return {0.95, 0.03, 0.40};
  if (upper == "F16" || upper == "BF16") return {0.95, 0.055, 0.62};
  if (upper == "Q8_0" || upper == "INT8") return {0.75, 0.09, 0.51};
  if (upper == "Q4_0" || upper == "Q4_1" || upper == "Q5_0" || upper == "Q5_1" || upper == "IQ4_NL")
    return {0.90, 0.15, 1.02};
  // The K-quants and the other block types: Q4_K_M's figures.
  return {1.10, 0.145, 0.93};
}

// Every token costs a little beyond its matrix products (sampling, the
// norms, starting the threads); a prompt token more (its attention, the
// output it is not asked for is still computed in batches).
constexpr double kSecondsPerToken = 30e-6;
constexpr double kSecondsPerPromptToken = 200e-6;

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
  const double flops = flops_at(speed, question.threads, question.cores);
  const double depth = static_cast<double>(question.depth);
  const uint32_t cpu_layers = work.layers - work.gpu_layer_count;
  const double cpu_share_of_layers =
      work.layers == 0 ? 1.0 : static_cast<double>(cpu_layers) / work.layers;
  const double attention = work.attention_flops_per_cell * depth;

  double generation = kSecondsPerToken;
  // A prompt token's extra work beyond its products is the CPU's share of
  // the layers'.
  double prompt =
      kSecondsPerToken + (kSecondsPerPromptToken - kSecondsPerToken) * cpu_share_of_layers;
  if (bandwidth > 0.0 && flops > 0.0) {
    const double bytes = static_cast<double>(work.cpu_weight_bytes) +
                         static_cast<double>(work.cpu_kv_bytes_per_cell) * depth;
    const double operations = work.cpu_flops + attention * cpu_share_of_layers;
    generation += std::max(bytes / (bandwidth * shares.read), operations / (flops * shares.dot));
    prompt += operations / (flops * shares.matrix);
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
