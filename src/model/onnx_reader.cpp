#include "model/onnx_reader.hpp"

#include "core/saturating.hpp"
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
      product_ = 1;
      return kMainInitializer;
    }
    return kOther;
  }

  void leave_message(int context) override {
    if (context == kMainInitializer) {
      summary.parameter_total = saturating_add(summary.parameter_total, product_);
    }
  }

  // A negative dim arrives as its two's-complement pattern, i.e. very large.
  void integer(int context, const proto::Field& field, uint64_t value) override {
    if (context == kMainInitializer && field.number == onnx_schema::kTensorDims) {
      product_ = saturating_mul(product_, value);
    }
  }

  OnnxGraphSummary summary;

 private:
  uint64_t product_ = 1;
};

}  // namespace

Expected<OnnxGraphSummary> read_onnx_bytes(std::span<const uint8_t> bytes) {
  return read_onnx_with(bytes, &SummaryVisitor::summary);
}

Expected<OnnxGraphSummary> read_onnx(const std::string& path) {
  return read_onnx_with(path, &SummaryVisitor::summary);
}

}  // namespace bc
