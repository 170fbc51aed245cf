// Whatever `ollama run --verbose` prints on standard error, reading its
// statistics ends with figures or none; so does reading a Go duration.

#include <cstddef>
#include <cstdint>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "runtime/ollama_adapter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = bc::decode_utf8_lossy(bc::fuzz::as_text(data, size));
  (void)bc::parse_ollama_output(text);
  (void)bc::parse_go_duration_ms(text);
  return 0;
}
