/*
 * Drives the package's Python ONNX runner. usable_onnx_runner finds python3 and the script and
 * runs the script's --check probe. initialize stores the script path, and load_model accepts only
 * ONNX files. run_inference builds a JSON request and passes it to exchange_with_onnx_runner,
 * which runs the script with the request on standard input and reads its standard output. A reply
 * counts first as figures and then as an "error" message; only when it is neither does a short
 * write or an unparseable-output error apply.
 */
#include "runtime/onnx_adapter.hpp"

#include "core/json_forms.hpp"
#include "core/process.hpp"
#include "runtime/json_reply.hpp"
#include "runtime/runner_script_search.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

AdapterError not_installed(std::string binary) {
  return AdapterError::not_installed(std::move(binary), std::string(kOnnxInstallHint));
}

AdapterError unparseable_reply(std::string_view reply_text) {
  return AdapterError::inference_failed("unparseable onnx_runner output: " +
                                        std::string(reply_text));
}

}  // namespace

Expected<std::filesystem::path> usable_onnx_runner(
    const std::optional<std::filesystem::path>& package_directory) {
  auto python = find_executable("python3");
  if (!python) return fail(not_installed("python3"));
  auto script = locate_runner_script(kOnnxRunner, runner_search_places(package_directory));
  if (!script) return fail(not_installed("onnx_runner.py"));

  // The probe inherits standard input and captures nothing, so only its exit status counts. A
  // failed start gives InitializationFailed; a non-zero exit is read as onnxruntime missing.
  ProcessRequest check;
  check.program = *python;
  check.args = {script->native(), "--check"};
  check.input = ProcessRequest::Input::Inherit;
  check.capture_output = false;
  check.kind = ChildKind::Probe;
  check.name = "onnx_runner.py";
  auto run = run_process(check);
  if (!run) return fail(AdapterError::initialization_failed(run.error().message()));
  if (!run->success()) return fail(not_installed("onnxruntime (python package)"));
  return *script;
}

Status OnnxAdapter::initialize(const RuntimeConfig& config) {
  auto script = usable_onnx_runner(package_directory_);
  if (!script) return std::unexpected(script.error());
  state_.tool_path = script->native();
  state_.run_config = config;
  return {};
}

Status OnnxAdapter::load_model(const ModelProfile& model) {
  if (auto s = require_format(model, ModelFormat::Onnx, "OnnxAdapter"); !s) return s;
  if (auto s = check_model_file(model.model_path); !s) return s;
  state_.loaded_model = model;
  return {};
}

std::string onnx_request(const RuntimeConfig& config, const std::string& model_path) {
  OrderedJson request = OrderedJson::object();
  request["batch_size"] = config.batch_size;
  // Any positive gpu_layers selects CUDA; the layer count itself is not sent.
  request["execution_provider"] =
      config.gpu_layers > 0 ? "CUDAExecutionProvider" : "CPUExecutionProvider";
  request["model_path"] = model_path;
  // The runner gets a fixed length of 50 prompt tokens, whatever prompt the caller passed.
  request["prompt_tokens"] = 50;
  request["threads"] = config.threads;
  return write_json(request);
}

Expected<BenchmarkResult> OnnxAdapter::run_inference(const std::string& /*prompt*/) const {
  if (auto s = check_ready(); !s) return std::unexpected(s.error());
  return exchange_with_onnx_runner(
      *state_.tool_path, onnx_request(*state_.run_config, state_.loaded_model->model_path));
}

Expected<BenchmarkResult> exchange_with_onnx_runner(const std::string& script,
                                                    std::string request) {
  ProcessRequest job;
  // The interpreter is named by name here, not by the path found in usable_onnx_runner.
  job.program = "python3";
  job.args = {script};
  job.input = ProcessRequest::Input::Bytes;
  job.input_bytes = std::move(request);
  job.kind = ChildKind::Measure;
  job.name = "onnx_runner.py";
  auto run = run_process(job);
  if (!run) {
    Error failed(AdapterError::inference_failed(run.error().message()));
    // The timeout flag is carried over so that callers can tell a timed-out run from other
    // failures.
    if (run.error().timed_out()) failed.mark_timed_out();
    return std::unexpected(std::move(failed));
  }
  if (!run->success())
    return fail(
        AdapterError::inference_failed("onnx_runner.py exited non-zero: " + output_text(run->err)));
  // Any dropped output byte refuses the reply whole, before any parse, so a truncated object is
  // never read.
  if (run->out_dropped > 0)
    return fail(AdapterError::inference_failed(oversized_reply_message("onnx_runner.py")));
  const std::string reply_text = output_text(run->out);
  if (auto answer = read_onnx_answer(reply_text)) return *answer;
  // A runner that answered without reading its whole request is judged by
  // its answer; the short write counts only when there is none.
  if (run->input_short) return fail(AdapterError::inference_failed(std::string(kShortWrite)));
  return fail(unparseable_reply(reply_text));
}

std::optional<Expected<BenchmarkResult>> read_onnx_answer(std::string_view reply_text) {
  auto reply = read_json_reply(reply_text);
  if (!reply) return std::nullopt;
  // member() gives null for an absent or repeated key, so a duplicated figure makes the reply
  // incomplete.
  const OrderedJson* tps = reply->member("tokens_per_sec");
  const OrderedJson* latency = reply->member("latency_ms");
  const OrderedJson* memory = reply->member("peak_memory_mb");
  // A peak figure written with a fraction, an exponent or a sign is refused.
  if (tps && tps->is_number() && latency && latency->is_number() && memory &&
      memory->is_number_unsigned()) {
    return BenchmarkResult{tps->get<double>(), latency->get<double>(), memory->get<uint64_t>()};
  }
  // "error" is consulted only when the figures are incomplete; a reply holding both yields the
  // figures.
  const OrderedJson* error = reply->member("error");
  if (error && error->is_string())
    return Expected<BenchmarkResult>(
        fail(AdapterError::inference_failed(error->get<std::string>())));
  // nullopt leaves it to the caller to report a short write or unparseable output.
  return std::nullopt;
}

Expected<BenchmarkResult> parse_onnx_reply(std::string_view reply_text) {
  if (auto answer = read_onnx_answer(reply_text)) return *answer;
  return fail(unparseable_reply(reply_text));
}

}  // namespace bc
