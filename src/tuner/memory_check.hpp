#pragma once
// Whether a configuration can fit before it is measured: the memory plan's
// figures (weights, KV cache, compute buffers and the tool itself, placed
// layer by layer) when the model's header says enough to plan it. Otherwise
// only the weights are known, and only as a floor: a configuration whose
// weights alone do not fit is refused, and nothing else is guessed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "model/gguf_reader.hpp"

namespace bc {

// What the tuner knows of a model before measuring it.
struct ModelFacts {
  std::string path;
  ModelFormat format = ModelFormat::Gguf;
  uint64_t file_bytes = 0;
  // ONNX weights kept in external data files beside the model.
  uint64_t external_bytes = 0;
  // llama.cpp's name of the file's own type ("F32", "Q4_K_M"), upper case.
  std::optional<std::string> file_type;
  std::optional<uint32_t> layer_count;
  // The GGUF header with its tensor descriptions, for the memory plan.
  std::optional<GgufMetadata> header;
};

struct MemoryNeed {
  uint64_t ram_bytes = 0;
  uint64_t vram_bytes = 0;
  // The file could not be planned: `ram_bytes` is its weights alone, less
  // than the tool will hold.
  bool weights_only = false;
};

// What llama.cpp will hold with the weights in `file_type` (llama.cpp's
// name: the file's own or one llama-quantize makes): the memory plan's
// figure when the header says enough. Else, with nothing offloaded, the
// weights alone (`weights_bytes`); with layers offloaded, nothing is known.
std::optional<MemoryNeed> memory_need(const ModelFacts& model, std::string_view file_type,
                                      uint64_t weights_bytes, uint32_t gpu_layers, uint32_t context,
                                      SimdLevel simd);

// The size llama-quantize will make from the model in `quantization`: the
// plan's, tensor by tensor, when the header can be planned; else roughly,
// from the bits per weight of each type. For the disk and memory checks
// before the file exists.
uint64_t predicted_file_bytes(const ModelFacts& model, std::string_view quantization);

// The model's bytes as it is: its file and any external weights.
uint64_t model_bytes(const ModelFacts& model);

// Layers llama.cpp can offload (the blocks and the output layer), at most
// as many as fit `vram_bytes` by the plan; all of them when the file cannot
// be planned (the measurement decides), none when its layers are unknown.
uint32_t max_gpu_layers(const ModelFacts& model, std::string_view file_type, uint64_t vram_bytes,
                        uint32_t context, SimdLevel simd);

// Why `need` does not fit, or nothing.
std::optional<std::string> does_not_fit(const MemoryNeed& need, uint64_t ram_limit_bytes,
                                        std::optional<uint64_t> vram_limit_bytes);

}  // namespace bc
