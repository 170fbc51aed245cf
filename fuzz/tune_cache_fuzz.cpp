// A tune cache file's bytes are a cache or an error. What is read is written
// back by the cache's own writer and read again as the same cache, so a file
// we accept is one we could have written.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tuner/tune_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cache = bc::read_tune_cache(bc::fuzz::as_text(data, size));
  if (cache) {
    auto again = bc::read_tune_cache(bc::tune_cache_json(*cache));
    FUZZ_CHECK(again && *again == *cache);
  }
  return 0;
}
