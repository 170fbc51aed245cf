#pragma once
// The tensor storage types of GGUF files (ggml's type codes) with the block
// each stores its weights in, and llama.cpp's whole-file quantization codes
// ("general.file_type"). Sizes are those of llama.cpp's ggml at the pinned
// commit; a code it no longer accepts has no entry.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bc {

struct GgmlType {
  uint32_t code;
  std::string_view name;  // as ggml prints it, upper-cased: "Q4_K", "BF16"
  uint32_t block_size;    // weights per block
  uint32_t bytes_per_block;
};

// Every type a GGUF file may hold, by code.
std::span<const GgmlType> ggml_types();
const GgmlType* ggml_type(uint32_t code);
const GgmlType* ggml_type_by_name(std::string_view name);

// Bytes of a row-major tensor of `elements` weights whose first dimension is
// `row` weights long. Absent when the type is unknown, the row is not a whole
// number of blocks, or the size does not fit 64 bits.
std::optional<uint64_t> ggml_tensor_bytes(uint32_t code, uint64_t row, uint64_t elements);

// The name of a llama.cpp file type ("F32", "F16", "Q4_K_M", "MXFP4_MOE"),
// absent for codes it does not define.
std::optional<std::string_view> llama_ftype_name(uint64_t ftype);
std::optional<uint32_t> llama_ftype_from_name(std::string_view name);

// The file type llama.cpp reports for a file without "general.file_type":
// the one belonging to the type most tensors are stored in.
std::optional<uint32_t> llama_ftype_for_tensor_type(uint32_t ggml_code);

// Approximate bits per weight of a file type's dominant tensor type, for
// ordering quantizations by precision ("never re-quantize upward"). K-quant
// mixes count their main type; F32 is 32.
std::optional<double> llama_ftype_bits_per_weight(uint32_t ftype);

}  // namespace bc
