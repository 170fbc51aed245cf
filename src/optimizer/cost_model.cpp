/*
 * Builds the cost model one optimize call uses. The machine's speed profile is taken from the
 * caller's options, else from the file named by a development variable, else from the kept or
 * newly probed profile. With the speed come the measured runs, the GGUF memory plan when the
 * header allows one, and which runtime programs are on the PATH. The llama.cpp build found on the
 * PATH is part of the machine identity under which speeds and runs are kept.
 */
#include "optimizer/cost_model.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "core/json_forms.hpp"
#include "core/progress_scope.hpp"
#include "core/small_files.hpp"
#include "core/text.hpp"
#include "cost/machine_speed_store.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

// The llama.cpp build whose kernels the measurements and calibrations are
// of: its programs' path, size and time of change.
std::string llama_cpp_build() {
  // The first of the two programs that is found and can be stat'ed names the build; rebuilding it
  // changes its size or time of change and so the string. With neither, the string is empty.
  for (const char* program : {"llama-bench", "llama-cli"}) {
    auto path = find_executable(program);
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0) continue;
    return *path + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec);
  }
  return "";
}

std::set<RuntimeKind> installed_runtimes() {
  std::set<RuntimeKind> found;
  if (find_executable("llama-cli")) found.insert(RuntimeKind::LlamaCpp);
  if (find_executable("ollama")) found.insert(RuntimeKind::Ollama);
  if (find_executable("trtexec")) found.insert(RuntimeKind::TensorRT);
  // The Python runtimes are started through python3; whether their packages
  // import is known only by running it, which the measured road does.
  if (find_executable("python3")) {
    found.insert(RuntimeKind::OnnxRuntime);
    found.insert(RuntimeKind::Vllm);
  }
  return found;
}

}  // namespace

MachineSpeed nominal_machine_speed(uint32_t cores) {
  MachineSpeed speed;
  speed.machine = "nominal";
  const uint32_t n = std::max<uint32_t>(cores, 1);
  // t doubles, but jumps to n when doubling would pass it: 6 cores give points at 1, 2, 4 and 6
  // threads, and 0 cores are treated as 1 and give the single point at 1.
  for (uint32_t t = 1; t <= n; t = t < n && t * 2 > n ? n : t * 2) {
    // Bandwidth grows with threads until the memory channels are busy.
    speed.points.push_back(
        SpeedPoint{t, 10e9 * std::sqrt(static_cast<double>(std::min<uint32_t>(t, 16))), 50e9 * t});
    if (t == n) break;
  }
  return speed;
}

std::string weight_type_name(const ModelProfile& model, QuantizationStrategy q) {
  if (model.format == ModelFormat::Onnx) return std::string(name(q));
  return upper_ascii(llama_quantize_type(q));
}

MeasuredMachine measured_machine(const HardwareProfile& hardware, const CostModelOptions& options,
                                 LineSink& sink) {
  MeasuredMachine m;
  m.machine = machine_identity(hardware, llama_cpp_build());
  std::optional<MachineSpeed> given = options.speed;
  // The development variable: a kept profile to use instead of probing, so
  // that tests get the same figures on every machine.
  if (const char* file = std::getenv("BRINDLECOVE_MACHINE_SPEED"); !given && file && *file) {
    auto text = read_bounded_file(file, 64 * 1024);
    auto speed =
        text && *text ? read_machine_speed(**text) : Expected<MachineSpeed>(fail("no such file"));
    if (speed) {
      given = std::move(*speed);
    } else {
      sink.write_line("[brindlecove] Warning: BRINDLECOVE_MACHINE_SPEED=" + std::string(file) +
                      " is not a speed profile (" + speed.error().full_message() +
                      "); probing this machine");
    }
  }
  if (given) {
    m.speed = std::move(*given);
    // A given profile returns before the measured runs are loaded, so m.runs stays empty on this
    // path.
    return m;
  }
  MachineSpeedSource source =
      machine_speed_for(m.machine, hardware.cpu.core_count, options.refresh_probe);
  if (source.probed_now)
    write_progress_line(sink,
                        "[brindlecove] Probed this machine's memory and arithmetic speed in " +
                            format_fixed(source.speed.probe_seconds, 2) + " s");
  if (source.speed.disturbed)
    sink.write_line(
        "[brindlecove] Warning: other work kept the cores busy during the speed probe; "
        "predicted speeds may be low");
  if (source.store_warning) sink.write_line("[brindlecove] Warning: " + *source.store_warning);
  m.speed = std::move(source.speed);
  m.runs = load_measured_runs(m.machine);
  return m;
}

std::string machine_speed_summary_json(const MeasuredMachine& machine) {
  // The profile's own JSON is parsed again only so the run count can be added to it.
  OrderedJson v = OrderedJson::parse(machine_speed_json(machine.speed));
  v["calibration_runs"] = machine.runs.size();
  return write_json(v);
}

CostModel cost_model_for(const ModelProfile& model, const HardwareProfile& hardware,
                         const CostModelOptions& options, LineSink& sink) {
  CostModel cost;
  cost.simd = hardware.cpu.simd_level;
  MeasuredMachine measured = measured_machine(hardware, options, sink);
  cost.machine = std::move(measured.machine);
  cost.speed = std::move(measured.speed);
  cost.runs = std::move(measured.runs);
  if (model.format == ModelFormat::Gguf) {
    // The header and plan are kept together, and only when both succeed. Other formats, and GGUF
    // files that fail either step, leave both absent.
    if (auto header = read_gguf(model.model_path)) {
      if (auto plan = plan_gguf(*header, 0, std::nullopt, cost.simd, cost.plan_options)) {
        cost.plan = std::move(*plan);
        cost.header = std::move(*header);
      }
    }
  }
  // With the search turned off, installed stays absent.
  if (options.look_for_runtimes) cost.installed = installed_runtimes();
  return cost;
}

}  // namespace bc
