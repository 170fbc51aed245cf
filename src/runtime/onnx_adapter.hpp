#pragma once
// ONNX Runtime, driven through the package's onnx_runner.py: one JSON
// request on the runner's stdin, one JSON reply on its stdout.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/adapter.hpp"

namespace bc {

inline constexpr std::string_view kOnnxInstallHint =
    "install Python 3 and onnxruntime (pip install onnxruntime)";
// Location of the runner inside a source tree.
inline constexpr std::string_view kOnnxRunner = "python/brindlecove/onnx_runner.py";

class OnnxAdapter final : public RuntimeAdapter {
 public:
  // `package_directory`: the directory of the running package, where the
  // installed runner lives (see locate_runner_script).
  explicit OnnxAdapter(std::optional<std::filesystem::path> package_directory = std::nullopt)
      : package_directory_(std::move(package_directory)) {}

  [[nodiscard]] Status initialize(const RuntimeConfig& config) override;
  [[nodiscard]] Status load_model(const ModelProfile& model) override;
  // The prompt is not used: the runner is told a prompt length only.
  [[nodiscard]] Expected<BenchmarkResult> run_inference(const std::string& prompt) const override;

 private:
  std::optional<std::filesystem::path> package_directory_;
};

// The runner script once python3 finds it and its check says ONNX Runtime
// works; otherwise the adapter's NotInstalled or InitializationFailed.
[[nodiscard]] Expected<std::filesystem::path> usable_onnx_runner(
    const std::optional<std::filesystem::path>& package_directory);

// The compact request, keys in alphabetical order, no trailing line feed.
std::string onnx_request(const RuntimeConfig& config, const std::string& model_path);

// One measured run: starts "python3 <script>", writes `request` to it and
// reads its reply.
[[nodiscard]] Expected<BenchmarkResult> exchange_with_onnx_runner(const std::string& script,
                                                                  std::string request);

// The runner's answer (after output_text): its figures, or InferenceFailed
// with its "error" text; nullopt when the text is neither.
std::optional<Expected<BenchmarkResult>> read_onnx_answer(std::string_view reply_text);

// The answer, or InferenceFailed with "unparseable onnx_runner output: ".
[[nodiscard]] Expected<BenchmarkResult> parse_onnx_reply(std::string_view reply_text);

}  // namespace bc
