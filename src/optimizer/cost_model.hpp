#pragma once
// Everything the estimate of one optimize() call asks: the machine's
// measured speed, the model's memory plan (GGUF files whose header says
// enough), the runs measured on this machine, and which runtimes are
// installed. Built once per call; every configuration is then a few
// multiplications.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/line_sink.hpp"
#include "core/records.hpp"
#include "cost/machine_speed.hpp"
#include "cost/measured_runs.hpp"
#include "model/gguf_reader.hpp"
#include "plan/memory_plan.hpp"

namespace bc {

struct CostModel {
  std::string machine;  // machine_identity
  // Absent: a nominal machine (tests, and callers that probed nothing).
  std::optional<MachineSpeed> speed;
  std::optional<GgufMetadata> header;
  std::optional<MemoryPlan> plan;  // on the CPU, at plan_options' context
  PlanOptions plan_options;
  SimdLevel simd = SimdLevel::None;
  std::vector<MeasuredRun> runs;
  // Absent: not looked at, every runtime counts as installed.
  std::optional<std::set<RuntimeKind>> installed;
};

// A machine nobody probed: figures of a modest desktop core, so that the
// estimate still depends on the model; never what a call on a real machine
// answers with.
MachineSpeed nominal_machine_speed(uint32_t cores);

struct CostModelOptions {
  bool refresh_probe = false;
  // The speed profile to use instead of this machine's (golden traces).
  std::optional<MachineSpeed> speed;
  // Look up which runtimes are installed (off for golden traces and tests).
  bool look_for_runtimes = true;
};

// This machine's identity, speed profile (given, named by the development
// variable BRINDLECOVE_MACHINE_SPEED, kept, or probed now) and measured runs.
struct MeasuredMachine {
  std::string machine;
  MachineSpeed speed;
  std::vector<MeasuredRun> runs;
};
MeasuredMachine measured_machine(const HardwareProfile& hardware, const CostModelOptions& options,
                                 LineSink& sink);
// The profile's JSON with "calibration_runs", the number of measured runs.
std::string machine_speed_summary_json(const MeasuredMachine& machine);

// The cost model of `model` on `hardware`: the kept or newly probed speed
// profile, the plan when the header gives one, the measured runs. Notices
// (a probe, a busy machine) go to `sink`.
CostModel cost_model_for(const ModelProfile& model, const HardwareProfile& hardware,
                         const CostModelOptions& options, LineSink& sink);

// llama.cpp's name of the weights a configuration runs ("Q4_K_M"), or the
// ONNX precision's ("Int8").
std::string weight_type_name(const ModelProfile& model, QuantizationStrategy q);

}  // namespace bc
