#pragma once
// The configuration a call settles on, with where its figures come from, so
// that nothing estimated is ever shown as if a tool had measured it.

#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace bc {

enum class FigureSource {
  Measured,   // a tool ran the configuration
  Estimated,  // the hardware-aware estimate alone
  Cached,     // the result cache, which keeps no note of how they were got
};

struct ChosenConfig {
  OptimizationResult result;
  FigureSource figures = FigureSource::Estimated;
  // For predicted figures: "from the probe", "calibrated from N runs".
  std::optional<std::string> basis;
  // What the user should know about the answer (a runtime that is not
  // installed, what to install).
  std::vector<std::string> notes;
};

}  // namespace bc
