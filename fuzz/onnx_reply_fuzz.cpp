// The ONNX runner's standard output is its figures, its error or neither;
// the two readers agree on which.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "runtime/onnx_adapter.hpp"
#include "runtime/tool_helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = bc::output_text(bc::fuzz::as_text(data, size));
  auto answer = bc::read_onnx_answer(text);
  auto reply = bc::parse_onnx_reply(text);
  if (answer) {
    FUZZ_CHECK(answer->has_value() == reply.has_value());
    if (reply) FUZZ_CHECK(**answer == *reply);
  } else {
    FUZZ_CHECK(!reply);
  }
  if (!reply) FUZZ_CHECK(reply.error().adapter_error() != nullptr);
  return 0;
}
