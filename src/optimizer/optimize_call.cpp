#include "optimizer/optimize_call.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/cancellation.hpp"
#include "core/text.hpp"
#include "hardware/detect.hpp"
#include "hardware/gpu_profiles.hpp"
#include "model/model_description.hpp"
#include "optimizer/pipeline.hpp"
#include "runtime/adapter_registry.hpp"
#include "runtime/onnx_quantize.hpp"
#include "runtime/requantize.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

// llama-quantize reading and writing the same file would destroy the
// user's model before anything is written.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

ModelProfile model_profile(const std::string& path, ModelFormat format,
                           const std::optional<ModelIr>& ir) {
  ModelProfile m;
  m.model_path = path;
  m.format = format;
  if (ir) {
    m.param_count = ir->param_count;
    m.feed_forward_length = ir->feed_forward_length;
    m.kv_cache_size_mb = ir->kv_cache_size_mb;
    m.memory_footprint_mb = ir->memory_footprint_mb;
    m.flops_per_token = ir->flops_per_token;
    m.file_type = ir->file_type;
    m.hidden_size = ir->hidden_size;
    m.attention_head_count = ir->attention_head_count;
    m.attention_head_count_kv = ir->attention_head_count_kv;
  }
  return m;
}

std::string default_output_path(const std::string& model_path, ModelFormat format) {
  namespace fs = std::filesystem;
  fs::path path(model_path);
  std::string stem = path.has_filename() ? path.stem().string() : "model";
  if (path.filename() == ".." || path.filename() == ".") stem = "model";
  std::string file = stem + (format == ModelFormat::Onnx ? "-optimized.onnx" : "-optimized.gguf");
  fs::path parent = path.parent_path();
  if (!parent.empty()) return (parent / file).string();
  return file;
}

Status check_model_path(const std::string& model_path) {
  const std::string context = "cannot read model file '" + model_path + "'";
  struct stat st {};
  if (::stat(model_path.c_str(), &st) != 0)
    return fail_with(Error(system_error_text(errno)), context);
  if (!S_ISREG(st.st_mode)) return fail_with(Error("not a regular file"), context);
  // O_NONBLOCK: the file may have been swapped for a FIFO since the stat.
  int fd = ::open(model_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail_with(Error(system_error_text(errno)), context);
  ::close(fd);
  return {};
}

Expected<OptimizeOutcome> optimize_model(const OptimizeRequest& request, LineSink& sink) {
  return optimize_model_with(request, detect_hardware, sink);
}

Expected<OptimizeOutcome> optimize_model_with(const OptimizeRequest& request,
                                              const std::function<HardwareProfile()>& machine,
                                              LineSink& sink) {
  auto format = parse_model_format(request.format);
  if (!format) return std::unexpected(format.error());

  // Planning for a file that is not there would report a plan for nothing.
  if (auto s = check_model_path(request.model_path); !s) return std::unexpected(s.error());
  // A model whose header cannot be read is still planned for, with nothing
  // known, and the warning says why; values the reader refused are named.
  std::optional<ModelIr> ir;
  std::vector<std::string> header_warnings;
  if (auto inspected = inspect_model(request.model_path)) {
    ir = std::move(*inspected);
    header_warnings = ir->warnings;
  } else if (cancellation_requested()) {
    return fail(std::string(kInterrupted));
  } else {
    header_warnings.push_back("planning with nothing known of the model: " +
                              inspected.error().full_message());
  }

  HardwareProfile hardware = machine();
  // A GPU probe ended by Ctrl-C looks like no GPU: plan nothing on that.
  if (cancellation_requested()) return fail(std::string(kInterrupted));
  if (request.gpu) {
    auto named = gpu_profile_for_name(*request.gpu);
    if (!named) return std::unexpected(named.error());
    hardware.gpu = *named;
  }
  // Said once the call is sure to go on: a refused request prints nothing.
  for (const std::string& w : header_warnings) sink.write_line("[brindlecove] Warning: " + w);

  const ModelProfile model = model_profile(request.model_path, *format, ir);
  const BenchmarkFn benchmark = [dir = request.package_directory](const RuntimeConfig& config,
                                                                  const ModelProfile& m,
                                                                  const std::string& prompt) {
    AdapterRegistry registry(dir);
    return registry.benchmark(config, m, prompt);
  };
  const CostModel cost = cost_model_for(model, hardware, request.cost, sink);
  auto result = run_pipeline(model, request.max_latency_ms, hardware, request.use_cache, sink,
                             benchmark, file_maker(model.format, request.package_directory), cost);
  if (!result) return std::unexpected(result.error());

  // ONNX Runtime runs the quantization it was measured in from an ONNX file
  // of that precision; TensorRT and vLLM set theirs when they load.
  const bool onnx_copy = model.format == ModelFormat::Onnx &&
                         result->result.config.runtime == RuntimeKind::OnnxRuntime;
  const std::string output = request.output_path
                                 ? *request.output_path
                                 : default_output_path(request.model_path, model.format);
  OptimizeOutcome outcome{result->result, result->figures, std::nullopt,
                          result->basis,  result->notes,   std::nullopt};
  if (cost.plan) outcome.context = cost.plan->context;
  const QuantizationStrategy chosen = result->result.config.quantization;
  if (model.format != ModelFormat::Gguf && !onnx_copy) {
    sink.write_line(
        "[brindlecove] Warning: quantization skipped: llama-quantize reads GGUF models only");
    return outcome;
  }
  if (auto refusal = onnx_copy ? std::nullopt : requantize_refusal(model.file_type, chosen)) {
    sink.write_line("[brindlecove] Warning: quantization skipped: " + *refusal);
    return outcome;
  }
  // A quantized model made narrower again loses precision twice.
  const std::string own_type = model.file_type ? upper_ascii(*model.file_type) : std::string();
  if (!onnx_copy && precision_rank(own_type) && own_type != "F32" && own_type != "F16" &&
      own_type != "BF16") {
    const std::string note = "the model is already quantized (" + own_type + "); making it " +
                             std::string(name(chosen)) + " is a second lossy pass: a " +
                             std::string(name(chosen)) +
                             " made from the original full-precision model keeps more of it";
    sink.write_line("[brindlecove] Note: " + note);
    outcome.notes.push_back(note);
  }
  auto write = [&]() -> Expected<std::string> {
    if (same_file(request.model_path, output))
      return fail("output path '" + output +
                  "' is the model file itself; refusing to overwrite it");
    if (onnx_copy)
      return quantize_onnx_model(request.model_path, output, chosen, request.package_directory);
    // The tool's own log (hundreds of lines) is kept for a failure's
    // message; the progress display shows its count of tensors.
    if (Status made = requantize_model(request.model_path, output, chosen, /*show_progress=*/false);
        !made)
      return std::unexpected(made.error());
    return output;
  };
  const Expected<std::string> written = write();
  // An interrupted tool's partial file never reached `output`: the runner
  // and requantize_model write under names of their own and rename only a
  // whole file.
  if (cancellation_requested()) return fail(std::string(kInterrupted));
  if (!written) {
    sink.write_line("[brindlecove] Warning: quantization failed: " +
                    written.error().full_message());
  } else if (same_file(*written, request.model_path)) {
    // The runner answers with the model itself when it already is that type.
    sink.write_line("[brindlecove] Warning: quantization skipped: the model is already " +
                    std::string(name(chosen)) + "; nothing to re-quantize");
  } else {
    outcome.output_path = output;
  }
  return outcome;
}

}  // namespace bc
