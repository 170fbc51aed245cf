#include "model/onnx_reader.hpp"

#include "model/onnx_decode.hpp"
#include "model/onnx_schema.hpp"

namespace bc {
namespace {

// Collects the main graph's node count and initializer sizes. Subgraphs
// inside attributes get context 0 and so are never seen here.
class SummaryVisitor : public proto::Visitor {
 public:
  enum Context { kOther = 0, kModel, kMainGraph, kMainInitializer };

  int enter_message(int context, const proto::Field& field) override {
    if (context == kModel && field.number == onnx_schema::kModelGraph) {
      // A repeated `graph` field merges into one graph, as the stock parser does.
      summary.has_graph = true;
      return kMainGraph;
    }
    if (context == kMainGraph && field.number == onnx_schema::kGraphNode) {
      ++summary.graph_node_count;
      return kOther;
    }
    if (context == kMainGraph && field.number == onnx_schema::kGraphInitializer) {
      shape_ = {};
      return kMainInitializer;
    }
    return kOther;
  }

  Status leave_message(int context) override {
    if (context != kMainInitializer) return {};
    auto elements = shape_.elements(initializers_++);
    if (!elements) return std::unexpected(elements.error());
    summary.parameter_total += *elements;
    // Each count is below 2^63, so the sum cannot wrap before this check.
    if (summary.parameter_total > kOnnxMaxElements) {
      return fail("the main graph's initializers hold more than 2^63 - 1 elements");
    }
    return {};
  }

  void integer(int context, const proto::Field& field, uint64_t value) override {
    if (context == kMainInitializer && field.number == onnx_schema::kTensorDims) {
      shape_.add_dim(value);
    }
  }

  OnnxGraphSummary summary;

 private:
  InitializerShape shape_;
  uint64_t initializers_ = 0;
};

}  // namespace

Expected<OnnxGraphSummary> read_onnx_bytes(std::span<const uint8_t> bytes) {
  return read_onnx_with(bytes, &SummaryVisitor::summary);
}

Expected<OnnxGraphSummary> read_onnx(const std::string& path) {
  return read_onnx_with(path, &SummaryVisitor::summary);
}

}  // namespace bc
