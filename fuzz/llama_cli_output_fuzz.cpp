// Whatever llama-cli prints, reading its figures ends with figures or none.

#include <cstddef>
#include <cstdint>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "runtime/llamacpp_adapter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)bc::parse_llamacpp_output(bc::decode_utf8_lossy(bc::fuzz::as_text(data, size)));
  return 0;
}
