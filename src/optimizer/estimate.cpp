#include "optimizer/estimate.hpp"

#include <algorithm>
#include <cmath>

#include "core/saturating.hpp"
#include "core/text.hpp"
#include "cost/speed_prediction.hpp"
#include "cost/token_work.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr uint32_t kUnplannedLayers = 32;

bool gpu_only(RuntimeKind runtime) {
  return runtime == RuntimeKind::TensorRT || runtime == RuntimeKind::Vllm;
}

struct Prepared {
  TokenWork work;
  SpeedQuestion question;
  MachineSpeed speed;
  Calibration calibration;
  std::optional<uint64_t> peak_bytes;
  // The model could not be planned: the peak is its weights alone.
  bool weights_only = false;
};

Prepared prepare(const RuntimeConfig& config, const ModelProfile& model,
                 const HardwareProfile& profile, const CostModel& cost) {
  Prepared p;
  const uint32_t cores = profile.cpu.core_count;
  p.speed = cost.speed ? *cost.speed : nominal_machine_speed(cores);
  p.question.threads = config.threads;
  p.question.cores = cores;
  p.question.gpu = profile.gpu;
  const std::string type = weight_type_name(model, config.quantization);

  bool planned = false;
  if (cost.plan && cost.plan->kv && cost.plan->compute && !cost.plan->weights.layer_bytes.empty()) {
    // A type llama-quantize will not make from this file runs as the file's own.
    std::string runs_as = cost.plan->file_type.value_or(type);
    for (const QuantizationPlan& q : cost.plan->quantizations) {
      if (q.name == type) runs_as = type;
    }
    const uint32_t all_layers = static_cast<uint32_t>(cost.plan->weights.layer_bytes.size() + 1);
    uint32_t gpu_layers = 0;
    if (profile.gpu) gpu_layers = gpu_only(config.runtime) ? all_layers : config.gpu_layers;
    if (auto work = token_work(*cost.plan, runs_as, std::min(gpu_layers, all_layers))) {
      p.work = std::move(*work);
      planned = true;
      if (cost.header) {
        if (auto placed =
                placed_memory(*cost.header, runs_as, gpu_layers, cost.simd, cost.plan_options))
          p.peak_bytes = saturating_add(placed->cpu_bytes, placed->gpu_bytes);
      }
    }
  }
  if (!planned) {
    const uint64_t params = model.param_count.value_or(0);
    const double bytes = static_cast<double>(params) * bytes_per_weight(config.quantization);
    p.work = weights_only_work(type, saturate_u64(bytes), params);
    if (profile.gpu && (gpu_only(config.runtime) || config.gpu_layers > 0)) {
      // Without a plan the layers are not known one by one: the model is
      // taken to have the 32 layers and output head of a 7B-class model.
      const double share =
          gpu_only(config.runtime)
              ? 1.0
              : std::min(1.0, config.gpu_layers / static_cast<double>(kUnplannedLayers + 1));
      const uint64_t offloaded = saturate_u64(static_cast<double>(p.work.cpu_weight_bytes) * share);
      p.work.gpu_weight_bytes = offloaded;
      p.work.cpu_weight_bytes -= offloaded;
      p.work.gpu_flops = p.work.cpu_flops * share;
      p.work.cpu_flops -= p.work.gpu_flops;
    }
    // The KV cache and the buffers are the plan's to figure; without one
    // the weights are all that is known, and the answer says so.
    if (params > 0) {
      p.peak_bytes = saturate_u64(bytes);
      p.weights_only = true;
    }
  }
  if (cost.speed) {
    p.calibration = calibration_for(cost.runs, cost.machine, p.work, p.question, p.speed);
  }
  return p;
}

}  // namespace

BenchmarkResult estimate_performance(const RuntimeConfig& config, const ModelProfile& model,
                                     const HardwareProfile& profile, const CostModel& cost) {
  const Prepared p = prepare(config, model, profile, cost);
  BenchmarkResult r;
  // A model of unknown size reads unknown bytes: no figure, rather than the
  // speed of an empty model.
  if (p.work.cpu_weight_bytes + p.work.gpu_weight_bytes > 0 && config.threads > 0) {
    r.tokens_per_sec =
        predict_speed(p.work, p.question, p.speed, p.calibration).generation_tokens_per_sec;
  }
  // A throughput of 0 gives an infinite latency.
  r.latency_ms = 1000.0 / r.tokens_per_sec;
  if (p.peak_bytes) r.peak_memory_mb = saturate_u64(std::ceil(*p.peak_bytes / kMiB));
  return r;
}

bool estimate_peak_is_weights_only(const RuntimeConfig& config, const ModelProfile& model,
                                   const HardwareProfile& profile, const CostModel& cost) {
  return prepare(config, model, profile, cost).weights_only;
}

std::string estimate_basis(const RuntimeConfig& config, const ModelProfile& model,
                           const HardwareProfile& profile, const CostModel& cost) {
  if (!cost.speed) return "from a nominal machine";
  const Prepared p = prepare(config, model, profile, cost);
  return predict_speed(p.work, p.question, p.speed, p.calibration).basis;
}

}  // namespace bc
