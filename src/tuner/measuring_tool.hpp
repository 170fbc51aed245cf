#pragma once
// Which program measures: llama-bench when it is on PATH, else llama-cli,
// for GGUF models; the package's ONNX runner with onnxruntime for ONNX ones.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "tuner/tool_runs.hpp"

namespace bc {

struct MeasuringTool {
  enum class Kind { LlamaBench, LlamaCli, OnnxRunner };
  Kind kind = Kind::LlamaBench;
  std::string name;     // "llama-bench", "llama-cli", "onnx_runner.py"
  std::string program;  // the found program (python3 for the runner)
  std::string runner;   // the runner script, for OnnxRunner
  std::string version;  // as the tool reports it, or "unknown version"
  // RPC servers ("HOST:PORT") every run uses; the candidates' -ts spread
  // the model over their devices and this host.
  std::vector<std::string> rpc = {};
};

// One error naming what to install when nothing can measure `format`.
// `package_directory` is where the running package keeps its runner script.
[[nodiscard]] Expected<MeasuringTool> find_measuring_tool(
    ModelFormat format, const std::optional<std::filesystem::path>& package_directory);

[[nodiscard]] Expected<Measurement> measure_with(const MeasuringTool& tool,
                                                 const std::string& model_file,
                                                 const TuneCandidate& candidate,
                                                 const RunShape& shape,
                                                 std::chrono::milliseconds bound);

// The context `tool` holds on a run of `shape`: llama-bench sizes its own to
// the prompt and the generated tokens; llama-cli takes the asked one.
std::optional<uint32_t> measured_context(const MeasuringTool& tool, const RunShape& shape);

}  // namespace bc
