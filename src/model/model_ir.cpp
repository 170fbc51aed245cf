#include "model/model_ir.hpp"

#include "model/ggml_types.hpp"

namespace bc {
namespace {

constexpr double kBytesPerMb = 0x1p-20;  // MB here is 1,048,576 bytes

std::optional<uint32_t> low32(const std::optional<uint64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// Both formats size the weights at 16 bits and count two operations per
// parameter per token.
void derive_from_param_count(ModelIr& ir) {
  if (!ir.param_count) return;
  double p = static_cast<double>(*ir.param_count);
  ir.memory_footprint_mb = (p * 2.0) * kBytesPerMb;
  ir.flops_per_token = p * 2.0;
}

// Keys and values for every layer, K heads of width E / H per position, C
// positions, 2 bytes per element. The order of operations is fixed so the
// figure is reproducible to the last bit.
std::optional<double> kv_cache_mb(const GgufMetadata& m) {
  if (!m.block_count || !m.embedding_length || !m.head_count || !m.context_length) {
    return std::nullopt;
  }
  if (*m.head_count == 0) return std::nullopt;
  double l = static_cast<double>(*m.block_count);
  double k = static_cast<double>(m.head_count_kv.value_or(*m.head_count));
  double e = static_cast<double>(*m.embedding_length);
  double h = static_cast<double>(*m.head_count);
  double c = static_cast<double>(*m.context_length);
  return (((((l + l) * k) * (e / h)) * c) * 2.0) * kBytesPerMb;
}

std::optional<uint64_t> tensor_data_bytes(const GgufMetadata& m) {
  if (!m.tensors || m.tensors->empty()) return std::nullopt;
  uint64_t total = 0;
  for (const GgufTensorInfo& t : *m.tensors) {
    auto bytes = ggml_tensor_bytes(t.type, t.dims[0], t.elements());
    if (!bytes || __builtin_add_overflow(total, *bytes, &total)) return std::nullopt;
  }
  return total;
}

}  // namespace

ModelIr model_ir_from_gguf(const GgufMetadata& m) {
  ModelIr ir;
  ir.format = ModelFormat::Gguf;
  if (m.parameter_count) {
    ir.param_count = m.parameter_count;
  } else if (auto counted = tensor_parameter_count(m)) {
    // What llama.cpp reports: every element of every tensor in the file.
    ir.param_count = counted;
  } else if (m.block_count && m.embedding_length) {
    // Without tensor descriptions: 12 x L x E^2, the attention (4 E^2) and
    // feed-forward (8 E^2) weights of a classic transformer block; past 64
    // bits it is no estimate at all.
    uint64_t p = 0;
    if (!__builtin_mul_overflow(uint64_t{12}, *m.block_count, &p) &&
        !__builtin_mul_overflow(p, *m.embedding_length, &p) &&
        !__builtin_mul_overflow(p, *m.embedding_length, &p)) {
      ir.param_count = p;
    }
  }
  ir.architecture = m.architecture;
  ir.context_length = low32(m.context_length);
  ir.layer_count = low32(m.block_count);
  ir.hidden_size = low32(m.embedding_length);
  ir.attention_head_count = low32(m.head_count);
  ir.attention_head_count_kv = low32(m.head_count_kv);
  ir.feed_forward_length = m.feed_forward_length;
  ir.kv_cache_size_mb = kv_cache_mb(m);
  derive_from_param_count(ir);
  if (auto q = file_quantization(m)) ir.file_type = std::string(*q);
  ir.weight_bytes = tensor_data_bytes(m);
  for (const GgufRefusal& r : m.refused) ir.warnings.push_back(r.message);
  return ir;
}

ModelIr model_ir_from_onnx(const OnnxGraphSummary& s) {
  ModelIr ir;
  ir.format = ModelFormat::Onnx;
  if (s.has_graph && s.parameter_total != 0) ir.param_count = s.parameter_total;
  if (s.has_graph && s.graph_node_count != 0) {
    ir.layer_count = static_cast<uint32_t>(s.graph_node_count);
  }
  derive_from_param_count(ir);
  return ir;
}

}  // namespace bc
