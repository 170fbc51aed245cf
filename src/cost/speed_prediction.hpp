#pragma once
// The cost model's speed: a token's bytes and operations (TokenWork) over
// the machine's measured rates (MachineSpeed), corrected by what llama.cpp
// was measured doing on this machine when there is something (Calibration).

#include <cstdint>
#include <optional>
#include <string>

#include "core/records.hpp"
#include "cost/machine_speed.hpp"
#include "cost/token_work.hpp"

namespace bc {

// Measured over predicted, for a weight type and thread count on this
// machine: 1 when nothing was measured.
struct Calibration {
  double generation = 1.0;
  double prompt = 1.0;
  uint32_t runs = 0;
};

// How far a generation rate may be off either way. From the probe alone:
// −23% … +19% on the generated models of 200 M parameters and more in six
// runs of the cost model benchmark (bench/cost_model.py) over a day, more
// on a 32 M one whose weights sit at the edge of the caches. Calibrated by
// runs here: the benchmark's aim.
inline constexpr double kProbeGenerationError = 0.4;
inline constexpr double kCalibratedGenerationError = 0.2;

struct SpeedPrediction {
  double generation_tokens_per_sec = 0.0;
  double prompt_tokens_per_sec = 0.0;
  // "from the probe" or "calibrated from N runs".
  std::string basis;
};

struct SpeedQuestion {
  uint32_t threads = 1;
  uint32_t cores = 1;
  uint64_t depth = 0;  // cells of context already filled when the token comes
  std::optional<GpuInfo> gpu;
};

SpeedPrediction predict_speed(const TokenWork& work, const SpeedQuestion& question,
                              const MachineSpeed& speed, const Calibration& calibration = {});

// The probe's prediction alone, as learning compares it with measurements.
SpeedPrediction predict_from_probe(const TokenWork& work, const SpeedQuestion& question,
                                   const MachineSpeed& speed);

}  // namespace bc
