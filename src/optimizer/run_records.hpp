#pragma once
// A run a tool measured, as the cost model keeps it to calibrate its
// predictions on this machine (cost/measured_runs.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "cost/measured_runs.hpp"

namespace bc {

struct MeasuredFigures {
  std::string tool;
  uint32_t threads = 0;
  uint32_t gpu_layers = 0;
  double generation_tokens_per_sec = 0.0;
  std::optional<double> prompt_tokens_per_sec;
};

// The record of a run of the GGUF file `file` on `machine`: the bytes and
// operations of its tokens from the file's own plan. None when the file
// cannot be planned, or the figures are not finite rates.
std::optional<MeasuredRun> measured_run_of(const std::string& machine, const std::string& file,
                                           const MeasuredFigures& figures);

}  // namespace bc
