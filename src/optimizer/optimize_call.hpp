#pragma once
// The whole road of one optimize() call, minus the Python objects: parse
// the format, inspect the model, profile the machine, plan, re-quantize.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "core/records.hpp"
#include "model/model_ir.hpp"
#include "optimizer/chosen_config.hpp"
#include "optimizer/cost_model.hpp"

namespace bc {

struct OptimizeRequest {
  std::string model_path;
  std::string format;
  std::optional<std::string> gpu;
  std::optional<double> max_latency_ms;
  std::optional<std::string> output_path;
  bool use_cache = true;
  // The running package's directory, where the ONNX runner is found.
  std::optional<std::filesystem::path> package_directory;
  CostModelOptions cost;
};

struct OptimizeOutcome {
  OptimizationResult result;
  FigureSource figures = FigureSource::Estimated;
  // The re-quantized model (llama-quantize's GGUF, or an ONNX Runtime
  // result's ONNX copy); absent when none was written.
  std::optional<std::string> output_path;
  std::optional<std::string> basis;
  std::vector<std::string> notes;
  // The context the peak memory is planned at (predicted figures, when a
  // plan gave it) or was measured at (llama-cli's run).
  std::optional<uint64_t> context;
};

// "{stem}-optimized.gguf" beside the model (or in the current directory);
// ".onnx" for an ONNX model.
std::string default_output_path(const std::string& model_path,
                                ModelFormat format = ModelFormat::Gguf);

// What the optimizer plans from: the path, the format and whatever the
// header told (nothing when it could not be read).
ModelProfile model_profile(const std::string& path, ModelFormat format,
                           const std::optional<ModelIr>& ir);

// A missing model file, or one that is not a readable regular file, fails
// with its path; a readable file whose header cannot be parsed passes.
[[nodiscard]] Status check_model_path(const std::string& model_path);

[[nodiscard]] Expected<OptimizeOutcome> optimize_model(const OptimizeRequest& request,
                                                       LineSink& sink = stderr_sink());

// optimize_model with the machine profile taken from `machine` (called once,
// where the detection would run) instead of detect_hardware; the golden
// traces force each SIMD level through it.
[[nodiscard]] Expected<OptimizeOutcome> optimize_model_with(
    const OptimizeRequest& request, const std::function<HardwareProfile()>& machine,
    LineSink& sink = stderr_sink());

}  // namespace bc
