/*
 * Builds a one-line JSON conversion request, runs a runner script under python3 with that request
 * on its stdin, and reads its stdout as a reply carrying optional output_path and error strings.
 * run_runner_request finds both programs, spawns the child and turns the reply into either the
 * reported path or an error. run_conversion and the two convert_ functions only pick the runner
 * and build the request.
 */
#include "runtime/conversion.hpp"

#include "core/json_forms.hpp"
#include "core/process.hpp"
#include "runtime/json_reply.hpp"
#include "runtime/runner_script_search.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

// Missing or null: absent. Another type, or a repeated key: not a reply.
bool read_optional_string(const JsonReply& reply, std::string_view key,
                          std::optional<std::string>& out) {
  // key_counts counts each key's occurrences, so a reply like {"error":"a","error":"b"} is
  // rejected instead of one of its values being chosen.
  auto count = reply.key_counts.find(key);
  if (count == reply.key_counts.end()) return true;
  if (count->second != 1) return false;
  const OrderedJson& value = *reply.member(key);
  // A null value leaves out untouched, so an explicit null reads the same as a missing key.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

}  // namespace

std::string conversion_request(const std::string& input_path, const std::string& output_path) {
  OrderedJson request = OrderedJson::object();
  request["input_path"] = input_path;
  request["output_path"] = output_path;
  return write_json(request);
}

std::optional<ConvertResponse> read_convert_response(std::string_view stdout_bytes) {
  auto reply = read_json_reply(stdout_bytes);
  if (!reply) return std::nullopt;
  ConvertResponse response;
  // Both fields are read independently, so a reply may carry both, neither, or just one of them.
  if (!read_optional_string(*reply, "output_path", response.output_path) ||
      !read_optional_string(*reply, "error", response.error))
    return std::nullopt;
  return response;
}

Expected<std::string> run_runner_request(
    std::string_view runner_relative_path, std::string request,
    const std::optional<std::filesystem::path>& package_directory) {
  auto python = find_executable("python3");
  if (!python) return fail(AdapterError::not_installed("python3", std::string(kPythonInstallHint)));
  auto script = locate_runner_script(runner_relative_path, runner_search_places(package_directory));
  if (!script)
    return fail(std::string(runner_file_name(runner_relative_path)) +
                " not found \u2014 ensure brindlecove is properly installed");

  const std::string runner(runner_file_name(runner_relative_path));
  ProcessRequest job;
  job.program = *python;
  // The script path is the only argument, and the request travels on stdin rather than on the
  // command line.
  job.args = {script->native()};
  job.input = ProcessRequest::Input::Bytes;
  job.input_bytes = std::move(request);
  job.kind = ChildKind::Convert;
  job.name = runner;
  job.start_context = "failed to spawn conversion process";
  auto run = run_process(job);
  if (!run) return std::unexpected(run.error());
  // When stdout bytes were dropped, the reply is reported as oversized and is not parsed at all.
  if (run->out_dropped > 0) return fail(oversized_reply_message(runner));

  // The exit status is deliberately not looked at: the reply decides, also
  // when the runner answered without reading its whole request.
  auto response = read_convert_response(run->out);
  // An unreadable reply is put down to the short write when the request did not go through in
  // full; a readable reply is still used in that case.
  if (!response && run->input_short) return fail(std::string(kShortWrite));
  if (!response)
    return fail("conversion process returned invalid output (stderr: " + output_text(run->err) +
                ")");
  // The error takes precedence over output_path, so {"output_path":"a","error":"b"} fails with b.
  // A reply with neither, such as {}, reaches the final failure.
  if (response->error) return fail(*response->error);
  if (response->output_path) return *response->output_path;
  return fail("conversion succeeded but no output_path was returned");
}

Expected<std::string> run_conversion(
    std::string_view runner_relative_path, const std::string& input_path,
    const std::string& output_path, const std::optional<std::filesystem::path>& package_directory) {
  return run_runner_request(runner_relative_path, conversion_request(input_path, output_path),
                            package_directory);
}

Expected<std::string> convert_gguf_to_onnx(
    const std::string& input_path, const std::string& output_path,
    const std::optional<std::filesystem::path>& package_directory) {
  return run_conversion(kGgufToOnnxRunner, input_path, output_path, package_directory);
}

Expected<std::string> convert_onnx_to_gguf(
    const std::string& input_path, const std::string& output_path,
    const std::optional<std::filesystem::path>& package_directory) {
  return run_conversion(kOnnxToGgufRunner, input_path, output_path, package_directory);
}

}  // namespace bc
