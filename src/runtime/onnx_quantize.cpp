/*
 * Builds the JSON request for the quantizing runner and runs that runner inside a progress step
 * that shows elapsed time only.
 */
#include "runtime/onnx_quantize.hpp"

#include "core/json_forms.hpp"
#include "core/progress_scope.hpp"
#include "runtime/conversion.hpp"

namespace bc {

std::string onnx_quantize_request(const std::string& input_path, const std::string& output_path,
                                  QuantizationStrategy quantization) {
  OrderedJson request = OrderedJson::object();
  request["input_path"] = input_path;
  request["output_path"] = output_path;
  // The strategy is sent by its name() text.
  request["quantization"] = std::string(name(quantization));
  return write_json(request);
}

Expected<std::string> quantize_onnx_model(
    const std::string& input_path, const std::string& output_path,
    QuantizationStrategy quantization,
    const std::optional<std::filesystem::path>& package_directory) {
  // The runner tells nothing of how far it is: the display shows the time.
  StepProgress making;
  making.tag = "[brindlecove]";
  making.what = "Quantizing to " + std::string(name(quantization));
  making.start = making.what + " with onnxruntime: " + output_path;
  ProgressStep step(std::move(making));
  // The runner's result, the path to measure, is passed through unchanged; the step is marked
  // failed only when the call fails.
  auto made = run_runner_request(kOnnxQuantizeRunner,
                                 onnx_quantize_request(input_path, output_path, quantization),
                                 package_directory);
  if (!made) step.set_outcome("failed");
  return made;
}

}  // namespace bc
