/*
 * Maps the closed enumerations to their canonical names and back, and maps quantization strategies
 * to the quantize tool's type names and to a precision rank. Each switch names every enumerator.
 * The return after a switch is reached only by a value outside those enumerators and gives a fixed
 * fallback name. The reverse lookups scan the kAll arrays, so they find only the enumerators those
 * arrays list.
 */
#include "core/records.hpp"

#include <utility>

#include "core/text.hpp"

namespace bc {

std::string_view name(SimdLevel v) {
  switch (v) {
    case SimdLevel::None:
      return "None";
    case SimdLevel::AVX:
      return "AVX";
    case SimdLevel::AVX2:
      return "AVX2";
    case SimdLevel::AVX512:
      return "AVX512";
  }
  return "None";
}

std::string_view name(GpuVendor v) {
  switch (v) {
    case GpuVendor::Nvidia:
      return "Nvidia";
    case GpuVendor::Amd:
      return "Amd";
    case GpuVendor::Apple:
      return "Apple";
    case GpuVendor::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string_view name(RuntimeKind v) {
  switch (v) {
    case RuntimeKind::LlamaCpp:
      return "LlamaCpp";
    case RuntimeKind::OnnxRuntime:
      return "OnnxRuntime";
    case RuntimeKind::TensorRT:
      return "TensorRT";
    case RuntimeKind::Ollama:
      return "Ollama";
    case RuntimeKind::Vllm:
      return "Vllm";
  }
  return "LlamaCpp";
}

std::string_view name(QuantizationStrategy v) {
  switch (v) {
    case QuantizationStrategy::F16:
      return "F16";
    case QuantizationStrategy::Q8_0:
      return "Q8_0";
    case QuantizationStrategy::Q4_K_M:
      return "Q4_K_M";
    case QuantizationStrategy::Q4_0:
      return "Q4_0";
    case QuantizationStrategy::Int8:
      return "Int8";
    case QuantizationStrategy::Int4:
      return "Int4";
  }
  return "F16";
}

// Any value that is not Gguf, even one outside the enumeration, names as "onnx".
std::string_view name(ModelFormat v) { return v == ModelFormat::Gguf ? "gguf" : "onnx"; }

std::string_view upper_name(ModelFormat v) { return v == ModelFormat::Gguf ? "GGUF" : "ONNX"; }

std::string_view llama_quantize_type(QuantizationStrategy q) {
  switch (q) {
    case QuantizationStrategy::F16:
      return "f16";
    case QuantizationStrategy::Q8_0:
      return "q8_0";
    case QuantizationStrategy::Q4_K_M:
      return "q4_k_m";
    case QuantizationStrategy::Q4_0:
      return "q4_0";
    case QuantizationStrategy::Int8:
      // Int8 and Int4 reuse the type names of Q8_0 and Q4_0, so two strategies map to each of
      // those names.
      return "q8_0";
    case QuantizationStrategy::Int4:
      return "q4_0";
  }
  return "f16";
}

std::optional<int> precision_rank(std::string_view llama_type) {
  // Strictly ordered within a family (Q5_K_M above Q5_1 above Q5_K_S), so
  // that every planned quantization is either narrower or not.
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {"f32", 100},   {"f16", 90},    {"bf16", 90},   {"q8_0", 80},   {"q6_k", 70},
      {"q5_k_m", 62}, {"q5_1", 61},   {"q5_k_s", 60}, {"q5_0", 59},   {"q4_k_m", 50},
      {"q4_1", 49},   {"q4_k_s", 48}, {"q4_0", 45},   {"iq4_xs", 44}, {"iq4_nl", 44},
      {"q3_k_l", 40}, {"q3_k_m", 38}, {"q3_k_s", 36}, {"q2_k", 30},   {"q2_k_s", 29},
  };
  // The input is lower-cased before a linear scan, so "Q4_K_M" matches "q4_k_m"; a name not in the
  // table gives nothing.
  const std::string lower = to_lower_ascii(llama_type);
  for (const auto& [type, rank] : kRanks)
    if (type == lower) return rank;
  return std::nullopt;
}

std::optional<RuntimeKind> runtime_kind_from_name(std::string_view s) {
  for (RuntimeKind k : kAllRuntimeKinds)
    if (name(k) == s) return k;
  return std::nullopt;
}

std::optional<QuantizationStrategy> quantization_from_name(std::string_view s) {
  for (QuantizationStrategy q : kAllQuantizations)
    if (name(q) == s) return q;
  return std::nullopt;
}

}  // namespace bc
