#pragma once
// The shell every ONNX reader shares: a whole ModelProto validated and fed
// to the reader's own visitor, from memory or from a file, with the same
// error contexts whatever the reader gathers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "model/protobuf_decoder.hpp"

namespace bc {

// `model_context` is the visitor's context for the outermost message.
[[nodiscard]] Status decode_onnx(std::span<const uint8_t> bytes, proto::Visitor& visitor,
                                 int model_context);
// Only regular files are read, front to back through a bounded buffer; every
// error names the file.
[[nodiscard]] Status decode_onnx(const std::string& path, proto::Visitor& visitor,
                                 int model_context);

// One initializer's element count from its dims. ONNX keeps dims as signed
// 64-bit numbers, so a negative dim or a count past 2^63 - 1 describes no
// tensor a runtime could load: the initializer is refused, never counted
// as a wrapped or saturated figure.
class InitializerShape {
 public:
  void add_dim(uint64_t value);
  // `index` counts the main graph's initializers from 0, for the message.
  [[nodiscard]] Expected<uint64_t> elements(uint64_t index) const;

 private:
  uint64_t product_ = 1;  // saturating
  bool zero_ = false;
  std::optional<int64_t> negative_;
};

inline constexpr uint64_t kOnnxMaxElements = uint64_t{INT64_MAX};

// What a fresh V (a visitor whose context for the model is V::kModel)
// gathers into its member `result` from `input`, bytes or a path.
template <class Input, class V, class R>
[[nodiscard]] Expected<R> read_onnx_with(const Input& input, R V::*result) {
  V visitor;
  if (auto s = decode_onnx(input, visitor, V::kModel); !s) return std::unexpected(s.error());
  return visitor.*result;
}

}  // namespace bc
