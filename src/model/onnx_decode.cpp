/*
 * Runs the schema-driven protobuf decoder over a ModelProto, held in memory or read from a file,
 * with the same error context either way, and turns an initializer's dims into an element count.
 * The file form opens a ModelFile and wraps it in a ByteSource, so a failed read reaches the
 * caller through io_error rather than as the truncation the decoder then sees.
 */
#include "model/onnx_decode.hpp"

#include "core/saturating.hpp"
#include "model/model_file.hpp"
#include "model/onnx_schema.hpp"

namespace bc {
namespace {

Status decode_model(proto::ByteSource& source, proto::Visitor& visitor, int model_context) {
  if (auto s = proto::decode(source, onnx_schema::kModelProto, visitor, model_context); !s) {
    // A read that failed midway shows as a truncation; its cause is the news.
    if (source.io_error()) return std::unexpected(*source.io_error());
    return fail_with(s.error(), "decode ONNX protobuf");
  }
  return {};
}

}  // namespace

void InitializerShape::add_dim(uint64_t value) {
  // Dims arrive as raw varints, so a value with the top bit set is a negative int64; only the
  // first one is kept for the message.
  if (static_cast<int64_t>(value) < 0) {
    if (!negative_) negative_ = static_cast<int64_t>(value);
    return;
  }
  zero_ = zero_ || value == 0;
  product_ = saturating_mul(product_, value);
}

Expected<uint64_t> InitializerShape::elements(uint64_t index) const {
  const std::string which = "initializer " + std::to_string(index) + " of the main graph";
  if (negative_) {
    return fail(which + " has a negative dimension (" + std::to_string(*negative_) + ")");
  }
  // A zero dim gives 0 even when the saturated product of the other dims has overflowed.
  if (zero_) return 0;
  if (product_ > kOnnxMaxElements) return fail(which + " holds more than 2^63 - 1 elements");
  return product_;
}

Status decode_onnx(std::span<const uint8_t> bytes, proto::Visitor& visitor, int model_context) {
  proto::ByteSource source(bytes);
  return decode_model(source, visitor, model_context);
}

Status decode_onnx(const std::string& path, proto::Visitor& visitor, int model_context) {
  auto file = ModelFile::open(path);
  if (!file) return fail_with(file.error(), "read ONNX file: " + path);
  proto::ByteSource source(*file);
  if (auto s = decode_model(source, visitor, model_context); !s)
    return fail_with(s.error(), "read ONNX file: " + path);
  return {};
}

}  // namespace bc
