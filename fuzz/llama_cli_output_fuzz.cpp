// Whatever llama-cli prints, reading its figures ends with figures or none,
// for the optimizer's reader and the tuner's (which also reads the load time
// and the version line). The tuner's reader is given the bytes up to the
// first NUL as standard output and the rest as standard error.

#include <cstddef>
#include <cstdint>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "runtime/llamacpp_adapter.hpp"
#include "tuner/llama_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = bc::decode_utf8_lossy(bc::fuzz::as_text(data, size));
  (void)bc::parse_llamacpp_output(text);
  (void)bc::read_load_time_ms(text);
  (void)bc::read_tool_version(text);
  const size_t nul = text.find('\0');
  const std::string_view out = std::string_view(text).substr(0, nul);
  const std::string_view err =
      nul == std::string::npos ? std::string_view() : std::string_view(text).substr(nul + 1);
  auto rates = bc::read_llama_cli_rates(out, err);
  if (rates) FUZZ_CHECK(rates->generation_tps > 0);
  return 0;
}
