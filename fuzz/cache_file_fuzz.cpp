// A cache file's bytes are a stored entry or a miss. What is read as an
// entry is written back by the cache's own writer and read again as the same
// entry, so a file we accept is one we could have written.

#include <cstddef>
#include <cstdint>

#include "core/json_forms.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "optimizer/cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = bc::fuzz::as_text(data, size);
  // The lookup reads only valid UTF-8; the reader is held to the same
  // promises without that filter.
  auto entry = bc::read_cached_result(text);
  if (entry) {
    auto again = bc::read_cached_result(bc::cached_result_json(*entry));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->result == entry->result);
    FUZZ_CHECK(again->model_path == entry->model_path);
    FUZZ_CHECK(again->created_at == entry->created_at);
    FUZZ_CHECK(bc::is_valid_utf8(bc::cached_result_json(*entry)));
  }
  // The result alone, as OptimizationResult JSON is read elsewhere.
  auto result = bc::read_optimization_result(text);
  if (result) {
    auto again = bc::read_optimization_result(bc::to_json_compact(*result));
    FUZZ_CHECK(again && *again == *result);
  }
  return 0;
}
