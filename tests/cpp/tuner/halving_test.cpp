// The search with injected measurements: who is measured how often, who is
// dropped and why, and who wins.

#include "tuner/halving.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "fixtures.hpp"
#include "tuner/progress.hpp"
#include "tuner/tune_report.hpp"

namespace bc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tunetest::figures;
using tunetest::pending;

struct Call {
  size_t row;
  MeasureKind kind;
  uint32_t runs;
  bool operator==(const Call&) const = default;
};

// Rates per row: what a screening run shows and what full-length runs show
// (the screening rate when not given). A missing row fails.
struct FakeTool {
  std::map<size_t, double> screening;
  std::map<size_t, double> full;
  std::map<size_t, uint64_t> peak_kb;
  std::set<size_t> fail_full_length;  // screen fine, then fail
  std::vector<Call> calls;

  MeasureFn fn() {
    return [this](const MeasureRequest& r) -> Expected<Measurement> {
      calls.push_back({r.row, r.kind, r.runs});
      auto it = screening.find(r.row);
      if (it == screening.end()) return fail("tool crashed on row " + std::to_string(r.row));
      if (r.kind == MeasureKind::FullLength && fail_full_length.contains(r.row))
        return fail("tool crashed on row " + std::to_string(r.row) + " at full length");
      double rate = it->second;
      if (r.kind == MeasureKind::FullLength && full.contains(r.row)) rate = full[r.row];
      const uint64_t peak = peak_kb.contains(r.row) ? peak_kb[r.row] : 1024;
      return figures(rate, 0.0, r.runs, peak);
    };
  }
};

RowPrediction predicted(double tps, double error = 0.0, std::string basis = "") {
  return {.generation_tps = tps, .error = error, .basis = std::move(basis)};
}

std::vector<TuneRow> rows_of(size_t n) {
  std::vector<TuneRow> rows;
  for (size_t i = 0; i < n; ++i) rows.push_back(pending("Q4_0", static_cast<uint32_t>(i + 1)));
  return rows;
}

SearchOutcome search(std::vector<TuneRow> rows, FakeTool& tool, SearchSettings settings = {},
                     SearchHooks hooks = {}) {
  auto fn = tool.fn();
  auto out = successive_halving(std::move(rows), settings, fn, hooks);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().full_message());
  return out ? *out : SearchOutcome{};
}

TEST(Halving, ScreensEveryoneThenMeasuresTheFastestThirdInFull) {
  FakeTool tool;
  const double rates[] = {92, 100, 95, 98, 93, 99, 94, 97, 96};
  for (size_t i = 0; i < 9; ++i) tool.screening[i] = rates[i];
  const SearchOutcome out = search(rows_of(9), tool);

  std::vector<Call> expected;
  for (size_t i = 0; i < 9; ++i) expected.push_back({i, MeasureKind::Screening, 1});
  // Fastest first, each to the full three runs.
  for (size_t i : {1, 5, 3}) expected.push_back({i, MeasureKind::FullLength, 3});
  EXPECT_EQ(tool.calls, expected);

  ASSERT_EQ(out.best, 1u);
  for (size_t i : {1, 5, 3}) {
    EXPECT_EQ(out.rows[i].stage, TuneStage::Full);
    EXPECT_EQ(out.rows[i].status, RowStatus::Measured);
    EXPECT_EQ(out.rows[i].measurement->generation.count, 3u);
  }
  for (size_t i : {0, 2, 4, 6, 7, 8}) {
    EXPECT_EQ(out.rows[i].stage, TuneStage::Screening);
    EXPECT_EQ(out.rows[i].status, RowStatus::Dropped);
    EXPECT_EQ(out.rows[i].note, "not among the fastest 3 after screening");
  }
}

TEST(Halving, LongerRepetitionsGoThroughPartialRounds) {
  FakeTool tool;
  for (size_t i = 0; i < 9; ++i) tool.screening[i] = 100 - static_cast<double>(i);
  SearchSettings settings;
  settings.repetitions = 9;
  const SearchOutcome out = search(rows_of(9), tool, settings);

  std::vector<Call> full_length;
  for (const Call& c : tool.calls)
    if (c.kind == MeasureKind::FullLength) full_length.push_back(c);
  EXPECT_THAT(
      full_length,
      ElementsAre(Call{0, MeasureKind::FullLength, 3}, Call{1, MeasureKind::FullLength, 3},
                  Call{2, MeasureKind::FullLength, 3}, Call{0, MeasureKind::FullLength, 9}));
  EXPECT_EQ(out.best, 0u);
  EXPECT_EQ(out.rows[0].stage, TuneStage::Full);
  EXPECT_EQ(out.rows[1].stage, TuneStage::Partial);
  EXPECT_EQ(out.rows[1].note, "not among the fastest 1 after 3 runs");
}

TEST(Halving, RoundRunCountsEndAtTheRepetitions) {
  const std::pair<uint32_t, std::vector<uint32_t>> cases[] = {
      {1, {1}}, {2, {2}}, {3, {3}}, {4, {3, 4}}, {9, {3, 9}}, {10, {3, 9, 10}}};
  for (const auto& [repetitions, runs] : cases)
    EXPECT_EQ(round_run_counts(repetitions), runs) << repetitions;
}

TEST(Halving, ClearlySlowerCandidatesAreDroppedAfterScreening) {
  FakeTool tool;
  tool.screening = {{0, 100}, {1, 50}, {2, 98}};
  const SearchOutcome out = search(rows_of(3), tool);
  EXPECT_EQ(out.rows[1].status, RowStatus::Dropped);
  EXPECT_THAT(out.rows[1].note, StartsWith("slower than the leader (100.0 tokens/s)"));
  // Within the noise of the leader is not "clearly slower": the halving
  // decides about that one.
  EXPECT_EQ(out.rows[2].note, "not among the fastest 1 after screening");
}

TEST(Halving, AFullMeasurementDropsContendersItOutrunsWithoutMeasuringThem) {
  FakeTool tool;
  tool.screening = {{0, 100}, {1, 95}, {2, 90}, {3, 89}, {4, 88}, {5, 87}};
  tool.full = {{0, 150}};
  const SearchOutcome out = search(rows_of(6), tool);
  for (const Call& c : tool.calls) EXPECT_FALSE(c.row == 1 && c.kind == MeasureKind::FullLength);
  EXPECT_EQ(out.rows[1].status, RowStatus::Dropped);
  EXPECT_EQ(out.rows[1].stage, TuneStage::Screening);
  EXPECT_THAT(out.rows[1].note, HasSubstr("slower than the leader (150.0 tokens/s)"));
  EXPECT_EQ(out.best, 0u);
}

TEST(Halving, CandidatesOverABudgetAreDroppedAndNeverWin) {
  FakeTool tool;
  tool.screening = {{0, 100}, {1, 99}, {2, 98}, {3, 97}, {4, 96}, {5, 95}};
  tool.peak_kb = {{1, 2048 * 1024}};
  SearchSettings settings;
  settings.max_latency_ms = 1000.0 / 99.5;  // row 0 alone is fast enough... per token
  settings.memory_budget_mb = 1024;
  // Row 0 at 100 tokens/s meets 10.05 ms per token; the rest are slower.
  const SearchOutcome out = search(rows_of(6), tool, settings);
  EXPECT_EQ(out.best, 0u);
  EXPECT_THAT(out.rows[1].note, StartsWith("over the latency budget: 10.10 ms per token"));
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(out.rows[i].status, RowStatus::Dropped) << i;

  FakeTool memory;
  memory.screening = {{0, 100}, {1, 99}};
  memory.peak_kb = {{0, 2048 * 1024}};
  SearchSettings budget;
  budget.memory_budget_mb = 1024;
  const SearchOutcome by_memory = search(rows_of(2), memory, budget);
  EXPECT_EQ(by_memory.rows[0].note, "over the memory budget: 2048.0 MB peak > 1024.0 MB");
  EXPECT_EQ(by_memory.best, 1u);
}

TEST(Halving, NothingWithinTheBudgetsIsNoWinnerWithTheReason) {
  FakeTool tool;
  tool.screening = {{0, 100}, {1, 90}};
  SearchSettings settings;
  settings.max_latency_ms = 1.0;
  const SearchOutcome out = search(rows_of(2), tool, settings);
  EXPECT_FALSE(out.best);
  EXPECT_EQ(out.reason, "no candidate kept within the budgets");
}

TEST(Halving, TiesGoToTheEarlierRow) {
  FakeTool tool;
  tool.screening = {{0, 100}, {1, 100}, {2, 100}, {3, 100}};
  const SearchOutcome out = search(rows_of(4), tool);
  EXPECT_EQ(out.best, 0u);
  EXPECT_EQ(out.rows[0].stage, TuneStage::Full);
  EXPECT_EQ(out.rows[1].stage, TuneStage::Full);
  EXPECT_EQ(out.rows[2].note, "not among the fastest 2 after screening");
}

TEST(Halving, AFailedCandidateIsARowAndTheSearchGoesOn) {
  FakeTool tool;
  tool.screening = {{0, 100}, {2, 98}};
  const SearchOutcome out = search(rows_of(3), tool);
  EXPECT_EQ(out.rows[1].status, RowStatus::Failed);
  EXPECT_EQ(out.rows[1].note, "tool crashed on row 1");
  EXPECT_FALSE(out.rows[1].measurement);
  EXPECT_EQ(out.best, 0u);
}

TEST(Halving, EveryFailureOrSkipIsNoWinner) {
  FakeTool tool;
  std::vector<TuneRow> rows = rows_of(3);
  rows[2].status = RowStatus::Skipped;
  rows[2].note = "refused: upward";
  const SearchOutcome out = search(rows, tool);
  EXPECT_FALSE(out.best);
  EXPECT_EQ(out.reason, "every measured candidate failed");
  // A row that came in decided stays as it was and is never measured.
  EXPECT_EQ(out.rows[2].note, "refused: upward");
  EXPECT_EQ(tool.calls.size(), 2u);

  FakeTool none;
  const SearchOutcome empty = search({}, none);
  EXPECT_EQ(empty.reason, "there was no candidate to measure");
}

TEST(Halving, TheTimeBudgetStopsTheSearchBeforeTheNextMeasurement) {
  FakeTool tool;
  for (size_t i = 0; i < 6; ++i) tool.screening[i] = 100.0 - static_cast<double>(i);
  SearchSettings settings;
  settings.time_budget_s = 3;
  SearchHooks hooks;
  hooks.elapsed_seconds = [&] { return static_cast<double>(tool.calls.size()); };
  const SearchOutcome out = search(rows_of(6), tool, settings, hooks);
  EXPECT_EQ(tool.calls.size(), 3u);
  EXPECT_FALSE(out.best);
  EXPECT_EQ(out.reason, "the time budget ran out before any candidate was fully measured");
  EXPECT_EQ(out.rows[0].status, RowStatus::Dropped);
  EXPECT_EQ(out.rows[0].note, "the time budget was spent before its full measurement");
  EXPECT_EQ(out.rows[5].status, RowStatus::Skipped);
  EXPECT_EQ(out.rows[5].note, "the time budget was spent first");
}

TEST(Halving, CancellationEndsTheSearchAtTheNextCheck) {
  for (bool fail_on_cancel : {false, true}) {
    FakeTool tool;
    for (size_t i = 0; i < 6; ++i) tool.screening[i] = 100;
    bool cancelled = false;
    auto inner = tool.fn();
    // The interrupt arrives while the second child runs; with a real tool
    // that child is then ended and its measurement fails.
    MeasureFn measure = [&](const MeasureRequest& r) -> Expected<Measurement> {
      auto m = inner(r);
      if (tool.calls.size() == 2) {
        cancelled = true;
        if (fail_on_cancel) return fail("llama-bench was ended by signal 2");
      }
      return m;
    };
    SearchHooks hooks;
    hooks.cancelled = [&] { return cancelled; };
    auto out = successive_halving(rows_of(6), {}, measure, hooks);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().full_message(), kSearchInterrupted);
    EXPECT_EQ(tool.calls.size(), 2u);
  }
}

TEST(Halving, ProgressCountsWhatIsDoneAndWhatIsPlanned) {
  FakeTool tool;
  for (size_t i = 0; i < 6; ++i) tool.screening[i] = 100.0 - static_cast<double>(i);
  std::vector<std::tuple<size_t, size_t, size_t>> seen;
  SearchHooks hooks;
  hooks.measured = [&](const SearchProgress& p) {
    seen.emplace_back(p.done, p.screening_left, p.full_length_left);
  };
  search(rows_of(6), tool, {}, hooks);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen.front(), std::make_tuple(size_t{1}, size_t{5}, size_t{2}));
  EXPECT_EQ(seen[5], std::make_tuple(size_t{6}, size_t{0}, size_t{2}));
  EXPECT_EQ(seen.back(), std::make_tuple(size_t{8}, size_t{0}, size_t{0}));
}

TEST(RateStats, PoolingIsTheFigureOfAllRunsTogether) {
  // {1, 2, 3} and {4, 5}: all five runs have mean 3 and sample variance 2.5.
  const RateStats a{3, 2.0, 1.0};
  const RateStats b{2, 4.5, std::sqrt(0.5)};
  const RateStats all = pool(a, b);
  EXPECT_EQ(all.count, 5u);
  EXPECT_DOUBLE_EQ(all.mean, 3.0);
  EXPECT_NEAR(all.stddev, std::sqrt(2.5), 1e-12);
  EXPECT_EQ(pool(RateStats{}, a), a);

  Measurement m = tunetest::figures(10, 0, 1, 100);
  m.load_ms = 4;
  m.load_count = 1;
  Measurement n = tunetest::figures(20, 0, 1, 300);
  const Measurement both = pool(m, n);
  EXPECT_EQ(both.peak_rss_kb, 300u);
  EXPECT_EQ(both.load_ms, 4.0);
  EXPECT_DOUBLE_EQ(both.generation.mean, 15.0);
}

}  // namespace
}  // namespace bc

namespace bc {
namespace {

// A single screening run shows no spread: a row a fifth slower than the
// leader may be the one a busy moment slowed, so it is not dropped "by more
// than the noise"; one under half the leader's rate is.
TEST(Halving, OneRunIsNotEvidenceOfASmallGap) {
  FakeTool tool;
  tool.screening = {{0, 100.0}, {1, 80.0}, {2, 40.0}};
  SearchSettings settings;
  settings.keep_divisor = 1;
  const SearchOutcome out = search(rows_of(3), tool, settings);
  // Row 1 goes on to full-length runs (where three equal runs do show it
  // slower); row 2 does not.
  EXPECT_THAT(tool.calls, ::testing::Contains(Call{1, MeasureKind::FullLength, 3}));
  EXPECT_THAT(tool.calls, ::testing::Not(::testing::Contains(Call{2, MeasureKind::FullLength, 3})));
  EXPECT_EQ(out.rows[2].status, RowStatus::Dropped);
  EXPECT_THAT(out.rows[2].note, HasSubstr("by more than the noise"));
}

}  // namespace
}  // namespace bc

namespace bc {
namespace {

// Screening measures the predicted fastest first; rows without a prediction
// keep their order after those with one.
TEST(Halving, ScreeningFollowsThePrediction) {
  FakeTool tool;
  tool.screening = {{0, 10.0}, {1, 30.0}, {2, 20.0}, {3, 5.0}};
  SearchSettings settings;
  settings.predictions = {predicted(20.0), predicted(35.0), predicted(0.0), predicted(25.0)};
  search(rows_of(4), tool, settings);
  std::vector<size_t> screened;
  for (const Call& c : tool.calls)
    if (c.kind == MeasureKind::Screening) screened.push_back(c.row);
  EXPECT_THAT(screened, ElementsAre(1, 3, 0, 2));
}

}  // namespace
}  // namespace bc

namespace bc {
namespace {

TEST(Halving, FarSlowerMeansUnderHalfAndBeyondBothErrors) {
  struct Case {
    RowPrediction row, leader;
    bool far_slower;
  };
  const Case cases[] = {
      {predicted(10, 0.2), predicted(25, 0.2), true},   // calibrated: under half is enough
      {predicted(13, 0.2), predicted(25, 0.2), false},  // not under half
      {predicted(11, 0.4), predicted(25, 0.4), false},  // under half, within the probe's error
      {predicted(5, 0.4), predicted(25, 0.4), true},    // beyond it
      {predicted(11, 0.0), predicted(25, 0.6), false},  // the leader's own error counts too
      {predicted(0, 0.0), predicted(25, 0.0), false},   // no prediction of its own
      {predicted(10, 0.0), predicted(0, 0.0), false},   // no leader's
  };
  for (const Case& c : cases)
    EXPECT_EQ(predicted_far_slower(c.row, c.leader), c.far_slower)
        << c.row.generation_tps << " vs " << c.leader.generation_tps;
}

// Rows predicted far below the predicted fastest measured row are not
// measured; a leader whose run failed skips nothing.
TEST(Halving, ARowPredictedFarSlowerThanAMeasuredLeaderIsSkipped) {
  SearchSettings settings;
  settings.predictions = {
      predicted(20, 0.2, "calibrated from 3 runs"), predicted(8, 0.2, "calibrated from 2 runs"),
      predicted(15, 0.4, "from the probe"), predicted(5, 0.4, "from the probe")};
  FakeTool tool;
  tool.screening = {{0, 21}, {1, 9}, {2, 14}, {3, 6}};
  const SearchOutcome out = search(rows_of(4), tool, settings);
  std::vector<size_t> screened;
  for (const Call& c : tool.calls)
    if (c.kind == MeasureKind::Screening) screened.push_back(c.row);
  EXPECT_THAT(screened, ElementsAre(0, 2));
  for (size_t i : {1, 3}) {
    EXPECT_EQ(out.rows[i].status, RowStatus::Skipped);
    EXPECT_FALSE(out.rows[i].measurement);
  }
  EXPECT_EQ(out.rows[1].note,
            "predicted 8.0 tokens/s (calibrated from 2 runs), under half the leader's 20.0 "
            "tokens/s");
  EXPECT_EQ(out.best, 0u);

  // Every rendering of the report carries the row's reason.
  TuneReport report;
  report.rows = out.rows;
  report.best = out.best;
  const std::string note = out.rows[1].note;
  EXPECT_THAT(report_markdown(report), HasSubstr("| skipped |  |  |  |  |  | " + note + " |"));
  const std::string csv = report_csv(report);
  EXPECT_THAT(csv, HasSubstr("\nQ4_0,2,0,none,skipped,false,"));
  EXPECT_THAT(csv, HasSubstr(",\"" + note + "\"\n"));
  EXPECT_THAT(report_json(report), HasSubstr("\"status\":\"skipped\""));
  EXPECT_THAT(report_json(report), HasSubstr("\"note\":\"" + note + "\""));

  FakeTool failing;
  failing.screening = {{1, 9}, {2, 14}, {3, 6}};  // the predicted fastest crashes
  const SearchOutcome after_failure = search(rows_of(4), failing, settings);
  EXPECT_EQ(after_failure.rows[0].status, RowStatus::Failed);
  EXPECT_NE(after_failure.rows[1].status, RowStatus::Skipped);
  EXPECT_EQ(after_failure.rows[3].status, RowStatus::Skipped);
  EXPECT_THAT(after_failure.rows[3].note, HasSubstr("under half the leader's 15.0 tokens/s"));

  // A leader that screened and then failed leaves no winner: what was
  // skipped against it is measured after all.
  FakeTool late;
  late.screening = {{0, 21}, {1, 9}, {2, 14}, {3, 6}};
  late.fail_full_length = {0, 2};
  const SearchOutcome recovered = search(rows_of(4), late, settings);
  EXPECT_EQ(recovered.best, 1u);
  EXPECT_EQ(recovered.rows[3].status, RowStatus::Dropped);
  EXPECT_EQ(recovered.rows[3].stage, TuneStage::Screening);
}

// The total is counted before the first measurement and never changes;
// what drops and skips spared is the difference.
TEST(Halving, ThePlannedCountStaysAndDropsAreCountedAgainstIt) {
  FakeTool tool;
  // Row 3 fails; row 4 is far slower than the leader; row 5 is predicted
  // far slower and skipped.
  tool.screening = {{0, 100}, {1, 99}, {2, 98}, {4, 30}, {5, 10}};
  SearchSettings settings;
  for (double rate : {100.0, 99.0, 98.0, 97.0, 96.0, 10.0})
    settings.predictions.push_back(predicted(rate, 0.2));
  std::vector<SearchProgress> seen;
  SearchHooks hooks;
  hooks.measured = [&](const SearchProgress& p) { seen.push_back(p); };
  search(rows_of(6), tool, settings, hooks);
  ASSERT_FALSE(seen.empty());
  // 6 screening runs and the full-length runs of the fastest 2.
  for (const SearchProgress& p : seen) {
    EXPECT_EQ(p.planned, 8u);
    EXPECT_LE(p.done + p.screening_left + p.full_length_left, p.planned);
  }
  const SearchProgress& last = seen.back();
  EXPECT_EQ(last.done, tool.calls.size());
  EXPECT_EQ(last.screening_left + last.full_length_left, 0u);
  // Row 5's screening, and the second finalist's full-length runs: only
  // row 0 was left to finish.
  EXPECT_EQ(last.planned - last.done, 2u);

  TuneRow row = tunetest::pending("Q4_0", 2);
  row.status = RowStatus::Measured;
  row.measurement = tunetest::figures(50, 0, 3);
  EXPECT_THAT(progress_line(7, 8, row, MeasureKind::FullLength, 4.0, 0.0, 1),
              StartsWith("[brindlecove-tune] 7/8 (1 no longer needed) Q4_0 threads=2 "));
}

}  // namespace
}  // namespace bc
