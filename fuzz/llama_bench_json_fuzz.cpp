// Whatever `llama-bench -o json` prints, reading its rows ends with figures
// or an error; figures always hold a generation rate above zero.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tuner/llama_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = bc::fuzz::as_text(data, size);
  for (uint32_t runs : {1u, 5u}) {
    const bc::LlamaBenchAsk asked{16, 16, runs, 2, 0, "m.gguf"};
    auto figures = bc::read_llama_bench_json(text, asked);
    if (figures) FUZZ_CHECK(figures->generation.mean > 0);
  }
  return 0;
}
