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
// lists them; K-quant mixes at their average.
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

uint64_t kv_cache_bytes(const ModelFacts& model, uint32_t context) {
  if (!model.layer_count || !model.hidden_size || !model.head_count || *model.head_count == 0)
    return 0;
  const uint64_t head_width = *model.hidden_size / *model.head_count;
  const uint64_t kv_heads = model.head_count_kv.value_or(*model.head_count);
  const double bytes = 2.0 * *model.layer_count * context * kv_heads * head_width * 2.0;
  return bytes >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

MemoryNeed memory_need(const ModelFacts& model, uint64_t weights_bytes, uint32_t gpu_layers,
                       uint32_t context) {
  const uint64_t kv = kv_cache_bytes(model, context);
  const uint32_t blocks = model.layer_count.value_or(0);
  if (gpu_layers == 0 || blocks == 0) return {weights_bytes + kv, 0};
  // llama.cpp counts the output layer as one more offloadable layer.
  const double share = std::min(1.0, static_cast<double>(gpu_layers) / (blocks + 1.0));
  const double kv_share = std::min(1.0, static_cast<double>(gpu_layers) / blocks);
  const auto on_gpu = static_cast<uint64_t>(weights_bytes * share + kv * kv_share);
  const uint64_t total = weights_bytes + kv;
  return {total - std::min(total, on_gpu), on_gpu};
}

MemoryNeed memory_need(const ModelFacts& model, std::string_view file_type, uint64_t weights_bytes,
                       uint32_t gpu_layers, uint32_t context, SimdLevel simd) {
  // A header without tensor descriptions would plan no weights at all.
  if (model.header && model.header->tensors && !model.header->tensors->empty() &&
      !file_type.empty()) {
    PlanOptions options;
    options.context = context;
    if (auto placed =
            placed_memory(*model.header, upper_ascii(file_type), gpu_layers, simd, options))
      return {placed->cpu_bytes, placed->gpu_bytes};
  }
  return memory_need(model, weights_bytes, gpu_layers, context);
}

uint64_t model_bytes(const ModelFacts& model) {
  return saturating_add(model.file_bytes, model.external_bytes);
}

uint64_t predicted_file_bytes(const ModelFacts& model, std::string_view quantization) {
  auto to = bits_per_weight(quantization);
  auto from = model.file_type ? bits_per_weight(*model.file_type) : std::nullopt;
  // Without both precisions the model's own size bounds a narrower copy.
  if (!to || !from) return model_bytes(model);
  return static_cast<uint64_t>(std::ceil(model.file_bytes * (*to / *from)));
}

uint32_t max_gpu_layers(const ModelFacts& model, std::string_view file_type, uint64_t weights_bytes,
                        uint64_t vram_bytes, uint32_t context, SimdLevel simd) {
  const uint32_t blocks = model.layer_count.value_or(0);
  uint32_t layers = blocks + 1;
  while (layers > 0 &&
         memory_need(model, file_type, weights_bytes, layers, context, simd).vram_bytes >
             vram_bytes)
    --layers;
  return layers;
}

std::optional<std::string> does_not_fit(const MemoryNeed& need, uint64_t ram_limit_bytes,
                                        std::optional<uint64_t> vram_limit_bytes) {
  if (need.ram_bytes > ram_limit_bytes)
    return "needs about " + std::to_string(mb_ceil(need.ram_bytes)) + " MB of RAM, " +
           std::to_string(ram_limit_bytes >> 20) + " MB allowed";
  if (need.vram_bytes > 0 && need.vram_bytes > vram_limit_bytes.value_or(0))
    return "needs about " + std::to_string(mb_ceil(need.vram_bytes)) + " MB of GPU memory, " +
           std::to_string(vram_limit_bytes.value_or(0) >> 20) + " MB there";
  return std::nullopt;
}

}  // namespace bc
