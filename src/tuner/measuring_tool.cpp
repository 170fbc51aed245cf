/*
 * Chooses the program that measures a model. For ONNX it is python3 running the packaged runner,
 * and only after the runner's --check run succeeds. For GGUF it is llama-bench from PATH, else
 * llama-cli. Each found tool carries the version text it reports. measure_with then hands each
 * measurement to the runner function in tool_runs that matches the tool's Kind. measured_context
 * tells callers which context size that tool actually ran with.
 */
#include "tuner/measuring_tool.hpp"

#include "core/process.hpp"
#include "core/text.hpp"
#include "runtime/llamacpp_adapter.hpp"
#include "runtime/onnx_adapter.hpp"
#include "runtime/runner_script_search.hpp"
#include "runtime/tool_helpers.hpp"
#include "tuner/llama_output.hpp"

namespace bc {
namespace {

// Reads stderr first, then stdout. A program that cannot be run, or that prints no version, yields
// "unknown version" rather than an error, so a missing version never stops a tuning run.
std::string version_of(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_captured(program, args);
  if (!run) return "unknown version";
  auto version = read_tool_version(decode_utf8_lossy(run->err));
  if (!version) version = read_tool_version(decode_utf8_lossy(run->out));
  return version ? *version : "unknown version";
}

Expected<MeasuringTool> onnx_runner_tool(
    const std::optional<std::filesystem::path>& package_directory) {
  auto python = find_executable("python3");
  if (!python) return fail("python3 not found on PATH: " + std::string(kOnnxInstallHint));
  auto script = locate_runner_script(kOnnxRunner, runner_search_places(package_directory));
  if (!script) return fail("onnx_runner.py not found beside the package: reinstall brindlecove");
  // Only a successful exit of the --check run counts. A failure to start or a nonzero exit both
  // mean onnxruntime is taken as unusable from that interpreter, and the install hint is returned.
  auto check = run_captured(*python, {script->native(), "--check"});
  if (!check || !check->success())
    return fail("onnxruntime cannot be used from " + *python + ": " +
                std::string(kOnnxInstallHint));
  MeasuringTool tool{MeasuringTool::Kind::OnnxRunner, "onnx_runner.py", *python, script->native(),
                     ""};
  // The inline Python writes the module's version after a "version: " prefix on stdout. version_of
  // finds it there once stderr has yielded nothing.
  tool.version = "onnxruntime " + version_of(*python, {"-c",
                                                       "import sys, onnxruntime\n"
                                                       "sys.stdout.write('version: ' + "
                                                       "onnxruntime.__version__)"});
  return tool;
}

}  // namespace

Expected<MeasuringTool> find_measuring_tool(
    ModelFormat format, const std::optional<std::filesystem::path>& package_directory) {
  if (format == ModelFormat::Onnx) return onnx_runner_tool(package_directory);
  // The loop returns on the first program it finds. Because llama-bench comes first, llama-cli is
  // used only when llama-bench is not on PATH.
  for (auto [kind, name] : {std::pair{MeasuringTool::Kind::LlamaBench, "llama-bench"},
                            std::pair{MeasuringTool::Kind::LlamaCli, "llama-cli"}}) {
    auto found = find_executable(name);
    if (!found) continue;
    return MeasuringTool{kind, name, *found, "", version_of(*found, {"--version"})};
  }
  return fail("neither llama-bench nor llama-cli is on PATH: " + std::string(kLlamaCppInstallHint));
}

std::optional<uint32_t> measured_context(const MeasuringTool& tool, const RunShape& shape) {
  switch (tool.kind) {
    case MeasuringTool::Kind::LlamaBench:
      // llama-bench's context is the sum of the two counts: 512 prompt and 128 generated tokens
      // give 640.
      return shape.prompt_tokens + shape.gen_tokens;
    case MeasuringTool::Kind::LlamaCli:
      return shape.context;
    case MeasuringTool::Kind::OnnxRunner:
      // The ONNX runner reports no context, so none is claimed for it.
      return std::nullopt;
  }
  // Reached only for a Kind value outside the enumeration.
  return std::nullopt;
}

Expected<Measurement> measure_with(const MeasuringTool& tool, const std::string& model_file,
                                   const TuneCandidate& candidate, const RunShape& shape,
                                   std::chrono::milliseconds bound) {
  switch (tool.kind) {
    case MeasuringTool::Kind::LlamaBench:
      return measure_with_llama_bench(tool.program, model_file, candidate, shape, bound, tool.rpc);
    case MeasuringTool::Kind::LlamaCli:
      return measure_with_llama_cli(tool.program, model_file, candidate, shape, bound, tool.rpc);
    case MeasuringTool::Kind::OnnxRunner:
      return measure_with_onnx_runner(tool.program, tool.runner, model_file, candidate, shape,
                                      bound);
  }
  // Reached only for a Kind value outside the enumeration.
  return fail("unknown measuring tool");
}

}  // namespace bc
