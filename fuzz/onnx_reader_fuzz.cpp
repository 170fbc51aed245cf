// Any bytes given to the ONNX readers (the graph summary, and the weights the
// memory plan counts) give a result or an error; the decoder never reads
// outside the input and never recurses past its limit, and each file
// reader, which reads through a buffer of its own, says exactly what the
// reader over memory says. Weights that are read are planned for; the
// parameters counted never pass what a tensor can hold (2^63 - 1).

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "model/model_ir.hpp"
#include "model/onnx_reader.hpp"
#include "model/onnx_weights.hpp"
#include "plan/memory_plan.hpp"

namespace {

// The file reader's result is the memory reader's, or its error in the
// file's context.
template <class T>
void expect_same(const bc::Expected<T>& from_file, const bc::Expected<T>& from_memory,
                 const std::string& path) {
  FUZZ_CHECK(from_file.has_value() == from_memory.has_value());
  if (from_memory) {
    FUZZ_CHECK(*from_file == *from_memory);
  } else {
    FUZZ_CHECK(from_file.error().full_message() ==
               "read ONNX file: " + path + ": " + from_memory.error().full_message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bc::fuzz::InputFile file;
  auto summary = bc::read_onnx_bytes({data, size});
  if (summary) {
    FUZZ_CHECK(summary->parameter_total <= uint64_t{INT64_MAX});
    (void)bc::model_ir_from_onnx(*summary);
  }
  auto weights = bc::read_onnx_weights_bytes({data, size});
  if (weights) {
    const bc::MemoryPlan plan = bc::plan_onnx(*weights, bc::PlanOptions{});
    (void)bc::plan_to_json(plan);
    (void)bc::plan_summary(plan);
  }
  const std::string& path = file.hold({data, size});
  expect_same(bc::read_onnx(path), summary, path);
  expect_same(bc::read_onnx_weights(path), weights, path);
  return 0;
}
