#pragma once
// What it takes to start a model on a distributed engine: the commands to
// run on each host, what every GPU or device then holds, and the warnings
// the user must read before running them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bc {

// One program to start, as an argument vector; rendered to a shell line
// only for display (shell_line).
struct LaunchCommand {
  // Where it runs: a node or server address, "HEAD_IP" / "node 2" when the
  // user has not named it; empty for the host holding the model file.
  std::string host;
  std::vector<std::string> argv;
  std::string purpose;
};

// What one device holds once the engine has started. For vLLM a row stands
// for the `count` GPUs of a pipeline stage, which hold equal shards.
struct DeviceMemory {
  std::string device;
  std::string host;  // node or RPC endpoint; empty for the main host
  uint32_t count = 1;
  uint32_t first_layer = 0;
  uint32_t layer_count = 0;
  bool token_embedding = false;
  bool output_head = false;
  uint64_t weight_bytes = 0;
  uint64_t kv_bytes = 0;
  // llama.cpp: the device's compute buffers; vLLM: the allowance for
  // activations, CUDA graphs and the CUDA context (kVllmOverheadBytes).
  uint64_t runtime_bytes = 0;
  uint64_t total_bytes = 0;
  // What the device may hold: vLLM's --gpu-memory-utilization of the GPU's
  // memory; llama.cpp's free memory less headroom. Absent for the host's CPU.
  std::optional<uint64_t> limit_bytes;
  bool fits = true;
};

struct LaunchPlan {
  std::string engine;  // "vllm" or "llama.cpp"
  std::string model;
  std::string quantization;  // the weights' type the figures are for
  uint64_t context = 0;
  std::vector<LaunchCommand> commands;  // in the order to run them
  std::vector<DeviceMemory> per_device;
  // The longest context every device still holds (vLLM: a multiple of its
  // 16-token KV block; llama.cpp: the split plan's figure).
  std::optional<uint64_t> max_context;
  std::vector<std::string> warnings;
};

}  // namespace bc
