#pragma once
// Whether a configuration can fit before it is measured. A deliberately
// simple figure: the weights are the file's size, and the KV cache is
// counted at the asked context in 16-bit. The memory plan, when it is
// there, replaces memory_need(); nothing else here depends on how it counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace bc {

// What the tuner knows of a model before measuring it.
struct ModelFacts {
  std::string path;
  ModelFormat format = ModelFormat::Gguf;
  uint64_t file_bytes = 0;
  // llama.cpp's name of the file's own type ("F32", "Q4_K_M"), upper case.
  std::optional<std::string> file_type;
  std::optional<uint32_t> layer_count;
  std::optional<uint32_t> hidden_size;
  std::optional<uint32_t> head_count;
  std::optional<uint32_t> head_count_kv;
};

struct MemoryNeed {
  uint64_t ram_bytes = 0;
  uint64_t vram_bytes = 0;
};

// 16-bit keys and values of every layer at `context` tokens; 0 when the
// model does not say enough.
uint64_t kv_cache_bytes(const ModelFacts& model, uint32_t context);

// The weights (`weights_bytes`, the file's size) split by layers between
// RAM and VRAM, the KV cache with its layers.
MemoryNeed memory_need(const ModelFacts& model, uint64_t weights_bytes, uint32_t gpu_layers,
                       uint32_t context);

// The size llama-quantize will roughly make from the model in `quantization`,
// from the bits per weight of each type; for the disk and memory checks
// before the file exists.
uint64_t predicted_file_bytes(const ModelFacts& model, std::string_view quantization);

// Layers llama.cpp can offload (the blocks and the output layer), at most
// as many as fit `vram_bytes` with their share of the KV cache.
uint32_t max_gpu_layers(const ModelFacts& model, uint64_t weights_bytes, uint64_t vram_bytes,
                        uint32_t context);

// Why `need` does not fit, or nothing.
std::optional<std::string> does_not_fit(const MemoryNeed& need, uint64_t ram_limit_bytes,
                                        std::optional<uint64_t> vram_limit_bytes);

}  // namespace bc
