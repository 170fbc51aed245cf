#pragma once
// ONNX files of a narrower weight precision, made by the package's
// onnx_quantize_runner.py with onnxruntime's own tools, so that a candidate
// named F16 or Int8 is measured on F16 or Int8 weights.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace bc {

inline constexpr std::string_view kOnnxQuantizeRunner =
    "python/brindlecove/onnx_quantize_runner.py";

// {"input_path":…,"output_path":…,"quantization":…}, compact, no line feed;
// the quantization by its canonical name ("Int8").
std::string onnx_quantize_request(const std::string& input_path, const std::string& output_path,
                                  QuantizationStrategy quantization);

// The path of the file to measure: `output_path` once written there, or
// `input_path` itself when its weights already have that precision. A wider
// precision, or one onnxruntime cannot make, fails with the runner's reason.
[[nodiscard]] Expected<std::string> quantize_onnx_model(
    const std::string& input_path, const std::string& output_path,
    QuantizationStrategy quantization,
    const std::optional<std::filesystem::path>& package_directory = std::nullopt);

}  // namespace bc
