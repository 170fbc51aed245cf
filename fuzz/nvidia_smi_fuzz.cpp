// Whatever nvidia-smi prints for the GPU query and for the compute
// capability query, reading it ends with a GPU (a capability) or none.

#include <cstddef>
#include <cstdint>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "hardware/gpu.hpp"
#include "runtime/tensorrt_adapter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = bc::fuzz::as_text(data, size);
  (void)bc::parse_nvidia_smi(bc::decode_utf8_lossy(bytes));
  (void)bc::parse_compute_capability(bytes);
  return 0;
}
