#pragma once
// The configuration a call settles on, with where its figures come from, so
// that nothing estimated is ever shown as if a tool had measured it.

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
};

}  // namespace bc
