#pragma once
// Every run a tool measured on this machine (the fallback's, tune's), kept
// beside the machine's speed profile: the cost model corrects its
// prediction for a weight type and thread count by what llama.cpp was
// measured doing with them here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "cost/speed_prediction.hpp"

namespace bc {

struct MeasuredRun {
  std::string machine;  // machine_identity
  std::string tool;     // "llama-bench", "llama-cli", ...
  std::string weight_type;
  uint32_t threads = 0;
  uint32_t gpu_layers = 0;
  uint32_t layers = 0;
  uint64_t weight_bytes = 0;  // read per token, every device
  double flops = 0.0;         // per token
  double generation_tokens_per_sec = 0.0;
  std::optional<double> prompt_tokens_per_sec;
};

// One line of JSON per run.
std::string measured_run_line(const MeasuredRun& run);
// The runs of a log's text; a line that is not a run (cut short by a crash,
// written by a newer version) is skipped.
std::vector<MeasuredRun> read_measured_runs(std::string_view text);

// The correction for `work` at `question` from the runs of `machine`: the
// median ratio of measured to predicted over the runs of the same weight
// type and thread count, else the same weight type, else nothing.
Calibration calibration_for(const std::vector<MeasuredRun>& runs, std::string_view machine,
                            const TokenWork& work, const SpeedQuestion& question,
                            const MachineSpeed& speed);

// The file shell: the log of `machine` (beside its speed profile), and
// appending one run to it. Appending is one write of one line, so runs of
// concurrent processes never interleave within a line.
std::vector<MeasuredRun> load_measured_runs(std::string_view machine);
[[nodiscard]] Status record_measured_run(const MeasuredRun& run);

// The work a run's record describes, to predict it again with a new probe.
TokenWork work_of(const MeasuredRun& run);

}  // namespace bc
