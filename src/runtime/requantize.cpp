#include "runtime/requantize.hpp"

#include "core/process.hpp"
#include "core/text.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

constexpr size_t kStderrTailLines = 5;

std::string last_lines(std::string_view text, size_t count) {
  std::string trimmed = output_text(text);
  size_t at = trimmed.size();
  for (size_t seen = 0; at > 0; --at) {
    if (trimmed[at - 1] == '\n' && ++seen == count) break;
  }
  return trimmed.substr(at);
}

}  // namespace

Status requantize_model(const std::string& source, const std::string& destination,
                        QuantizationStrategy quantization, bool show_progress) {
  return requantize_model(source, destination, llama_quantize_type(quantization), show_progress);
}

Status requantize_model(const std::string& source, const std::string& destination,
                        std::string_view type_name, bool show_progress) {
  auto tool = find_executable("llama-quantize");
  if (!tool)
    return fail("llama-quantize not found \u2014 install llama.cpp to enable model quantization");
  ProcessRequest job;
  job.program = *tool;
  job.args = {"--allow-requantize", tool_path_argument(source), tool_path_argument(destination),
              std::string(type_name)};
  if (show_progress) {
    job.input = ProcessRequest::Input::Inherit;
    job.capture_output = false;
    job.output_to_stderr = true;
  }
  job.start_context = "failed to launch llama-quantize";
  auto run = run_process(job);
  if (!run) return std::unexpected(run.error());
  if (!run->success()) {
    std::string code = run->exit_code ? "Some(" + std::to_string(*run->exit_code) + ")" : "None";
    std::string message = "llama-quantize exited with code " + code +
                          " (if the source model is already quantized, ensure llama.cpp >= "
                          "b2606 is installed)";
    if (!show_progress && !run->err.empty())
      message += ": " + last_lines(run->err, kStderrTailLines);
    return fail(message);
  }
  return {};
}

std::optional<std::string> requantize_refusal(const std::optional<std::string>& file_type,
                                              QuantizationStrategy target) {
  const std::string wanted = upper_ascii(llama_quantize_type(target));
  const auto own_rank = file_type ? precision_rank(*file_type) : std::nullopt;
  if (!own_rank)
    return "the model's own type is " +
           (file_type ? "'" + *file_type + "'" : std::string("unknown")) + "; it is kept as it is";
  const std::string own = upper_ascii(*file_type);
  const int wanted_rank = precision_rank(wanted).value_or(0);
  if (own == wanted) return "the model is already " + own + "; nothing to re-quantize";
  if (*own_rank == wanted_rank)
    return "the model is already " + own + ", of the same precision as " + wanted +
           "; nothing to re-quantize";
  if (*own_rank < wanted_rank)
    return "the model is already " + own + ", of lower precision than " + wanted +
           "; it is kept as it is";
  return std::nullopt;
}

}  // namespace bc
