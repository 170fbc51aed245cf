// A captured stream kept within its bound: whatever the pieces it arrives
// in, the kept text is the stream itself when it fits, and otherwise its
// last whole lines within the bound, with the dropped count making up the
// rest. The first two bytes choose the bound, the third how the rest is cut
// into pieces.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/output_tail.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t limit = 1 + ((size_t{data[0]} << 8 | data[1]) % 512);
  const size_t step = 1 + data[2] % 64;
  const std::string_view stream = bc::fuzz::as_text(data + 3, size - 3);

  bc::OutputTail tail(limit);
  for (size_t at = 0; at < stream.size(); at += step) tail.append(stream.substr(at, step));
  const std::string kept = tail.take();

  FUZZ_CHECK(kept.size() + tail.dropped() == stream.size());
  FUZZ_CHECK(stream.ends_with(kept));
  if (stream.size() <= limit) {
    FUZZ_CHECK(kept == stream);
    return 0;
  }
  // The first line that starts within the last `limit` bytes, and all after.
  const size_t earliest = stream.size() - limit;
  size_t first = earliest;
  if (stream[earliest - 1] != '\n') {
    const size_t feed = stream.find('\n', earliest);
    first = feed == std::string_view::npos ? stream.size() : feed + 1;
  }
  FUZZ_CHECK(kept.size() == stream.size() - first);
  return 0;
}
