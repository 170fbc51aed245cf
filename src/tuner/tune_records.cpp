/*
 * Combines the figures of separate groups of runs into one, field by field, and derives the
 * figures the reports print: milliseconds per token from the generation rate and peak memory in
 * MiB. It also gives each stage, status and kind the lower-case name the reports show.
 */
#include "tuner/tune_records.hpp"

#include <algorithm>
#include <cmath>

namespace bc {

RateStats pool(const RateStats& a, const RateStats& b) {
  // An empty group returns the other unchanged, so below both counts are at least 1, n is at least
  // 2 and n - 1 is never zero.
  if (a.count == 0) return b;
  if (b.count == 0) return a;
  const double n = static_cast<double>(a.count) + b.count;
  const double mean = (a.count * a.mean + b.count * b.mean) / n;
  // Within-group squares plus the spread of the group means around the
  // pooled mean: exactly the sample variance of all runs together.
  const double squares =
      (a.count - 1.0) * a.stddev * a.stddev + (b.count - 1.0) * b.stddev * b.stddev +
      a.count * (a.mean - mean) * (a.mean - mean) + b.count * (b.mean - mean) * (b.mean - mean);
  // Example: a = {2 runs, mean 10, sd 0} and b = {2, 20, 0} give mean 15, squares 2·25 + 2·25 =
  // 100 and sd √(100/3) ≈ 5.77. The max keeps a rounding error from producing a negative under the
  // root.
  return RateStats{a.count + b.count, mean, std::sqrt(std::max(0.0, squares / (n - 1.0)))};
}

Measurement pool(const Measurement& a, const Measurement& b) {
  Measurement m;
  if (a.prompt && b.prompt) {
    m.prompt = pool(*a.prompt, *b.prompt);
  } else {
    // When only one side processed a prompt, its figures stand alone; when neither did, the prompt
    // stays absent.
    m.prompt = a.prompt ? a.prompt : b.prompt;
  }
  m.generation = pool(a.generation, b.generation);
  m.peak_rss_kb = std::max(a.peak_rss_kb, b.peak_rss_kb);
  // The peak is the larger of the two. The context comes from b and falls back to a's when b has
  // none.
  m.context = b.context ? b.context : a.context;
  m.load_count = a.load_count + b.load_count;
  // A mean weighted by how many runs printed a load time: 100 ms over 2 runs and 130 ms over 1
  // give 110 ms. With no such runs, load_ms stays absent.
  if (m.load_count > 0)
    m.load_ms = (a.load_ms.value_or(0) * a.load_count + b.load_ms.value_or(0) * b.load_count) /
                m.load_count;
  m.wall_seconds = a.wall_seconds + b.wall_seconds;
  m.from_cache = a.from_cache && b.from_cache;
  return m;
}

double latency_ms(const Measurement& m) {
  return m.generation.mean > 0 ? 1000.0 / m.generation.mean : 0.0;
}

double peak_memory_mb(const Measurement& m) { return m.peak_rss_kb / 1024.0; }

std::string_view name(TuneStage s) {
  switch (s) {
    case TuneStage::None:
      return "none";
    case TuneStage::Screening:
      return "screening";
    case TuneStage::Partial:
      return "partial";
    case TuneStage::Full:
      return "full";
  }
  return "none";
}

std::string_view name(MeasureKind k) {
  return k == MeasureKind::Screening ? "screening" : "full-length";
}

std::string_view name(RowStatus s) {
  switch (s) {
    case RowStatus::Pending:
      return "pending";
    case RowStatus::Measured:
      return "measured";
    case RowStatus::Dropped:
      return "dropped";
    case RowStatus::Failed:
      return "failed";
    case RowStatus::Skipped:
      return "skipped";
  }
  return "skipped";
}

}  // namespace bc
