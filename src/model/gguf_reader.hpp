#pragma once
// Reads the facts the optimizer needs from a GGUF file's header, metadata
// key-value section and tensor descriptions. Tensor data is never touched.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace bc {

enum class GgufValueType : uint32_t {
  Uint8 = 0,
  Int8 = 1,
  Uint16 = 2,
  Int16 = 3,
  Uint32 = 4,
  Int32 = 5,
  Float32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  Uint64 = 10,
  Int64 = 11,
  Float64 = 12,
};
inline constexpr uint32_t kGgufValueTypeCount = 13;

// The name messages print for a type ("Uint8", "Float64", ...).
std::string_view name(GgufValueType t);

// One tensor description: where the tensor's bytes are and how they are laid
// out. Dimensions beyond `n_dims` are 1, as ggml keeps them.
struct GgufTensorInfo {
  std::string name;
  uint32_t n_dims = 0;
  std::array<uint64_t, 4> dims = {1, 1, 1, 1};
  uint32_t type = 0;    // ggml type code, as stored (not checked here)
  uint64_t offset = 0;  // from the start of the data section
  uint64_t elements() const { return dims[0] * dims[1] * dims[2] * dims[3]; }
  bool operator==(const GgufTensorInfo&) const = default;
};

// A header value no model can have: negative, zero where a model needs at
// least one, or past the width llama.cpp keeps it in. A leniently read key
// (every one below but general.parameter_count) is then left absent and the
// refusal kept here, so whoever reports on the file warns with the key's
// name and a figure that needed the field is absent for that reason; never a
// sign-extended or wrapped figure. general.parameter_count, read strictly,
// fails the read instead.
struct GgufRefusal {
  std::string field;    // the GgufMetadata member left absent ("embedding_length")
  std::string message;  // names the key and the value
  bool operator==(const GgufRefusal&) const = default;
};

struct GgufMetadata {
  std::optional<std::string> architecture;
  std::optional<uint64_t> parameter_count;
  std::optional<uint64_t> block_count;
  std::optional<uint64_t> context_length;
  std::optional<uint64_t> embedding_length;
  std::optional<uint64_t> head_count;
  std::optional<uint64_t> head_count_kv;
  std::optional<uint64_t> feed_forward_length;

  // For memory planning; each is read like the shape figures above (a later
  // key of the same kind replaces the outcome, an unreadable one is absent).
  std::optional<uint64_t> file_type;             // "general.file_type", llama.cpp's LLAMA_FTYPE
  std::optional<uint64_t> alignment;             // "general.alignment" of the data section
  std::optional<uint64_t> quantization_version;  // "general.quantization_version"
  std::optional<uint64_t> key_length;            // *.attention.key_length: width of one K head
  std::optional<uint64_t> value_length;          // *.attention.value_length
  std::optional<uint64_t> sliding_window;        // *.attention.sliding_window
  std::optional<uint64_t> kv_lora_rank;          // *.attention.kv_lora_rank (compressed KV)
  std::optional<uint64_t> ssm_state_size;        // *.ssm.state_size (recurrent state, no KV)
  std::optional<uint64_t> expert_count;          // *.expert_count
  std::optional<uint64_t> expert_used_count;     // *.expert_used_count
  std::optional<uint64_t> vocab_size;            // element count of tokenizer.ggml.tokens
  // Per-layer head counts, when the key holds an integer array instead of a
  // number (the scalar target is then absent).
  std::optional<std::vector<uint64_t>> head_count_per_layer;
  std::optional<std::vector<uint64_t>> head_count_kv_per_layer;

  // The tensor descriptions; absent when the file has none or they cannot be
  // read, and then `tensor_error` says why (a failure here never fails the
  // read).
  std::optional<std::vector<GgufTensorInfo>> tensors;
  std::optional<std::string> tensor_error;
  // At most one per field: a later key that gives the field an outcome
  // drops the earlier key's refusal.
  std::vector<GgufRefusal> refused;
  // Where the descriptions end, and where the tensor data starts: that end
  // rounded up to the alignment (absent when general.alignment was refused).
  std::optional<uint64_t> tensor_infos_end;
  std::optional<uint64_t> data_offset;

  bool operator==(const GgufMetadata&) const = default;
};

// Arrays nested deeper than this are refused rather than risk the stack.
inline constexpr int kGgufMaxArrayDepth = 64;
// Bounds on what tensor descriptions may claim; llama.cpp's own limits for
// names (64 bytes with the terminator) and dimensions.
inline constexpr uint64_t kGgufMaxTensors = uint64_t{1} << 20;
inline constexpr uint64_t kGgufMaxTensorName = 63;
inline constexpr uint32_t kGgufMaxDims = 4;
// Per-layer arrays longer than this are left absent, and a block_count
// above it is refused.
inline constexpr uint64_t kGgufMaxLayers = 65536;
// llama.cpp reads general.alignment as a 32-bit number.
inline constexpr uint64_t kGgufMaxAlignment = uint64_t{1} << 31;

// Reads a regular file (anything else is refused); every error after the
// open names the file.
[[nodiscard]] Expected<GgufMetadata> read_gguf(const std::string& path);
// The same reader over bytes already in memory (the whole file or a prefix).
[[nodiscard]] Expected<GgufMetadata> read_gguf_bytes(std::span<const uint8_t> bytes);

// The refusal that left `field` absent, if one did.
const GgufRefusal* refusal_of(const GgufMetadata& m, std::string_view field);
// Why `field` is absent: the refusal of its key, else "the file gives no
// {field}".
std::string absence_reason(const GgufMetadata& m, std::string_view field);

// The sum over the tensor descriptions of their element counts (saturating):
// the parameter count llama.cpp reports. Absent without descriptions.
std::optional<uint64_t> tensor_parameter_count(const GgufMetadata& m);

// The file's own quantization as llama.cpp names its file types ("F32",
// "F16", "BF16", "Q8_0", "Q4_K_M", "Q4_0", ...): "general.file_type" when
// present and known, else llama.cpp's guess from the most common tensor type.
std::optional<std::string_view> file_quantization(const GgufMetadata& m);

}  // namespace bc
