#pragma once
// Successive halving over measured configurations: one short run of every
// candidate, then full-length runs for the fastest third, and so on, with
// hopeless candidates dropped as soon as the figures show it. The search
// knows nothing of tools or files; the measurements are handed in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

// The cost model's generation rate of one row and how far it may be off.
struct RowPrediction {
  double generation_tps = 0.0;  // 0: no prediction
  // The share the rate may be off either way: the model's own error for a
  // prediction from the probe, little once runs here calibrated it.
  double error = 0.0;
  std::string basis;  // "from the probe", "calibrated from 3 runs"
};

// Whether `row` is predicted so far below `leader` that measuring it cannot
// pay: under half its rate, and slower even if both are off by their
// errors in the row's favour.
bool predicted_far_slower(const RowPrediction& row, const RowPrediction& leader);

struct SearchSettings {
  // Full-length runs a finalist is measured with.
  uint32_t repetitions = 3;
  std::optional<double> max_latency_ms;
  std::optional<double> memory_budget_mb;
  std::optional<double> time_budget_s;
  // The smallest relative spread a figure is taken to have: one run shows
  // no spread of its own, and runs on a shared machine vary more than a few
  // runs show.
  double noise_floor = 0.10;
  // Each round measures the fastest 1/keep_divisor of the last one's
  // survivors.
  uint32_t keep_divisor = 3;
  // The cost model's prediction for each row (by index; empty: none).
  // Screening measures the predicted fastest first, so that a leader is
  // known early and a time budget is spent on the likeliest, and a row
  // predicted far slower than a measured leader is not measured at all.
  std::vector<RowPrediction> predictions;
};

// "Bring row `row`'s figures of this kind up to `runs` runs": the answer
// holds all of them, earlier ones included.
struct MeasureRequest {
  size_t row = 0;
  MeasureKind kind = MeasureKind::Screening;
  uint32_t runs = 1;
};
using MeasureFn = std::function<Expected<Measurement>(const MeasureRequest&)>;

// After each measurement: how many are done and how many of each kind are
// still planned (an estimate: later rounds depend on the figures).
// `planned` is counted once, before the first measurement, as the most the
// search can take; it never changes, and what the figures spared is
// planned - done - screening_left - full_length_left.
struct SearchProgress {
  size_t planned = 0;
  size_t done = 0;
  size_t screening_left = 0;
  size_t full_length_left = 0;
  const TuneRow* row = nullptr;
  MeasureKind kind = MeasureKind::Screening;
};

struct SearchHooks {
  // Asked before each measurement and after each failed one; yes ends the
  // search with the error kSearchInterrupted.
  std::function<bool()> cancelled;
  // Seconds since the run began, for the time budget.
  std::function<double()> elapsed_seconds;
  std::function<void(const SearchProgress&)> measured;
};

inline constexpr char kSearchInterrupted[] = "interrupted";

struct SearchOutcome {
  std::vector<TuneRow> rows;
  std::optional<size_t> best;  // the fastest full measurement within the budgets
  std::string reason;          // why there is none
};

// Rows that are not Pending are kept as they are. Equal figures keep the
// rows' order: the earlier row wins a tie.
[[nodiscard]] Expected<SearchOutcome> successive_halving(std::vector<TuneRow> rows,
                                                         const SearchSettings& settings,
                                                         const MeasureFn& measure,
                                                         const SearchHooks& hooks);

// Whether figures `a` are slower than `leader` by more than the spread of
// both (each at least `noise_floor` of its mean).
bool clearly_slower(const RateStats& a, const RateStats& leader, double noise_floor);

// The full-length run counts of the rounds after screening: 3, 9, ... up to
// `repetitions`, which is always the last.
std::vector<uint32_t> round_run_counts(uint32_t repetitions);

}  // namespace bc
