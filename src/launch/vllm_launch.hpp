#pragma once
// vLLM across GPUs and nodes: tensor parallel over the GPUs of a node,
// pipeline parallel over the nodes (joined by Ray), and what each GPU then
// holds. A split vLLM would refuse, or one that runs out of memory at the
// context asked for, is refused here with the reason.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "launch/launch_records.hpp"
#include "plan/memory_plan.hpp"

namespace bc {

struct VllmCluster {
  uint32_t nodes = 1;
  uint32_t gpus_per_node = 1;
  std::string gpu;  // how the GPU is shown: its model's name, or its memory
  uint64_t gpu_memory_bytes = 0;
};

struct VllmLaunchRequest {
  std::string model;  // what `vllm serve` is given: a path or a model's hub name
  // One of the plan's quantizations; absent: the file's own weights, which
  // is what vLLM serves.
  std::optional<std::string> quantization;
  VllmCluster cluster;
  // Absent: the model's trained length, vLLM's default, or the longest
  // context that fits when that one does not.
  std::optional<uint64_t> context;
  double gpu_memory_utilization = 0.9;
  std::optional<std::string> head_address;  // absent: HEAD_IP, for the user to fill in
};

// What each GPU needs beyond weights and KV cache, as one allowance rather
// than a model: vLLM's start-up profile of a dummy batch reports peak
// activations of about 1 GiB for 7-8B models at its default batch, the CUDA
// context and NCCL buffers take a few hundred MiB outside PyTorch, and
// captured CUDA graphs up to about half a GiB. All of it counts against
// --gpu-memory-utilization before the KV cache gets the rest.
inline constexpr uint64_t kVllmOverheadBytes = uint64_t{2} << 30;
// vLLM's KV cache is paged in blocks of this many tokens.
inline constexpr uint64_t kVllmKvBlockTokens = 16;
inline constexpr uint16_t kRayPort = 6379;

// The layers of each pipeline stage as vLLM divides them by default: evenly,
// with the rest going one each to the stages before the last, counted back
// from the second to last (the last already holds the output head).
std::vector<uint32_t> pipeline_stage_layers(uint32_t layers, uint32_t stages);

// What can be refused in the request alone: the counts, the utilization,
// the context and the head's address.
[[nodiscard]] Status check_vllm_request(const VllmLaunchRequest& r);

[[nodiscard]] Expected<LaunchPlan> vllm_launch(const MemoryPlan& p, const VllmLaunchRequest& r);

}  // namespace bc
