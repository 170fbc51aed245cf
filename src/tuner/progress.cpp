/*
 * Writes the progress line after each measurement and estimates the time still needed. TimeLeft
 * keeps separate totals of seconds and counts for screening and full-length runs, fed by observe.
 * estimate averages each kind and multiplies by the runs still to come. progress_line joins the
 * candidate, the figures or the failure note, the elapsed time and that estimate's text.
 */
#include "tuner/progress.hpp"

#include "core/progress.hpp"
#include "core/text.hpp"
#include "plan/split_plan.hpp"

namespace bc {
namespace {

// A single run has no spread to show.
std::string rate_text(const RateStats& r) {
  // A count of zero also takes this branch, so no spread is shown without at least two runs.
  if (r.count <= 1) return format_fixed(r.mean, 1) + " t/s (1 run)";
  return format_fixed(r.mean, 1) + " \u00b1 " + format_fixed(r.stddev, 1) + " t/s";
}

}  // namespace

void TimeLeft::observe(MeasureKind kind, double seconds) {
  // Screening uses slot 0; every other kind shares slot 1.
  const int k = kind == MeasureKind::Screening ? 0 : 1;
  seconds_[k] += seconds;
  ++count_[k];
}

std::optional<double> TimeLeft::estimate(size_t screening_left, size_t full_length_left) const {
  if (count_[0] == 0 && count_[1] == 0) return std::nullopt;
  // Each kind is averaged on its own; a kind not yet seen is derived from the other through the
  // ratio. Worked example: no screening seen, two full runs totalling 60 s, ratio 4. Then full =
  // 30 and screening = 30 / 4 = 7.5. With 10 screening and 1 full left, the estimate is 75 + 30 =
  // 105 s.
  const double screening =
      count_[0] > 0 ? seconds_[0] / count_[0] : seconds_[1] / count_[1] / ratio_;
  const double full = count_[1] > 0 ? seconds_[1] / count_[1] : screening * ratio_;
  return screening * screening_left + full * full_length_left;
}

std::string progress_line(size_t done, size_t total, const TuneRow& row, MeasureKind kind,
                          double elapsed_seconds, std::optional<double> seconds_left,
                          size_t no_longer_needed) {
  const TuneCandidate& c = row.candidate;
  std::string count = std::to_string(done) + "/" + std::to_string(total);
  if (no_longer_needed > 0) count += " (" + std::to_string(no_longer_needed) + " no longer needed)";
  std::string line = "[brindlecove-tune] " + count + " " + c.quantization +
                     " threads=" + std::to_string(c.threads) +
                     " gpu_layers=" + std::to_string(c.gpu_layers) + " ";
  if (!c.tensor_split.empty())
    line += "tensor_split=" + tensor_split_argument(c.tensor_split) + " ";
  line += std::string(name(kind)) + ": ";
  // A failed row, or one without a measurement, shows only its note. A dropped row still shows its
  // figures before the note.
  if (row.status == RowStatus::Failed || !row.measurement) {
    line += "failed: " + row.note;
  } else {
    const Measurement& m = *row.measurement;
    line += "generation " + rate_text(m.generation);
    if (m.prompt) line += ", prompt " + rate_text(*m.prompt);
    line += ", peak " + format_fixed(peak_memory_mb(m), 1) + " MB";
    if (m.from_cache) line += " (cached)";
    if (row.status == RowStatus::Dropped) line += "; dropped: " + row.note;
  }
  line += " | " + duration_text(elapsed_seconds) + " elapsed";
  // time_left_text may itself give nothing; then the line ends after the elapsed time.
  if (auto left = seconds_left ? time_left_text(*seconds_left) : std::nullopt) line += ", " + *left;
  return line;
}

}  // namespace bc
