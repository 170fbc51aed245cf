#pragma once
// The format-independent description of a model file that the rest of the
// system plans with, and how it is derived from what each reader returns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "model/gguf_reader.hpp"
#include "model/onnx_reader.hpp"

namespace bc {

// Field order is the key order of the dictionary Python receives (the first
// twelve fields).
struct ModelIr {
  ModelFormat format = ModelFormat::Gguf;
  std::optional<uint64_t> param_count;
  std::optional<std::string> architecture;
  std::optional<uint32_t> context_length;
  std::optional<uint32_t> layer_count;
  std::optional<uint32_t> hidden_size;
  std::optional<uint32_t> attention_head_count;
  std::optional<uint32_t> attention_head_count_kv;
  std::optional<uint64_t> feed_forward_length;
  std::optional<double> kv_cache_size_mb;
  std::optional<double> memory_footprint_mb;
  std::optional<double> flops_per_token;

  // Beyond the dictionary analyze_model returns (GGUF only):
  // the file's own quantization, llama.cpp's file type name ("F16", "Q8_0",
  // "Q4_K_M", ...; see file_quantization), and the exact bytes of its tensor
  // data from the tensor descriptions (absent if a type is unknown).
  std::optional<std::string> file_type;
  std::optional<uint64_t> weight_bytes;
  // One line per header value the reader refused (its field is absent), for
  // the caller to show as a warning.
  std::vector<std::string> warnings;
  bool operator==(const ModelIr&) const = default;
};

// The derivations, as pure functions of what the readers return.
ModelIr model_ir_from_gguf(const GgufMetadata& m);
ModelIr model_ir_from_onnx(const OnnxGraphSummary& s);

}  // namespace bc
