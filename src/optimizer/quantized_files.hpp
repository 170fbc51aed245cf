#pragma once
// The model files the measured fallback runs its tool on (llama-cli for GGUF,
// the ONNX runner for ONNX): a candidate is measured on a file of its own
// quantization, never on the file as given.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "core/records.hpp"

namespace bc {

// A directory of our own, "<prefix>XXXXXX" under `parent` (the system's
// temporary directory when none is given), removed with everything in it
// when the holder goes (also on failure).
class ScratchDir {
 public:
  [[nodiscard]] static Expected<ScratchDir> create(
      const std::string& prefix, const std::optional<std::filesystem::path>& parent = std::nullopt);
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Makes a file of the given quantization from `source` and returns the path
// to measure: `destination`, or `source` itself when it already is one.
using QuantizeFn = std::function<Expected<std::string>(
    const std::string& source, const std::string& destination, QuantizationStrategy quantization)>;

// How the files of one model format are made.
struct FileMaker {
  // The runtime whose candidates are measured on files of their own type.
  RuntimeKind runtime = RuntimeKind::LlamaCpp;
  // Without the measuring tool no file is worth making.
  std::function<bool()> tool_present;
  QuantizeFn quantize;
};

// llama-quantize for GGUF (when llama-cli is on PATH); onnxruntime's tools
// through onnx_quantize_runner.py for ONNX (when the ONNX runner works).
FileMaker file_maker(ModelFormat format,
                     const std::optional<std::filesystem::path>& package_directory = std::nullopt);

struct QuantizedFiles {
  // Where each quantization is measured: the original file for its own type,
  // a file made for this call for lower-precision types.
  std::map<QuantizationStrategy, std::string> paths;
  // Why a quantization has no file to measure; its candidates keep the estimate.
  std::map<QuantizationStrategy, std::string> unmeasurable;
  std::optional<ScratchDir> scratch;
};

// One file per quantization the `runtime` candidates of `grid` name, each
// made at most once. Never fails: a quantization without a file is listed in
// `unmeasurable` with the reason.
QuantizedFiles prepare_quantized_files(const ModelProfile& model,
                                       const std::vector<RuntimeConfig>& grid, RuntimeKind runtime,
                                       const QuantizeFn& quantize);

}  // namespace bc
