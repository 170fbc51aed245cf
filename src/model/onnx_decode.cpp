#include "model/onnx_decode.hpp"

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
