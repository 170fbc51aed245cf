#pragma once
// The records of a model split across devices and hosts: the devices, what
// each holds in a layout, and the layouts llama.cpp and we would choose.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bc {

// A device llama.cpp can place layers on.
struct SplitDevice {
  // As llama.cpp names it: "RPC0[10.0.0.2:50052]", "CUDA0"; for planning
  // on paper any name.
  std::string name;
  std::string endpoint;  // "HOST:PORT" of its RPC server; empty for a local device
  std::string description;
  uint64_t memory_bytes = 0;
  // What llama.cpp's default split is proportional to. A CPU device behind
  // an RPC server reports its host's free memory.
  uint64_t free_bytes = 0;
  // Left free on the device (llama.cpp's --fit-target by default).
  uint64_t headroom_bytes = 0;
  // The device's memory bandwidth when known (a named GPU's published
  // figure), for the cost model; absent: the host's measured one.
  std::optional<double> bandwidth_gb_per_sec;
  // Threads a CPU device behind a server computes with (ggml-rpc-server's
  // -t; by default half its host's hardware threads); absent: that default.
  std::optional<uint32_t> threads;
  bool operator==(const SplitDevice&) const = default;
};

// What one device holds in a layout.
struct DeviceShare {
  std::string device;    // SplitDevice::name, or "CPU" for the host
  std::string endpoint;  // empty for a local device
  uint32_t first_layer = 0;
  uint32_t layer_count = 0;  // repeating layers first_layer .. first_layer + layer_count - 1
  bool output_head = false;  // output.* and the logits' computation
  uint64_t weight_bytes = 0;
  uint64_t kv_bytes = 0;
  uint64_t compute_bytes = 0;
  uint64_t total_bytes = 0;
  // The most this device may hold: free memory less headroom; absent for
  // the host's CPU, whose limit is the machine's RAM, checked elsewhere.
  std::optional<uint64_t> limit_bytes;
  bool fits = true;
};

struct SplitLayout {
  std::string source;  // "llama.cpp default (free memory)", "recommended", "requested"
  std::vector<double> tensor_split;  // -ts, one value per device in SplitDevice order
  uint32_t gpu_layers = 0;           // -ngl
  std::vector<DeviceShare> shares;   // the host's CPU first, then each device
  bool fits = true;
  // Bytes crossing to another host per generated token: one row of
  // activations (f32, embedding_length wide) at each change of host.
  uint64_t network_bytes_per_token = 0;
  uint32_t host_changes = 0;
  // The largest context at which every device still fits, a multiple of 256.
  std::optional<uint64_t> max_context;
  // Filled by the cost model.
  std::optional<double> generation_tokens_per_sec;
};

struct SplitPlan {
  std::string quantization;  // llama.cpp's file type name the split is for
  uint64_t context = 0;
  std::vector<SplitDevice> devices;
  SplitLayout llama_default;
  // The layouts considered (fit or not), for the cost model to rank; the
  // recommendation is one of them.
  std::vector<SplitLayout> candidates;
  std::optional<SplitLayout> recommended;
  // The caller's own -ts and -ngl, when given.
  std::optional<SplitLayout> requested;
  std::vector<std::string> warnings;
};

}  // namespace bc
