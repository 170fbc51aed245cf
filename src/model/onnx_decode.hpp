#pragma once
// The shell every ONNX reader shares: a whole ModelProto validated and fed
// to the reader's own visitor, from memory or from a file, with the same
// error contexts whatever the reader gathers.

#include <cstdint>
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

// What a fresh V (a visitor whose context for the model is V::kModel)
// gathers into its member `result` from `input`, bytes or a path.
template <class Input, class V, class R>
[[nodiscard]] Expected<R> read_onnx_with(const Input& input, R V::*result) {
  V visitor;
  if (auto s = decode_onnx(input, visitor, V::kModel); !s) return std::unexpected(s.error());
  return visitor.*result;
}

}  // namespace bc
