#pragma once
// The bytes an ONNX model's weights take, from its initializers' element
// types and shapes. Weights kept in external data files count by reference:
// those files are never opened.

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace bc {

struct OnnxWeights {
  uint64_t initializers = 0;
  uint64_t bytes = 0;           // saturating
  uint64_t external_bytes = 0;  // the part stored in external data files
  // Initializers whose element type has no fixed size (strings, undefined).
  uint64_t unsized = 0;
  bool operator==(const OnnxWeights&) const = default;
};

// Bits per element of an ONNX TensorProto.DataType; 0 for types without a
// fixed size.
uint32_t onnx_element_bits(uint64_t data_type);

[[nodiscard]] Expected<OnnxWeights> read_onnx_weights(const std::string& path);
[[nodiscard]] Expected<OnnxWeights> read_onnx_weights_bytes(std::span<const uint8_t> bytes);

}  // namespace bc
