/*
 * Adds up the storage an ONNX model's initializers need. While the decoder walks each initializer
 * of the main graph, WeightsVisitor collects its dims, data type and data location. On leaving the
 * initializer it turns elements times bits per element into bytes. read_onnx_with builds a fresh
 * visitor for each read, so no totals carry over from one read to the next.
 */
#include "model/onnx_weights.hpp"

#include "core/saturating.hpp"
#include "model/onnx_decode.hpp"
#include "model/onnx_schema.hpp"

namespace bc {

uint32_t onnx_element_bits(uint64_t data_type) {
  switch (data_type) {
    case 1:   // FLOAT
    case 6:   // INT32
    case 12:  // UINT32
      return 32;
    case 2:   // UINT8
    case 3:   // INT8
    case 9:   // BOOL
    case 17:  // FLOAT8E4M3FN
    case 18:  // FLOAT8E4M3FNUZ
    case 19:  // FLOAT8E5M2
    case 20:  // FLOAT8E5M2FNUZ
    case 24:  // FLOAT8E8M0
      return 8;
    case 4:   // UINT16
    case 5:   // INT16
    case 10:  // FLOAT16
    case 16:  // BFLOAT16
      return 16;
    case 7:   // INT64
    case 11:  // DOUBLE
    case 13:  // UINT64
    case 14:  // COMPLEX64
      return 64;
    case 15:  // COMPLEX128
      return 128;
    case 21:  // UINT4
    case 22:  // INT4
    case 23:  // FLOAT4E2M1
      return 4;
    default:  // UNDEFINED, STRING and types this table does not know
      return 0;
  }
}

namespace {

class WeightsVisitor : public proto::Visitor {
 public:
  enum Context { kOther = 0, kModel, kMainGraph, kInitializer };

  // Only initializers directly under the model's graph are tracked; every other message, subgraphs
  // included, gets context 0, which the decoder never reports to the visitor.
  int enter_message(int context, const proto::Field& field) override {
    if (context == kModel && field.number == onnx_schema::kModelGraph) return kMainGraph;
    if (context == kMainGraph && field.number == onnx_schema::kGraphInitializer) {
      // The state is reset on entry because these fields may be missing: a missing data_type stays
      // 0 and counts as unsized, and a missing data_location means not external.
      shape_ = {};
      data_type_ = 0;
      external_ = false;
      return kInitializer;
    }
    return kOther;
  }

  Status leave_message(int context) override {
    if (context != kInitializer) return {};
    // The index counts initializers from 0 in the order they appear, for the refusal message; a
    // refused shape fails the whole read.
    auto elements = shape_.elements(weights.initializers++);
    if (!elements) return std::unexpected(elements.error());
    uint32_t bits = onnx_element_bits(data_type_);
    if (bits == 0) {
      ++weights.unsized;
      return {};
    }
    // Sub-byte types are packed, two or more to a byte, rounded up.
    uint64_t total_bits = saturating_mul(*elements, bits);
    // A saturated bit count stays saturated instead of wrapping in the +7. Three INT4 elements are
    // 12 bits, and (12 + 7) / 8 gives 2 bytes.
    uint64_t bytes = total_bits == UINT64_MAX ? UINT64_MAX : (total_bits + 7) / 8;
    weights.bytes = saturating_add(weights.bytes, bytes);
    if (external_) weights.external_bytes = saturating_add(weights.external_bytes, bytes);
    return {};
  }

  void integer(int context, const proto::Field& field, uint64_t value) override {
    if (context != kInitializer) return;
    if (field.number == onnx_schema::kTensorDims) shape_.add_dim(value);
    if (field.number == onnx_schema::kTensorDataType) data_type_ = value;
    // Location 1 marks data kept in an external file; those bytes count toward bytes and also
    // toward external_bytes.
    if (field.number == onnx_schema::kTensorDataLocation) external_ = value == 1;
  }

  OnnxWeights weights;

 private:
  InitializerShape shape_;
  uint64_t data_type_ = 0;
  bool external_ = false;
};

}  // namespace

Expected<OnnxWeights> read_onnx_weights_bytes(std::span<const uint8_t> bytes) {
  return read_onnx_with(bytes, &WeightsVisitor::weights);
}

Expected<OnnxWeights> read_onnx_weights(const std::string& path) {
  return read_onnx_with(path, &WeightsVisitor::weights);
}

}  // namespace bc
