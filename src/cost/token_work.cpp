/*
 * Turns a memory plan into the per-token work the speed model predicts from: the weight bytes, KV
 * bytes per context cell and multiply-adds each token costs, split between the CPU and the GPU.
 * token_work takes a weight type from the plan and an -ngl count. weights_only_work builds the
 * same record from nothing but a size and a parameter count.
 */
#include "cost/token_work.hpp"

#include <algorithm>

#include "core/saturating.hpp"

namespace bc {

Expected<TokenWork> token_work(const MemoryPlan& plan, std::string_view weight_type,
                               uint32_t gpu_layers) {
  // Both are dereferenced below: the KV figures for per-layer cache bytes, and the compute figures
  // for the vocabulary size.
  if (!plan.kv || !plan.compute) return fail("the plan has no KV cache or compute figures");
  const WeightPlan* weights = nullptr;
  for (const QuantizationPlan& q : plan.quantizations) {
    // There is no break, so the last quantization with this name wins. The file's own weights are
    // used only when no quantization matches.
    if (q.name == weight_type) weights = &q.weights;
  }
  if (weights == nullptr && plan.file_type == weight_type) weights = &plan.weights;
  if (weights == nullptr) return fail("no plan for " + std::string(weight_type) + " weights");

  TokenWork w;
  w.weight_type = std::string(weight_type);
  const uint64_t layers = weights->layer_bytes.size();
  w.layers = static_cast<uint32_t>(layers);
  // -ngl N: the last N - 1 layers and the output head on the GPU.
  const uint64_t on_gpu = gpu_layers == 0 ? 0 : std::min<uint64_t>(gpu_layers - 1, layers);
  w.gpu_layer_count = static_cast<uint32_t>(on_gpu);
  // With 32 layers, gpu_layers 33 gives on_gpu 32 and first_gpu 0, so every layer is on the GPU.
  // gpu_layers 1 puts no layer there, only the output head.
  const uint64_t first_gpu = layers - on_gpu;
  // Clamped to 1 so an empty cache never divides by zero.
  const uint64_t cells = std::max<uint64_t>(plan.kv->cells, 1);
  for (uint64_t il = 0; il < layers; ++il) {
    const uint64_t kv_per_cell = plan.kv->layer_bytes[il] / cells;
    if (il >= first_gpu) {
      w.gpu_weight_bytes = saturating_add(w.gpu_weight_bytes, weights->layer_bytes[il]);
      w.gpu_kv_bytes_per_cell = saturating_add(w.gpu_kv_bytes_per_cell, kv_per_cell);
    } else {
      w.cpu_weight_bytes = saturating_add(w.cpu_weight_bytes, weights->layer_bytes[il]);
      w.cpu_kv_bytes_per_cell = saturating_add(w.cpu_kv_bytes_per_cell, kv_per_cell);
    }
  }
  // The token embedding is gathered, one row a token; everything else is
  // multiplied in full.
  const uint64_t head = saturating_add(weights->output_bytes, weights->other_bytes);
  // Any GPU layer count, even 1, moves the output head to the GPU; the embedding and the other
  // weights stay on the CPU.
  if (gpu_layers >= 1) {
    w.gpu_weight_bytes = saturating_add(w.gpu_weight_bytes, weights->output_bytes);
    w.cpu_weight_bytes = saturating_add(w.cpu_weight_bytes, weights->other_bytes);
  } else {
    w.cpu_weight_bytes = saturating_add(w.cpu_weight_bytes, head);
  }

  // Two operations per multiplied weight: the parameters but the embedding's.
  const uint64_t width = plan.embedding_length.value_or(0);
  // The output buffer is taken as one 4-byte value per vocabulary entry.
  const uint64_t vocab = plan.compute->output_bytes / 4;
  const uint64_t params = plan.parameter_count.value_or(0);
  const uint64_t embedding = saturating_mul(vocab, width);
  // A parameter count that is unknown (0) or smaller than the embedding gives no arithmetic at
  // all, rather than wrapping around.
  const double multiplied = params > embedding ? static_cast<double>(params - embedding) : 0.0;
  const double read = static_cast<double>(w.cpu_weight_bytes) + w.gpu_weight_bytes;
  // Arithmetic is split by the share of bytes each side reads: 250 of 1000 MB on the GPU gives it
  // a quarter of the flops.
  const double gpu_share = read > 0.0 ? w.gpu_weight_bytes / read : 0.0;
  w.gpu_flops = 2.0 * multiplied * gpu_share;
  w.cpu_flops = 2.0 * multiplied - w.gpu_flops;
  // Scores and the weighted sum of values: two products of the width a cell.
  w.attention_flops_per_cell = 4.0 * static_cast<double>(width) * static_cast<double>(layers);
  return w;
}

// Puts everything on the CPU with no layers, KV bytes or attention, so a prediction from it covers
// only streaming the weights and multiplying them.
TokenWork weights_only_work(std::string weight_type, uint64_t weight_bytes,
                            uint64_t parameter_count) {
  TokenWork w;
  w.weight_type = std::move(weight_type);
  w.cpu_weight_bytes = weight_bytes;
  w.cpu_flops = 2.0 * static_cast<double>(parameter_count);
  return w;
}

}  // namespace bc
