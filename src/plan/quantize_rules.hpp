#pragma once
// The tensor types llama-quantize writes for a target file type, following
// its rules for the four targets we plan (F16, Q8_0, Q4_K_M, Q4_0), without
// an importance matrix or overrides.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/gguf_reader.hpp"

namespace bc {

// The targets, from the highest precision down.
inline constexpr std::string_view kPlannedQuantizations[] = {"F16", "Q8_0", "Q4_K_M", "Q4_0"};

// One ggml type per tensor of `m`, in order; absent for a target not planned.
std::optional<std::vector<uint32_t>> quantized_types(const GgufMetadata& m,
                                                     std::string_view target);

}  // namespace bc
