#pragma once
// What one token costs on each device, from the memory plan: the bytes
// every generated token reads (the weights it multiplies, the KV cache it
// attends over) and the operations a prompt token takes.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "plan/memory_plan.hpp"

namespace bc {

struct TokenWork {
  std::string weight_type;  // llama.cpp's name of the weights' type
  uint32_t layers = 0;
  uint32_t gpu_layer_count = 0;   // of `layers`, on the GPU
  uint64_t cpu_weight_bytes = 0;  // read from RAM for every token
  uint64_t gpu_weight_bytes = 0;
  uint64_t cpu_kv_bytes_per_cell = 0;  // read for every cell of context
  uint64_t gpu_kv_bytes_per_cell = 0;
  double cpu_flops = 0.0;  // per token, with an empty context
  double gpu_flops = 0.0;
  double attention_flops_per_cell = 0.0;  // per token and context cell, every layer
};

// The work of a token with the weights in `weight_type` (the file's own type
// or a planned quantization) and llama.cpp's -ngl `gpu_layers`. The plan must
// hold the KV cache and compute figures.
[[nodiscard]] Expected<TokenWork> token_work(const MemoryPlan& plan, std::string_view weight_type,
                                             uint32_t gpu_layers);

// The same for a model we can only weigh (ONNX): every byte read per token,
// two operations per weight, on the CPU.
TokenWork weights_only_work(std::string weight_type, uint64_t weight_bytes,
                            uint64_t parameter_count);

}  // namespace bc
