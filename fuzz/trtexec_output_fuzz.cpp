// Whatever trtexec prints, reading its report ends with figures or an
// adapter error.

#include <cstddef>
#include <cstdint>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "runtime/tensorrt_adapter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto report = bc::parse_trtexec_output(bc::decode_utf8_lossy(bc::fuzz::as_text(data, size)));
  if (!report) FUZZ_CHECK(report.error().adapter_error() != nullptr);
  return 0;
}
