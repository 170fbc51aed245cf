// Whatever llama-quantize prints, a line it is read from names a tensor of
// the line, counted from 1 up to the total.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "runtime/requantize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = bc::fuzz::as_text(data, size);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (auto read = bc::read_quantize_tensor_line(line)) {
      FUZZ_CHECK(read->number >= 1 && read->number <= read->total);
      FUZZ_CHECK(read->tensor.find(' ') == std::string::npos);
      FUZZ_CHECK(line.find(read->tensor) != std::string_view::npos);
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return 0;
}
