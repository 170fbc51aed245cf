// The vLLM script's report gives a positive rate and a positive latency, or
// nothing.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "runtime/tool_helpers.hpp"
#include "runtime/vllm_adapter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto figures = bc::parse_vllm_report(bc::output_text(bc::fuzz::as_text(data, size)));
  if (figures) FUZZ_CHECK(figures->tokens_per_sec > 0.0 && figures->latency_ms > 0.0);
  return 0;
}
