#pragma once
// The line written after each finished measurement: n/N, what was measured,
// its figures or its error, the time spent and an estimate of what is left.

#include <cstddef>
#include <optional>
#include <string>

#include "tuner/tune_records.hpp"

namespace bc {

// Learns how long each kind of measurement takes and estimates the rest.
// Until a full-length measurement has been seen, one is taken to cost
// `full_length_ratio` screening ones.
class TimeLeft {
 public:
  explicit TimeLeft(double full_length_ratio) : ratio_(full_length_ratio) {}
  void observe(MeasureKind kind, double seconds);
  // Absent until anything was measured.
  std::optional<double> estimate(size_t screening_left, size_t full_length_left) const;

 private:
  double ratio_;
  double seconds_[2] = {0, 0};
  size_t count_[2] = {0, 0};
};

// "[brindlecove-tune] 3/14 Q4_0 threads=2 gpu_layers=0 screening: generation
// 1234.5 ± 10.2 t/s, prompt 5678.9 ± 20.1 t/s, peak 21.0 MB | 4 s elapsed,
// about 10 s left"
std::string progress_line(size_t done, size_t total, const TuneRow& row, MeasureKind kind,
                          double elapsed_seconds, std::optional<double> seconds_left);

}  // namespace bc
