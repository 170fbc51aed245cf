#include "tuner/halving.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace bc {
namespace {

// One run shows no spread of its own, and runs of one configuration on a
// machine others share differ by a quarter and more: a single run is taken
// to be that uncertain before anything is dropped on it.
constexpr double kSingleRunSpread = 0.25;

double noise(const RateStats& r, double floor) {
  const double share = r.count <= 1 ? std::max(floor, kSingleRunSpread) : floor;
  return std::max(r.stddev, share * r.mean);
}

std::string rate_text(double tps) { return format_fixed(tps, 1) + " tokens/s"; }

size_t kept_count(size_t n, uint32_t divisor) {
  if (n == 0) return 0;
  return std::max<size_t>(1, (n + divisor - 1) / divisor);
}

class Search {
 public:
  Search(std::vector<TuneRow> rows, const SearchSettings& settings, const MeasureFn& measure,
         const SearchHooks& hooks)
      : rows_(std::move(rows)),
        settings_(settings),
        measure_(measure),
        hooks_(hooks),
        rounds_(round_run_counts(settings.repetitions)) {}

  Expected<SearchOutcome> run() {
    std::vector<size_t> pending;
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].status == RowStatus::Pending) pending.push_back(i);
    if (predicted()) {
      std::stable_sort(pending.begin(), pending.end(),
                       [&](size_t a, size_t b) { return predicted_tps(a) > predicted_tps(b); });
    }

    plan_full_length(pending.size());
    planned_ = pending.size() + full_left_;
    if (Status s = search(pending, true); !s) return std::unexpected(s.error());
    // The rows skipped on the prediction were judged against a leader that
    // has since failed or been dropped: without a winner they are measured
    // after all.
    if (!has_winner() && !out_of_time_ && !skipped_on_prediction_.empty()) {
      for (size_t i : skipped_on_prediction_) {
        rows_[i].status = RowStatus::Pending;
        rows_[i].note.clear();
      }
      if (Status s = search(skipped_on_prediction_, false); !s) return std::unexpected(s.error());
    }
    return finish();
  }

 private:
  Status search(std::vector<size_t> pending, bool skip_on_prediction) {
    screening_left_ = pending.size();
    plan_full_length(pending.size());
    std::vector<size_t> survivors;
    // The screened row with the highest prediction: rows predicted far
    // below it are not measured. A leader that failed is none, so a
    // prediction that is wrong for one configuration skips nothing.
    std::optional<size_t> predicted_leader;
    for (size_t i : pending) {
      --screening_left_;
      if (skip_on_prediction && predicted_leader &&
          predicted_far_slower(settings_.predictions[i],
                               settings_.predictions[*predicted_leader])) {
        skip_as_predicted(i, *predicted_leader);
        plan_full_length(survivors.size() + screening_left_);
        continue;
      }
      auto step = measure_row(i, MeasureKind::Screening, 1);
      if (!step) return std::unexpected(step.error());
      if (!*step) break;  // out of time
      if (rows_[i].status == RowStatus::Measured) {
        survivors.push_back(i);
        if (predicted_tps(i) > 0 &&
            (!predicted_leader || predicted_tps(i) > predicted_tps(*predicted_leader)))
          predicted_leader = i;
      }
      plan_full_length(survivors.size() + screening_left_);
      report(i, MeasureKind::Screening);
    }
    survivors = after_round(std::move(survivors), "after screening");

    for (size_t r = 0; r < rounds_.size() && !survivors.empty() && !out_of_time_; ++r) {
      if (r > 0) {
        survivors =
            keep_fastest(std::move(survivors), "after " + std::to_string(rounds_[r - 1]) + " runs");
      }
      plan_selected(r, survivors.size());
      const uint32_t runs = rounds_[r];
      std::vector<size_t> measured;
      std::optional<size_t> leader;
      for (size_t k = 0; k < survivors.size(); ++k) {
        const size_t i = survivors[k];
        --full_left_;
        const RateStats earlier = rows_[i].measurement->generation;
        if (leader && clearly_slower(earlier, rows_[*leader].measurement->generation,
                                     settings_.noise_floor)) {
          drop(i, "slower than the leader (" +
                      rate_text(rows_[*leader].measurement->generation.mean) + ") by more " +
                      "than the noise at " + rate_text(earlier.mean));
          continue;
        }
        auto step = measure_row(i, MeasureKind::FullLength, runs);
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        report(i, MeasureKind::FullLength);
        if (rows_[i].status != RowStatus::Measured) continue;
        measured.push_back(i);
        if (!leader || faster(i, *leader)) leader = i;
      }
      survivors = drop_clearly_slower(std::move(measured));
      if (r + 1 < rounds_.size()) plan_rounds_from(r + 1, survivors.size());
    }
    return {};
  }

  bool has_winner() const {
    for (const TuneRow& row : rows_)
      if (row.status == RowStatus::Measured && row.stage == TuneStage::Full) return true;
    return false;
  }

  // false: the time budget is spent and nothing was measured.
  Expected<bool> measure_row(size_t i, MeasureKind kind, uint32_t runs) {
    if (hooks_.cancelled && hooks_.cancelled()) return fail(kSearchInterrupted);
    if (settings_.time_budget_s && hooks_.elapsed_seconds &&
        hooks_.elapsed_seconds() >= *settings_.time_budget_s) {
      out_of_time_ = true;
      return false;
    }
    auto m = measure_({i, kind, runs});
    TuneRow& row = rows_[i];
    ++done_;
    if (!m) {
      if (hooks_.cancelled && hooks_.cancelled()) return fail(kSearchInterrupted);
      row.status = RowStatus::Failed;
      row.note = m.error().full_message();
      return true;
    }
    row.measurement = *m;
    row.stage = kind == MeasureKind::Screening
                    ? TuneStage::Screening
                    : (runs >= settings_.repetitions ? TuneStage::Full : TuneStage::Partial);
    row.status = RowStatus::Measured;
    row.note.clear();
    const double latency = latency_ms(*m);
    if (settings_.max_latency_ms && !(latency <= *settings_.max_latency_ms)) {
      drop(i, "over the latency budget: " + format_fixed(latency, 2) + " ms per token > " +
                  format_fixed(*settings_.max_latency_ms, 2) + " ms");
    } else if (settings_.memory_budget_mb && peak_memory_mb(*m) > *settings_.memory_budget_mb) {
      drop(i, "over the memory budget: " + format_fixed(peak_memory_mb(*m), 1) + " MB peak > " +
                  format_fixed(*settings_.memory_budget_mb, 1) + " MB");
    }
    return true;
  }

  bool predicted() const { return settings_.predictions.size() == rows_.size(); }
  double predicted_tps(size_t i) const {
    return predicted() ? settings_.predictions[i].generation_tps : 0.0;
  }

  void skip_as_predicted(size_t i, size_t leader) {
    skipped_on_prediction_.push_back(i);
    const RowPrediction& own = settings_.predictions[i];
    rows_[i].status = RowStatus::Skipped;
    rows_[i].note = "predicted " + rate_text(own.generation_tps) +
                    (own.basis.empty() ? "" : " (" + own.basis + ")") +
                    ", under half the leader's " +
                    rate_text(settings_.predictions[leader].generation_tps);
  }

  void drop(size_t i, std::string why) {
    rows_[i].status = RowStatus::Dropped;
    rows_[i].note = std::move(why);
  }

  bool faster(size_t a, size_t b) const {
    return rows_[a].measurement->generation.mean > rows_[b].measurement->generation.mean;
  }

  std::vector<size_t> after_round(std::vector<size_t> survivors, const std::string& when) {
    survivors = drop_clearly_slower(std::move(survivors));
    return keep_fastest(std::move(survivors), when);
  }

  std::vector<size_t> drop_clearly_slower(std::vector<size_t> survivors) {
    if (survivors.empty()) return survivors;
    size_t leader = survivors.front();
    for (size_t i : survivors)
      if (faster(i, leader)) leader = i;
    const RateStats& best = rows_[leader].measurement->generation;
    std::vector<size_t> kept;
    for (size_t i : survivors) {
      const RateStats& own = rows_[i].measurement->generation;
      if (clearly_slower(own, best, settings_.noise_floor)) {
        drop(i, "slower than the leader (" + rate_text(best.mean) + ") by more than the noise");
      } else {
        kept.push_back(i);
      }
    }
    return kept;
  }

  // The fastest share, fastest first; a tie keeps the earlier row first.
  std::vector<size_t> keep_fastest(std::vector<size_t> survivors, const std::string& when) {
    std::stable_sort(survivors.begin(), survivors.end(),
                     [&](size_t a, size_t b) { return faster(a, b); });
    const size_t keep = kept_count(survivors.size(), settings_.keep_divisor);
    for (size_t k = keep; k < survivors.size(); ++k)
      drop(survivors[k], "not among the fastest " + std::to_string(keep) + " " + when);
    survivors.resize(keep);
    return survivors;
  }

  void plan_full_length(size_t screened) { plan_rounds_from(0, screened); }

  // Round `round` measures `selected` rows; the later rounds a share each.
  void plan_selected(size_t round, size_t selected) {
    plan_rounds_from(round + 1, selected);
    full_left_ += selected;
  }

  void plan_rounds_from(size_t round, size_t survivors) {
    size_t total = 0;
    for (size_t r = round; r < rounds_.size(); ++r) {
      survivors = kept_count(survivors, settings_.keep_divisor);
      total += survivors;
    }
    full_left_ = total;
  }

  void report(size_t i, MeasureKind kind) {
    if (!hooks_.measured) return;
    hooks_.measured({planned_, done_, screening_left_, full_left_, &rows_[i], kind});
  }

  Expected<SearchOutcome> finish() {
    SearchOutcome out;
    for (TuneRow& row : rows_) {
      if (row.status != RowStatus::Pending) continue;
      row.status = RowStatus::Skipped;
      row.note = "the time budget was spent first";
    }
    if (out_of_time_) {
      for (TuneRow& row : rows_)
        if (row.status == RowStatus::Measured && row.stage != TuneStage::Full) {
          row.status = RowStatus::Dropped;
          row.note = "the time budget was spent before its full measurement";
        }
    }
    for (size_t i = 0; i < rows_.size(); ++i) {
      const TuneRow& row = rows_[i];
      if (row.status != RowStatus::Measured || row.stage != TuneStage::Full) continue;
      if (!out.best || faster(i, *out.best)) out.best = i;
    }
    if (!out.best) out.reason = no_winner_reason();
    out.rows = std::move(rows_);
    return out;
  }

  std::string no_winner_reason() const {
    size_t failed = 0, over_budget = 0, skipped = 0;
    for (const TuneRow& row : rows_) {
      if (row.status == RowStatus::Failed) ++failed;
      if (row.status == RowStatus::Skipped) ++skipped;
      if (row.status == RowStatus::Dropped && row.note.starts_with("over the ")) ++over_budget;
    }
    if (rows_.empty()) return "there was no candidate to measure";
    if (out_of_time_) return "the time budget ran out before any candidate was fully measured";
    if (skipped == rows_.size()) return "no candidate could be measured (see each row)";
    if (failed + skipped == rows_.size()) return "every measured candidate failed";
    if (over_budget > 0) return "no candidate kept within the budgets";
    return "no candidate was fully measured";
  }

  std::vector<TuneRow> rows_;
  const SearchSettings& settings_;
  const MeasureFn& measure_;
  const SearchHooks& hooks_;
  std::vector<uint32_t> rounds_;
  size_t planned_ = 0;
  std::vector<size_t> skipped_on_prediction_;
  size_t done_ = 0;
  size_t screening_left_ = 0;
  size_t full_left_ = 0;
  bool out_of_time_ = false;
};

}  // namespace

bool predicted_far_slower(const RowPrediction& row, const RowPrediction& leader) {
  if (!(row.generation_tps > 0) || !(leader.generation_tps > 0)) return false;
  return row.generation_tps < leader.generation_tps / 2 &&
         row.generation_tps * (1 + row.error) < leader.generation_tps * (1 - leader.error);
}

bool clearly_slower(const RateStats& a, const RateStats& leader, double noise_floor) {
  return a.mean + noise(a, noise_floor) < leader.mean - noise(leader, noise_floor);
}

std::vector<uint32_t> round_run_counts(uint32_t repetitions) {
  std::vector<uint32_t> runs;
  uint64_t next = 3;
  while (next < repetitions) {
    runs.push_back(static_cast<uint32_t>(next));
    next *= 3;
  }
  runs.push_back(std::max<uint32_t>(repetitions, 1));
  return runs;
}

Expected<SearchOutcome> successive_halving(std::vector<TuneRow> rows,
                                           const SearchSettings& settings, const MeasureFn& measure,
                                           const SearchHooks& hooks) {
  return Search(std::move(rows), settings, measure, hooks).run();
}

}  // namespace bc
