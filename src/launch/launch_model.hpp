#pragma once
// The launch commands for a model file: reads its header, resolves the GPU
// and the RPC servers the caller named, and hands them to the engine's
// planner. The one function here that touches the system (the file, and
// the detected GPU when none is named).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "core/records.hpp"
#include "launch/launch_records.hpp"
#include "plan/split_records.hpp"

namespace bc {

struct LaunchRequest {
  std::string model_path;
  std::string engine = "vllm";  // "vllm" or "llama.cpp"
  // A GPU model's name ("4090") or a memory size ("24GiB"); absent: the
  // detected GPU. For llama.cpp, the GPUs of the host holding the model:
  // also several models ("4090,3090"), or "cpu" for none.
  std::optional<std::string> gpu;
  // vLLM only.
  std::optional<uint32_t> nodes;
  std::optional<uint32_t> gpus_per_node;
  std::optional<std::string> head_address;
  double gpu_memory_utilization = 0.9;
  // llama.cpp only: "HOST:PORT=SIZE", the server's memory given by hand.
  std::vector<std::string> rpc;
  std::optional<uint64_t> context;
  std::optional<std::string> quantization;
};

// A GPU as the caller named it: a model of the built-in table, or any GPU
// of the given memory; none for "cpu".
struct LaunchGpu {
  std::string name;
  uint64_t memory_bytes = 0;
  GpuVendor vendor = GpuVendor::Unknown;
  std::optional<double> bandwidth_gb_per_sec;
};
[[nodiscard]] Expected<std::optional<LaunchGpu>> named_gpu(const std::string& text);

// The GPUs of the host holding the model, as llama.cpp numbers them:
// "4090", "4090,3090", "24GiB", or none for "cpu".
[[nodiscard]] Expected<std::vector<SplitDevice>> local_devices(const std::string& gpu);

// The devices llama.cpp would place layers on: each RPC server's (in the
// order given, which is --rpc's), then the local ones.
[[nodiscard]] Expected<std::vector<SplitDevice>> split_devices(const std::vector<std::string>& rpc,
                                                               std::vector<SplitDevice> local);

// What can be refused before the file is read: the engine and the options
// that belong to it, the GPU's name or size, the RPC servers, the ranges.
[[nodiscard]] Status check_launch_request(const LaunchRequest& r);

// The machine's speed, for ranking llama.cpp splits, is the kept profile
// (probed once, with its progress on `progress`).
[[nodiscard]] Expected<LaunchPlan> launch_for_model(const LaunchRequest& r, LineSink& progress);

}  // namespace bc
