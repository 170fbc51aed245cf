// Whatever rocm-smi or amd-smi print as CSV, reading the first GPU ends with
// a GPU or none, with either tool's column keywords.

#include <cstddef>
#include <cstdint>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "hardware/gpu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = bc::decode_utf8_lossy(bc::fuzz::as_text(data, size));
  (void)bc::parse_amd_csv(text, bc::kRocmSmiKeywords);
  (void)bc::parse_amd_csv(text, bc::kAmdSmiKeywords);
  return 0;
}
