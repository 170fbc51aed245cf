/*
 * Predicts, tensor by tensor, the ggml type llama-quantize writes for one planned target.
 * quantized_types first counts the value-projection and FFN-down tensors and looks for a separate
 * output matrix. It then walks the tensors in the same order: tensors that are not quantizable
 * keep their type, and the rest start at the target's base type. Name rules adjust that type, and
 * fallback_for_row replaces any type whose block does not divide the row. The result lines up
 * index by index with m.tensors.
 */
#include "plan/quantize_rules.hpp"

#include <string>

#include "model/ggml_types.hpp"

namespace bc {
namespace {

constexpr uint32_t kF16 = 1, kQ4_0 = 2, kQ5_0 = 6, kQ5_1 = 7, kQ8_0 = 8, kQ4_K = 12, kQ5_K = 13,
                   kQ6_K = 14;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// llama-quantize leaves vectors, norms and a few special matrices as they are.
bool quantizable(const GgufTensorInfo& t) {
  // Tensors with fewer than two dimensions, names not ending in "weight", or names containing any
  // listed part keep their stored type.
  std::string_view n = t.name;
  if (t.n_dims < 2 || !n.ends_with("weight")) return false;
  for (std::string_view keep : {"_norm.weight", "ffn_gate_inp.weight", "pos_embd", "token_types",
                                "ssm_conv1d", "ssm_x", "ssm_dt", "time_mix_", "altup", "laurel"}) {
    if (contains(n, keep)) return false;
  }
  return true;
}

// llama-quantize's choice of extra bits for some layers of K-quant mixes.
bool use_more_bits(int i, int n) { return i < n / 8 || i >= 7 * n / 8 || (i - n / 8) % 3 == 2; }

// A type stays only if its block size divides the row length, or if ggml_type does not know it.
// Otherwise Q4_K, Q5_K and Q6_K step to Q5_0, Q5_1 and Q8_0; every other type goes straight to
// F16. For example, a row of 4544 is not a multiple of 256 but is a multiple of 32, so Q4_K
// becomes Q5_0.
uint32_t fallback_for_row(uint32_t type, uint64_t row) {
  const GgmlType* t = ggml_type(type);
  if (t == nullptr || row % t->block_size == 0) return type;
  uint32_t next = type;
  switch (type) {
    case kQ4_K:
      next = kQ5_0;
      break;
    case kQ5_K:
      next = kQ5_1;
      break;
    case kQ6_K:
      next = kQ8_0;
      break;
    default:
      return kF16;
  }
  return row % ggml_type(next)->block_size == 0 ? next : kF16;
}

}  // namespace

// Returns nothing when the header listed no tensors or when the target is not one of the four
// planned names.
std::optional<std::vector<uint32_t>> quantized_types(const GgufMetadata& m,
                                                     std::string_view target) {
  if (!m.tensors) return std::nullopt;
  uint32_t base = 0;
  if (target == "F16") {
    base = kF16;
  } else if (target == "Q8_0") {
    base = kQ8_0;
  } else if (target == "Q4_K_M") {
    base = kQ4_K;
  } else if (target == "Q4_0") {
    base = kQ4_0;
  } else {
    return std::nullopt;
  }
  const bool k_mix = target == "Q4_K_M";
  const bool eight_experts = m.expert_count == 8;
  bool has_output = false;
  int n_wv = 0, n_down = 0;
  // The first pass supplies the totals that use_more_bits needs to place each tensor among its
  // kind; the second pass must visit tensors in the same order for the running indices to match.
  for (const GgufTensorInfo& t : *m.tensors) {
    if (t.name == "output.weight") has_output = true;
    if (contains(t.name, "attn_v.weight") || contains(t.name, "attn_qkv.weight") ||
        contains(t.name, "attn_kv_b.weight")) {
      ++n_wv;
    }
    if (contains(t.name, "ffn_down")) ++n_down;
  }
  int i_wv = 0, i_down = 0;
  std::vector<uint32_t> out;
  out.reserve(m.tensors->size());
  for (const GgufTensorInfo& t : *m.tensors) {
    if (!quantizable(t)) {
      out.push_back(t.type);
      continue;
    }
    uint32_t type = base;
    const std::string_view n = t.name;
    // Only quantized targets get the per-tensor rules (F16 is not quantized).
    if (base != kF16) {
      // When there is no output.weight, the token embedding is the matrix treated as the output.
      // With rows of 4096 a Q4_0 target gives Q6_K here, while rows of 4000 give Q8_0.
      if (n == "output.weight" || (!has_output && n == "token_embd.weight")) {
        if (t.dims[0] % 256 != 0) {
          type = kQ8_0;
        } else if (type != kQ8_0) {
          type = kQ6_K;
        }
      } else if (contains(n, "attn_v.weight")) {
        // With n_wv of 32, indices 0 to 3, 28 to 31, and 6, 9, 12 up to 27 get Q6_K under Q4_K_M.
        if (k_mix && use_more_bits(i_wv, n_wv)) type = kQ6_K;
        // Comes after the mix rule, so eight experts force Q8_0 even on a layer chosen for Q6_K.
        if (eight_experts) type = kQ8_0;
        ++i_wv;
      } else if (contains(n, "attn_k.weight")) {
        if (eight_experts) type = kQ8_0;
      } else if (contains(n, "ffn_down")) {
        if (k_mix && use_more_bits(i_down, n_down)) type = kQ6_K;
        ++i_down;
      } else if (contains(n, "attn_output.weight")) {
        if (k_mix && eight_experts) type = kQ5_K;
      } else if (contains(n, "attn_qkv.weight")) {
        if (k_mix) type = kQ5_K;
      }
      // Runs after the name rules, so a Q6_K they chose can still end up as Q8_0 or F16 on an odd
      // row length.
      type = fallback_for_row(type, t.dims[0]);
    }
    out.push_back(type);
  }
  return out;
}

}  // namespace bc
