#include "plan/memory_plan.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/cancellation.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "hardware/cpu.hpp"
#include "hardware/gpu.hpp"
#include "hardware/gpu_profiles.hpp"
#include "model/ggml_types.hpp"
#include "model/model_description.hpp"
#include "model/model_file.hpp"
#include "plan/quantize_rules.hpp"

namespace bc {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// llama.cpp rounds the context (its KV cells) up to a multiple of this.
constexpr uint64_t kContextPad = 256;
// Resident memory of a llama-cli process beyond its buffers: program,
// libraries, tokenizer and chat machinery. Measured with getrusage on
// llama-cli (commit eaced9a, CPU build) for F32, F16 and Q8_0 files of a
// 2-layer model: 13.4 MiB each time.
constexpr uint64_t kLlamaCliOverhead = 13 * kMiB + 410 * 1024;

// Loops over what a file claims ask whether the call was cancelled once per
// this many items.
constexpr uint64_t kCancellationStride = 4096;

bool cancelled_at(uint64_t i) {
  return i % kCancellationStride == kCancellationStride - 1 && cancellation_requested();
}

uint64_t round_up(uint64_t v, uint64_t to) { return saturating_mul((v + to - 1) / to, to); }

// "blk.N." names layer N; the rest are grouped by their first part.
enum class Group { Layer, TokenEmbedding, Output, Other };
Group group_of(const std::string& name, uint64_t& layer) {
  if (name.starts_with("blk.")) {
    size_t dot = name.find('.', 4);
    if (dot != std::string::npos && dot > 4 && dot - 4 <= 5) {
      uint64_t n = 0;
      bool digits = true;
      for (size_t i = 4; i < dot; ++i) {
        if (name[i] < '0' || name[i] > '9') digits = false;
        n = n * 10 + static_cast<uint64_t>(name[i] - '0');
      }
      if (digits) {
        layer = n;
        return Group::Layer;
      }
    }
    return Group::Other;
  }
  if (name.starts_with("token_embd.")) return Group::TokenEmbedding;
  if (name.starts_with("output.") || name.starts_with("output_norm.")) return Group::Output;
  return Group::Other;
}

bool repacked_on_cpu(const GgufTensorInfo& t, SimdLevel simd) {
  // With AVX2 and later the CPU backend repacks these matrices into
  // interleaved blocks in a buffer of its own; the token embedding is only
  // gathered from and stays as it is. Matches llama-cli's "CPU_REPACK model
  // buffer size" exactly: 0.54 and 0.63 MiB for the 2-layer Q4_K_M and Q4_0
  // models, 62.44 MiB for the 12-layer Q4_K_M one.
  if (simd != SimdLevel::AVX2 && simd != SimdLevel::AVX512) return false;
  if (t.type != 2 && t.type != 12 && t.type != 20) return false;
  if (t.n_dims != 2 || t.name.starts_with("token_embd.")) return false;
  return t.dims[1] % 8 == 0;
}

// Weights by group from the tensors stored in `types` (the file's own or a
// planned quantization's).
Expected<WeightPlan> weigh(const GgufMetadata& m, const std::vector<uint32_t>& types,
                           uint64_t layers, SimdLevel simd) {
  WeightPlan w;
  w.layer_bytes.assign(layers, 0);
  w.layer_repack_bytes.assign(layers, 0);
  for (size_t i = 0; i < m.tensors->size(); ++i) {
    if (cancelled_at(i)) return fail(std::string(kInterrupted));
    GgufTensorInfo t = (*m.tensors)[i];
    t.type = types[i];
    const GgmlType* g = ggml_type(t.type);
    if (g == nullptr) {
      return fail("tensor '" + t.name + "' has ggml type " + std::to_string(t.type) +
                  ", which is not a type llama.cpp stores");
    }
    auto bytes = ggml_tensor_bytes(t.type, t.dims[0], t.elements());
    if (!bytes) {
      return fail("tensor '" + t.name + "' has rows of " + std::to_string(t.dims[0]) +
                  " weights, not whole " + std::string(g->name) + " blocks of " +
                  std::to_string(g->block_size));
    }
    w.total_bytes = saturating_add(w.total_bytes, *bytes);
    uint64_t repack = repacked_on_cpu(t, simd) ? *bytes : 0;
    w.cpu_repack_bytes = saturating_add(w.cpu_repack_bytes, repack);
    uint64_t layer = 0;
    switch (group_of(t.name, layer)) {
      case Group::Layer:
        if (layer < layers) {
          w.layer_bytes[layer] = saturating_add(w.layer_bytes[layer], *bytes);
          w.layer_repack_bytes[layer] = saturating_add(w.layer_repack_bytes[layer], repack);
        } else {
          w.other_bytes = saturating_add(w.other_bytes, *bytes);
        }
        break;
      case Group::TokenEmbedding:
        w.token_embedding_bytes = saturating_add(w.token_embedding_bytes, *bytes);
        break;
      case Group::Output:
        w.output_bytes = saturating_add(w.output_bytes, *bytes);
        break;
      case Group::Other:
        w.other_bytes = saturating_add(w.other_bytes, *bytes);
        break;
    }
  }
  return w;
}

const GgufTensorInfo* find_tensor(const GgufMetadata& m, std::string_view name) {
  for (const GgufTensorInfo& t : *m.tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Keys and values for every layer: K heads of key_length values and as many
// of value_length, per cell, at the KV type's block size. Layers with no KV
// heads (per-layer arrays may say 0) hold no cache.
Expected<KvPlan> kv_cache(const GgufMetadata& m, uint64_t layers, uint64_t cells,
                          const GgmlType& kv) {
  if (m.sliding_window) {
    return fail("sliding-window attention (window " + std::to_string(*m.sliding_window) +
                ") keeps a smaller cache for some layers; it is not planned yet");
  }
  if (m.kv_lora_rank) return fail("compressed KV (kv_lora_rank) is not planned yet");
  if (m.ssm_state_size) return fail("recurrent state (ssm) models keep no KV cache to plan");
  if (!m.embedding_length) return fail(absence_reason(m, "embedding_length"));
  KvPlan p;
  p.cells = cells;
  p.layer_bytes.assign(layers, 0);
  for (uint64_t il = 0; il < layers; ++il) {
    if (cancelled_at(il)) return fail(std::string(kInterrupted));
    auto per_layer = [&](const std::optional<uint64_t>& scalar,
                         const std::optional<std::vector<uint64_t>>& array) {
      if (array) return il < array->size() ? std::optional<uint64_t>((*array)[il]) : std::nullopt;
      return scalar;
    };
    auto heads = per_layer(m.head_count, m.head_count_per_layer);
    auto kv_heads = per_layer(m.head_count_kv, m.head_count_kv_per_layer);
    if (!kv_heads) kv_heads = heads;
    if (!heads) return fail(absence_reason(m, "head_count"));
    if (*heads == 0) return fail("the file gives no attention head count");
    if (*kv_heads == 0) continue;
    uint64_t k_width = m.key_length.value_or(*m.embedding_length / *heads);
    uint64_t v_width = m.value_length.value_or(*m.embedding_length / *heads);
    if (k_width == 0 || v_width == 0) {
      // More heads than the width has values: no head can be that narrow.
      return fail("attention heads of no width: embedding_length " +
                  std::to_string(*m.embedding_length) + " over " + std::to_string(*heads) +
                  " heads in layer " + std::to_string(il));
    }
    uint64_t row_k = saturating_mul(k_width, *kv_heads);
    uint64_t row_v = saturating_mul(v_width, *kv_heads);
    if (row_k % kv.block_size != 0 || row_v % kv.block_size != 0) {
      return fail("KV type " + std::string(kv.name) + " needs rows of whole blocks of " +
                  std::to_string(kv.block_size) + " values; layer " + std::to_string(il) + " has " +
                  std::to_string(row_k) + " and " + std::to_string(row_v));
    }
    uint64_t per_cell = (row_k + row_v) / kv.block_size * kv.bytes_per_block;
    p.layer_bytes[il] = saturating_mul(per_cell, cells);
    p.bytes = saturating_add(p.bytes, p.layer_bytes[il]);
  }
  return p;
}

// The compute buffer llama.cpp reserves for the worst-case batch, with flash
// attention (its default where the backend has it). Fitted to what
// llama-cli -v prints as "compute buffer size" (commit eaced9a, CPU build,
// ubatch 512, llama models of width E and feed-forward width F):
//   E=256 F=512: 9,257 B/token (2 layers), 11,305 (4 and 8 layers)
//   E=256 F=1024: 17,449   E=512 F=512: 12,329   E=512 F=1024: 18,473
//   E=512 F=1536: 28,713   E=1024 F=1024: 24,617  E=1024 F=2816: 54,313
// besides the attention mask, cells x ubatch x 2 bytes (exact at contexts
// 256 to 4096 and ubatches 64 to 512). Per token the buffer is
// max(16 F + 8 E, 24 E) bytes: within 11% at every point, within 2% for
// the shapes of real models (F about 2.75 E and up).
uint64_t compute_bytes(uint64_t ubatch, uint64_t cells, uint64_t width, uint64_t ff) {
  uint64_t per_token = std::max(saturating_add(saturating_mul(16, ff), saturating_mul(8, width)),
                                saturating_mul(24, width));
  return saturating_add(saturating_mul(ubatch, per_token),
                        saturating_mul(saturating_mul(ubatch, cells), 2));
}

std::optional<uint64_t> feed_forward_width(const GgufMetadata& m) {
  if (m.expert_count && m.expert_used_count) {
    // Mixture of experts: the chosen experts' FFNs run for every token.
    if (const auto* up = find_tensor(m, "blk.0.ffn_up_exps.weight")) {
      return saturating_mul(up->dims[1], *m.expert_used_count);
    }
  }
  if (m.feed_forward_length) return m.feed_forward_length;
  if (const auto* up = find_tensor(m, "blk.0.ffn_up.weight")) return up->dims[1];
  return std::nullopt;
}

struct Fit {
  uint32_t gpu_layers = 0;
  uint64_t gpu_bytes = 0;
  uint64_t cpu_bytes = 0;
};

// llama.cpp's -ngl N puts the last N - 1 layers and the output head on the
// GPU (N = 1 is the output head alone); the token embedding stays on the CPU.
Fit split_at(uint32_t n, const WeightPlan& w, const KvPlan& kv, const ComputePlan& c,
             uint64_t width) {
  const uint64_t layers = w.layer_bytes.size();
  uint64_t first_gpu = n == 0 ? layers : layers + 1 - std::min<uint64_t>(n, layers + 1);
  Fit f;
  f.gpu_layers = n;
  uint64_t cpu =
      saturating_add(saturating_add(w.token_embedding_bytes, w.other_bytes), c.output_bytes);
  uint64_t gpu = 0;
  for (uint64_t il = 0; il < layers; ++il) {
    uint64_t layer = saturating_add(w.layer_bytes[il], kv.layer_bytes[il]);
    if (il >= first_gpu) {
      gpu = saturating_add(gpu, layer);
    } else {
      cpu = saturating_add(saturating_add(cpu, layer), w.layer_repack_bytes[il]);
    }
  }
  if (n >= 1) {
    gpu = saturating_add(saturating_add(gpu, w.output_bytes), c.bytes);
    // With layers on a GPU its compute buffer is taken to be the one
    // measured on the CPU (no GPU was at hand to measure), and the host
    // keeps a small one for the batch's inputs.
    cpu = saturating_add(cpu, saturating_mul(saturating_mul(c.ubatch, width), 8));
  } else {
    cpu = saturating_add(saturating_add(cpu, w.output_bytes), c.bytes);
  }
  f.gpu_bytes = gpu;
  f.cpu_bytes = saturating_add(cpu, kLlamaCliOverhead);
  return f;
}

// The most layers whose GPU share fits the budget. Each -ngl step adds the
// next layer from the end, so the share only grows with N: one walk up from
// the output head finds the answer, in time linear in the layers.
uint32_t best_split(const WeightPlan& w, const KvPlan& kv, const ComputePlan& c, uint64_t budget) {
  const uint64_t layers = w.layer_bytes.size();
  uint64_t gpu = saturating_add(w.output_bytes, c.bytes);
  if (gpu > budget) return 0;
  uint32_t n = 1;
  for (uint64_t il = layers; il > 0; --il) {
    gpu = saturating_add(gpu, saturating_add(w.layer_bytes[il - 1], kv.layer_bytes[il - 1]));
    if (gpu > budget) break;
    ++n;
  }
  return n;
}

// The layers the plan has: block_count, or more when a tensor names a
// later layer. Every layer holds tensors of its own, so a count beyond the
// tensors that belong to layers is no model llama.cpp could load; refusing
// it keeps the plan's work linear in what the file describes.
Expected<uint64_t> layer_count(const GgufMetadata& m) {
  uint64_t from_tensors = 0;
  uint64_t layer_tensors = 0;
  const GgufTensorInfo* highest = nullptr;
  for (const GgufTensorInfo& t : *m.tensors) {
    uint64_t il = 0;
    if (group_of(t.name, il) != Group::Layer || il >= kGgufMaxLayers) continue;
    ++layer_tensors;
    if (il + 1 > from_tensors) {
      from_tensors = il + 1;
      highest = &t;
    }
  }
  const uint64_t claimed = m.block_count.value_or(0);
  if (claimed > kGgufMaxLayers) {
    return fail("block_count " + std::to_string(claimed) + " is above " +
                std::to_string(kGgufMaxLayers));
  }
  const uint64_t layers = std::max(claimed, from_tensors);
  if (layers > layer_tensors) {
    const std::string who = claimed >= from_tensors ? "block_count " + std::to_string(claimed)
                                                    : "tensor '" + highest->name + "' (layer " +
                                                          std::to_string(from_tensors - 1) + ")";
    return fail(who + " makes " + std::to_string(layers) + " layers, but only " +
                std::to_string(layer_tensors) +
                " of the file's tensors belong to a layer; every layer holds tensors of its own");
  }
  return layers;
}

uint64_t cpu_total(const WeightPlan& w, const KvPlan& kv, const ComputePlan& c) {
  return saturating_add(
      saturating_add(saturating_add(saturating_add(w.total_bytes, w.cpu_repack_bytes), kv.bytes),
                     saturating_add(c.bytes, c.output_bytes)),
      kLlamaCliOverhead);
}

}  // namespace

Status check_plan_options(const PlanOptions& o) {
  if (o.context && (*o.context == 0 || *o.context > kPlanMaxContext)) {
    return fail("context " + std::to_string(*o.context) + " is outside 1 to " +
                std::to_string(kPlanMaxContext));
  }
  if (o.batch == 0 || o.batch > kPlanMaxBatch) {
    return fail("batch " + std::to_string(o.batch) + " is outside 1 to " +
                std::to_string(kPlanMaxBatch));
  }
  static const std::string_view kv_types[] = {"f32",  "f16",  "bf16", "q8_0",  "q4_0",
                                              "q4_1", "q5_0", "q5_1", "iq4_nl"};
  if (std::find(std::begin(kv_types), std::end(kv_types), o.kv_type) == std::end(kv_types)) {
    return fail("kv_type '" + o.kv_type +
                "' is not one of f32, f16, bf16, q8_0, q4_0, q4_1, q5_0, q5_1, iq4_nl");
  }
  if (o.vram_headroom_mb && !(*o.vram_headroom_mb >= 0.0 && std::isfinite(*o.vram_headroom_mb))) {
    return fail("vram_headroom_mb " + format_general(*o.vram_headroom_mb) +
                " is not a size of zero or more");
  }
  return {};
}

Expected<MemoryPlan> plan_gguf(const GgufMetadata& m, uint64_t file_size,
                               const std::optional<GpuInfo>& gpu, SimdLevel simd,
                               const PlanOptions& o) {
  if (auto s = check_plan_options(o); !s) return std::unexpected(s.error());
  if (!m.tensors) {
    return fail("no tensor descriptions to plan from: " +
                m.tensor_error.value_or("the file has none"));
  }
  MemoryPlan p;
  p.format = ModelFormat::Gguf;
  p.architecture = m.architecture;
  if (auto q = file_quantization(m)) p.file_type = std::string(*q);
  p.parameter_count = m.parameter_count ? m.parameter_count : tensor_parameter_count(m);
  p.kv_type = o.kv_type;
  p.trained_context = m.context_length;
  p.embedding_length = m.embedding_length;
  p.head_count = m.head_count_per_layer && !m.head_count_per_layer->empty()
                     ? std::optional<uint64_t>(m.head_count_per_layer->front())
                     : m.head_count;
  p.head_count_kv = m.head_count_kv_per_layer && !m.head_count_kv_per_layer->empty()
                        ? std::optional<uint64_t>(m.head_count_kv_per_layer->front())
                        : m.head_count_kv;
  if (!p.head_count_kv) p.head_count_kv = p.head_count;

  auto layers = layer_count(m);
  if (!layers) return std::unexpected(layers.error());
  for (const GgufRefusal& r : m.refused) p.warnings.push_back(r.message);

  std::vector<uint32_t> own(m.tensors->size());
  for (size_t i = 0; i < own.size(); ++i) own[i] = (*m.tensors)[i].type;
  auto weights = weigh(m, own, *layers, simd);
  if (!weights) return std::unexpected(weights.error());
  p.weights = std::move(*weights);

  uint64_t context = 0;
  if (o.context) {
    context = *o.context;
  } else {
    uint64_t trained = m.context_length.value_or(kPlanDefaultContextCap);
    context = std::min(std::max<uint64_t>(trained, 1), kPlanDefaultContextCap);
    p.context_capped = trained > kPlanDefaultContextCap;
  }
  p.context = context;
  uint64_t cells = round_up(context, kContextPad);
  p.batch = std::min(o.batch, cells);

  std::string kv_name = o.kv_type;
  for (char& ch : kv_name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const GgmlType* kv_type = ggml_type_by_name(kv_name);
  auto kv = kv_cache(m, *layers, cells, *kv_type);
  if (!kv) {
    p.absent["kv"] = kv.error().full_message();
  } else {
    p.kv = std::move(*kv);
  }
  auto ff = feed_forward_width(m);
  if (!m.embedding_length) {
    p.absent["compute"] = absence_reason(m, "embedding_length");
  } else if (!ff) {
    p.absent["compute"] = absence_reason(m, "feed_forward_length");
  } else {
    ComputePlan c;
    c.ubatch = p.batch;
    c.bytes = compute_bytes(c.ubatch, cells, *m.embedding_length, *ff);
    uint64_t vocab = 0;
    if (const auto* embd = find_tensor(m, "token_embd.weight")) vocab = embd->dims[1];
    if (vocab == 0) vocab = m.vocab_size.value_or(0);
    c.output_bytes = saturating_mul(vocab, 4);
    c.width = *m.embedding_length;
    c.feed_forward = *ff;
    p.compute = c;
  }
  if (p.kv && p.compute) {
    p.runtime_overhead_bytes = kLlamaCliOverhead;
    p.cpu_total_bytes = cpu_total(p.weights, *p.kv, *p.compute);
  } else {
    p.absent["cpu_total"] = "needs the KV cache and compute buffers";
  }

  uint64_t width = m.embedding_length.value_or(0);
  uint64_t budget = 0;
  if (gpu) {
    if (!p.kv || !p.compute) {
      p.absent["offload"] = "needs the KV cache and compute buffers";
    } else {
      OffloadPlan off;
      off.gpu = gpu->name;
      off.vram_bytes = saturating_mul(gpu->vram_mb, kMiB);
      double headroom_mb = o.vram_headroom_mb.value_or(kLlamaFitTargetMb);
      off.headroom_bytes = static_cast<uint64_t>(std::llround(headroom_mb * kMiB));
      off.headroom_source =
          o.vram_headroom_mb ? "requested" : "llama.cpp's --fit-target default, 1024 MiB";
      budget = off.vram_bytes > off.headroom_bytes ? off.vram_bytes - off.headroom_bytes : 0;
      off.max_gpu_layers = static_cast<uint32_t>(*layers + 1);
      Fit f = split_at(best_split(p.weights, *p.kv, *p.compute, budget), p.weights, *p.kv,
                       *p.compute, width);
      off.gpu_layers = f.gpu_layers;
      off.gpu_bytes = f.gpu_bytes;
      off.cpu_bytes = f.cpu_bytes;
      // Everything on the GPU: the weights but the token embedding, then
      // per cell the KV cache and a mask column of the batch.
      Fit all = split_at(off.max_gpu_layers, p.weights, *p.kv, *p.compute, width);
      uint64_t fixed =
          all.gpu_bytes - p.kv->bytes - saturating_mul(saturating_mul(p.batch, cells), 2);
      uint64_t per_cell = p.kv->bytes / cells + p.batch * 2;
      if (fixed < budget && per_cell > 0) {
        uint64_t fit = (budget - fixed) / per_cell / kContextPad * kContextPad;
        if (m.context_length) fit = std::min(fit, *m.context_length);
        if (fit > 0) off.max_context_all_on_gpu = fit;
      }
      if (!off.max_context_all_on_gpu) {
        p.absent["max_context_all_on_gpu"] = "the weights alone do not fit the GPU";
      }
      p.offload = off;
    }
  } else {
    p.absent["offload"] = "no GPU";
  }

  // The same plan for each quantization llama-quantize could make without
  // raising precision.
  auto source_rank = p.file_type ? precision_rank(*p.file_type) : std::nullopt;
  if (!source_rank) {
    p.absent["quantizations"] = "the file's own type is unknown or not ranked";
  }
  // A refused alignment leaves the planned files' layout unknown.
  const bool aligned = refusal_of(m, "alignment") == nullptr;
  if (source_rank && !aligned) p.absent["quantizations"] = absence_reason(m, "alignment");
  const uint64_t align = m.alignment.value_or(32);
  for (std::string_view target : kPlannedQuantizations) {
    if (!source_rank || !aligned || !p.kv || !p.compute) break;
    bool is_source = p.file_type == target;
    if (!is_source && *precision_rank(target) >= *source_rank) continue;
    QuantizationPlan q;
    q.name = std::string(target);
    q.is_source = is_source;
    WeightPlan w = p.weights;
    if (is_source) {
      q.file_bytes = file_size;
    } else {
      auto types = quantized_types(m, target);
      auto planned = weigh(m, *types, *layers, simd);
      if (!planned) continue;
      w = std::move(*planned);
      uint64_t data = 0;
      for (size_t i = 0; i < types->size(); ++i) {
        const GgufTensorInfo& t = (*m.tensors)[i];
        data = saturating_add(
            data, round_up(*ggml_tensor_bytes((*types)[i], t.dims[0], t.elements()), align));
      }
      // llama-quantize adds general.quantization_version (a u32 under a
      // 28-byte key) when it quantizes, which moves the data section.
      uint64_t header = m.tensor_infos_end.value_or(0);
      if (target != "F16" && !m.quantization_version) header += 8 + 28 + 4 + 4;
      q.file_bytes = saturating_add(round_up(header, align), data);
    }
    q.weight_bytes = w.total_bytes;
    q.weights = w;
    q.cpu_total_bytes = cpu_total(w, *p.kv, *p.compute);
    if (p.offload) q.gpu_layers = best_split(w, *p.kv, *p.compute, budget);
    p.quantizations.push_back(std::move(q));
  }
  return p;
}

Expected<PlacedMemory> placed_memory(const GgufMetadata& m, std::string_view file_type,
                                     uint32_t gpu_layers, SimdLevel simd, const PlanOptions& o) {
  auto plan = plan_gguf(m, 0, std::nullopt, simd, o);
  if (!plan) return std::unexpected(plan.error());
  for (const char* figure : {"kv", "compute"}) {
    if (auto why = plan->absent.find(figure); why != plan->absent.end())
      return fail("no " + std::string(figure) + " figure to place: " + why->second);
  }
  WeightPlan w = plan->weights;
  if (plan->file_type != file_type) {
    auto types = quantized_types(m, file_type);
    if (!types) return fail("no plan for " + std::string(file_type) + " weights");
    auto planned = weigh(m, *types, w.layer_bytes.size(), simd);
    if (!planned) return std::unexpected(planned.error());
    w = std::move(*planned);
  }
  const uint32_t top = static_cast<uint32_t>(w.layer_bytes.size() + 1);
  Fit f = split_at(std::min(gpu_layers, top), w, *plan->kv, *plan->compute,
                   m.embedding_length.value_or(0));
  return PlacedMemory{f.cpu_bytes, f.gpu_bytes};
}

MemoryPlan plan_onnx(const OnnxWeights& w, const PlanOptions& o) {
  MemoryPlan p;
  p.format = ModelFormat::Onnx;
  p.kv_type = o.kv_type;
  p.batch = o.batch;
  p.weights.total_bytes = w.bytes;
  const char* why = "ONNX files do not describe the attention layout or the runtime's buffers";
  for (const char* figure : {"kv", "compute", "cpu_total", "offload", "quantizations"}) {
    p.absent[figure] = why;
  }
  if (w.unsized != 0) {
    p.absent["weights"] =
        std::to_string(w.unsized) + " initializers have no fixed element size and are not counted";
  }
  return p;
}

Expected<MemoryPlan> plan_model(const std::string& path, const std::optional<std::string>& gpu_name,
                                const PlanOptions& o) {
  if (auto s = check_plan_options(o); !s) return std::unexpected(s.error());
  std::string ext = model_file_extension(path);
  if (ext == "onnx") {
    auto w = read_onnx_weights(path);
    if (!w) return std::unexpected(w.error());
    MemoryPlan p = plan_onnx(*w, o);
    p.model_path = path;
    return p;
  }
  if (ext != "gguf") {
    return fail("unrecognised model file extension '." + ext + "'; expected '.gguf' or '.onnx'");
  }
  auto m = read_gguf(path);
  if (!m) return std::unexpected(m.error());
  auto file = ModelFile::open(path);
  uint64_t size = file ? file->size() : 0;
  std::optional<GpuInfo> gpu;
  if (gpu_name) {
    auto named = gpu_profile_for_name(*gpu_name);
    if (!named) return std::unexpected(named.error());
    gpu = *named;
  } else {
    gpu = detect_gpu();
  }
  SimdLevel simd = detect_cpu().simd_level;
  auto p = plan_gguf(*m, size, gpu, simd, o);
  if (!p) return fail_with(p.error(), "plan " + path);
  p->model_path = path;
  return p;
}

}  // namespace bc
