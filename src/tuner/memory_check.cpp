#include "tuner/memory_check.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/saturating.hpp"
#include "core/text.hpp"
#include "plan/memory_plan.hpp"

namespace bc {
namespace {

// Bits per weight of the main tensors of each file type, as llama-quantize
// lists them; K-quant mixes at their average. Only for a file the plan
// cannot read, whose tensors are not known one by one.
std::optional<double> bits_per_weight(std::string_view type) {
  static constexpr std::pair<std::string_view, double> kBits[] = {
      {"F32", 32.0},    {"F16", 16.0},    {"BF16", 16.0},  {"Q8_0", 8.5},    {"Q6_K", 6.5625},
      {"Q5_K_M", 5.69}, {"Q5_K_S", 5.54}, {"Q5_1", 6.0},   {"Q5_0", 5.5},    {"Q4_K_M", 4.89},
      {"Q4_K_S", 4.58}, {"Q4_1", 5.0},    {"Q4_0", 4.5},   {"Q3_K_L", 4.27}, {"Q3_K_M", 3.91},
      {"Q3_K_S", 3.5},  {"Q2_K", 3.0},    {"Q2_K_S", 2.9},
  };
  const std::string upper = upper_ascii(type);
  for (const auto& [name, bits] : kBits)
    if (name == upper) return bits;
  return std::nullopt;
}

uint64_t mb_ceil(uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

}  // namespace

std::optional<MemoryNeed> memory_need(const ModelFacts& model, std::string_view file_type,
                                      uint64_t weights_bytes, uint32_t gpu_layers, uint32_t context,
                                      SimdLevel simd) {
  // A header without tensor descriptions would plan no weights at all.
  if (model.header && model.header->tensors && !model.header->tensors->empty() &&
      !file_type.empty()) {
    PlanOptions options;
    options.context = context;
    if (auto placed =
            placed_memory(*model.header, upper_ascii(file_type), gpu_layers, simd, options))
      return MemoryNeed{placed->cpu_bytes, placed->gpu_bytes, false};
  }
  // Where offloaded weights go is the plan's to say; without one, only the
  // weights all in RAM are a floor.
  if (gpu_layers > 0) return std::nullopt;
  return MemoryNeed{weights_bytes, 0, true};
}

uint64_t model_bytes(const ModelFacts& model) {
  return saturating_add(model.file_bytes, model.external_bytes);
}

uint64_t predicted_file_bytes(const ModelFacts& model, std::string_view quantization) {
  if (model.header && model.header->tensors && !model.header->tensors->empty()) {
    if (auto plan = plan_gguf(*model.header, model.file_bytes, std::nullopt, SimdLevel::None,
                              PlanOptions{}))
      for (const QuantizationPlan& q : plan->quantizations)
        if (q.name == upper_ascii(quantization) && q.file_bytes > 0) return q.file_bytes;
  }
  auto to = bits_per_weight(quantization);
  auto from = model.file_type ? bits_per_weight(*model.file_type) : std::nullopt;
  // Without both precisions the model's own size bounds a narrower copy.
  if (!to || !from) return model_bytes(model);
  return static_cast<uint64_t>(std::ceil(model.file_bytes * (*to / *from)));
}

uint32_t max_gpu_layers(const ModelFacts& model, std::string_view file_type, uint64_t vram_bytes,
                        uint32_t context, SimdLevel simd) {
  if (!model.layer_count) return 0;
  uint32_t layers = *model.layer_count + 1;
  while (layers > 0) {
    const auto need = memory_need(model, file_type, 0, layers, context, simd);
    if (!need || need->vram_bytes <= vram_bytes) break;
    --layers;
  }
  return layers;
}

std::optional<std::string> does_not_fit(const MemoryNeed& need, uint64_t ram_limit_bytes,
                                        std::optional<uint64_t> vram_limit_bytes) {
  if (need.ram_bytes > ram_limit_bytes && need.weights_only)
    return "its weights alone need " + std::to_string(mb_ceil(need.ram_bytes)) + " MB of RAM, " +
           std::to_string(ram_limit_bytes >> 20) + " MB allowed";
  if (need.ram_bytes > ram_limit_bytes)
    return "needs about " + std::to_string(mb_ceil(need.ram_bytes)) + " MB of RAM, " +
           std::to_string(ram_limit_bytes >> 20) + " MB allowed";
  if (need.vram_bytes > 0 && need.vram_bytes > vram_limit_bytes.value_or(0))
    return "needs about " + std::to_string(mb_ceil(need.vram_bytes)) + " MB of GPU memory, " +
           std::to_string(vram_limit_bytes.value_or(0) >> 20) + " MB there";
  return std::nullopt;
}

}  // namespace bc
