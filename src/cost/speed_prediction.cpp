#include "cost/speed_prediction.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "hardware/gpu_profiles.hpp"

namespace bc {
namespace {

// How llama.cpp's CPU kernels use the machine, by the kind of weights: the
// share of the probed read bandwidth a generated token streams its weights
// at, and the share of the probed multiply-add rate prompt processing gets.
// Fitted to llama-bench (commit eaced9a, CPU build) on generated llama
// models of 25 M to 1 B parameters at 1 and 2 threads (bench/cost_model.py).
struct KernelShares {
  double read;
  double multiply;
};

KernelShares kernel_shares(std::string_view type) {
  std::string upper;
  for (char c : type) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "F32") return {0.80, 0.20};
  if (upper == "F16" || upper == "BF16") return {0.80, 0.20};
  if (upper == "Q8_0") return {0.75, 0.25};
  if (upper.starts_with("Q4_K") || upper.starts_with("Q5_K") || upper.starts_with("Q6_K") ||
      upper.starts_with("Q3_K") || upper.starts_with("Q2_K"))
    return {0.55, 0.20};
  if (upper.starts_with("Q4") || upper.starts_with("Q5") || upper.starts_with("IQ4"))
    return {0.65, 0.25};
  return {0.60, 0.20};
}

// Every layer costs a token a few synchronisations of the threads and the
// launch of its operations, whatever its size: what dominates small models.
constexpr double kSecondsPerLayer = 12e-6;
constexpr double kSecondsPerToken = 60e-6;

// Without a published figure a GPU is taken to be a modest one.
constexpr double kUnknownGpuBandwidth = 300e9;
constexpr double kGpuReadShare = 0.7;
// GPUs multiply about a hundred operations in the time they read a byte.
constexpr double kGpuFlopsPerByte = 100.0;
constexpr double kGpuMultiplyShare = 0.3;

}  // namespace

SpeedPrediction predict_from_probe(const TokenWork& work, const SpeedQuestion& question,
                                   const MachineSpeed& speed) {
  const KernelShares shares = kernel_shares(work.weight_type);
  const double bandwidth = read_bandwidth_at(speed, question.threads, question.cores);
  const double flops = flops_at(speed, question.threads, question.cores);
  const double depth = static_cast<double>(question.depth);
  const uint32_t cpu_layers = work.layers - work.gpu_layer_count;

  double generation = kSecondsPerToken + cpu_layers * kSecondsPerLayer;
  double prompt = 0.0;
  if (bandwidth > 0.0) {
    const double bytes = static_cast<double>(work.cpu_weight_bytes) +
                         static_cast<double>(work.cpu_kv_bytes_per_cell) * depth;
    generation += bytes / (bandwidth * shares.read);
  }
  const double attention = work.attention_flops_per_cell * depth;
  const double cpu_share_of_layers =
      work.layers == 0 ? 1.0 : static_cast<double>(cpu_layers) / work.layers;
  if (flops > 0.0) {
    prompt += (work.cpu_flops + attention * cpu_share_of_layers) / (flops * shares.multiply);
  }
  if (work.gpu_layer_count > 0 || work.gpu_weight_bytes > 0) {
    double gpu_bandwidth = kUnknownGpuBandwidth;
    if (question.gpu) {
      gpu_bandwidth = published_memory_bandwidth(question.gpu->name).value_or(gpu_bandwidth);
    }
    const double bytes = static_cast<double>(work.gpu_weight_bytes) +
                         static_cast<double>(work.gpu_kv_bytes_per_cell) * depth;
    generation += bytes / (gpu_bandwidth * kGpuReadShare);
    prompt += (work.gpu_flops + attention * (1.0 - cpu_share_of_layers)) /
              (gpu_bandwidth * kGpuFlopsPerByte * kGpuMultiplyShare);
  }
  // Prompt tokens go through the layers in batches: the per-layer cost is
  // shared, the operations are not.
  prompt += (kSecondsPerToken + work.layers * kSecondsPerLayer) / 64.0;

  SpeedPrediction p;
  p.generation_tokens_per_sec = generation > 0.0 ? 1.0 / generation : 0.0;
  p.prompt_tokens_per_sec = prompt > 0.0 ? 1.0 / prompt : 0.0;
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
