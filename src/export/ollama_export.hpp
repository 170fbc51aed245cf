#pragma once
// An Ollama bundle from an optimization result: model.gguf, a Modelfile with
// the chosen thread and GPU layer counts, and metadata.json with the result.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"

namespace bc {

struct ExportManifest {
  std::filesystem::path output_dir;  // as given
  std::filesystem::path modelfile_path;
  std::filesystem::path model_gguf_path;
  // "ollama create mymodel -f <Modelfile path>", "ollama run mymodel", the
  // path shell-quoted so that pasting the command runs nothing else.
  std::vector<std::string> ollama_commands;
  bool operator==(const ExportManifest&) const = default;
};

// The model file a bundle carries: the result's file when it is a GGUF
// model (by its magic, whatever its name), so that Ollama runs the
// quantization the result was chosen in; otherwise the model the result was
// computed for (an ONNX model's result file is an ONNX copy), and `warning`
// says why when a GGUF model's re-quantized file is gone or unreadable.
struct BundleSource {
  std::string path;
  std::optional<std::string> warning;
  bool operator==(const BundleSource&) const = default;
};
BundleSource bundle_source(const std::string& model_path,
                           const std::optional<std::string>& output_path);

// The five lines of the Modelfile, each ended by a line feed.
std::string modelfile_text(const RuntimeConfig& config);

// Writes the bundle into `output_dir` (created with its missing parents)
// from `model_path`, the model file the result was computed for. A GGUF
// file (by its magic, whatever its name) is copied; any other file is taken
// to be ONNX and converted into the bundle's model.gguf by the package's own
// ONNX -> GGUF runner, found with `package_directory` as the conversions
// find it. A file that cannot be read fails the copy step. Files
// written before a failing step stay. Every error names the step and path.
[[nodiscard]] Expected<ExportManifest> export_ollama_bundle(
    const OptimizationResult& result, const std::string& model_path,
    const std::filesystem::path& output_dir,
    const std::optional<std::filesystem::path>& package_directory = std::nullopt);

// The manifest as compact JSON, keys in ascending order, paths with invalid
// UTF-8 replaced by U+FFFD. The error message carries its own context.
[[nodiscard]] Expected<std::string> manifest_json_text(const ExportManifest& manifest);

}  // namespace bc
