// A conversion runner's standard output is a reply (an output path, an
// error, or both absent) or not one.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "runtime/conversion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)bc::read_convert_response(bc::fuzz::as_text(data, size));
  return 0;
}
