/*
 * Tests the progress text helpers and ProgressDisplay, which shows nested steps either as separate
 * lines or as one terminal line rewritten in place. Screen gives the display a clock the test sets
 * by hand and a writer that collects every byte, so each call's output can be taken and compared.
 * A step is opened with begin(), which returns its id, changed through update() or tick(), and
 * closed with end(); write_line() puts messages between redraws. The last test checks that
 * ProgressScope installs a display for its lifetime and how messages and stage lines pass through
 * it in each mode.
 */
#include "core/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "core/progress_scope.hpp"

namespace bc {
namespace {

// A display over a clock the test moves and a record of every write.
struct Screen {
  // Seconds on the display's clock, read through the lambda given to the display.
  double now = 0;
  std::string written;
  // Declared after now and written, so both are constructed before the display that captures them.
  ProgressDisplay display;
  explicit Screen(ProgressMode mode, size_t width = 80)
      : display(
            mode, [this](std::string_view bytes) { written += bytes; }, [this] { return now; },
            width) {}
  std::string take() { return std::exchange(written, {}); }
};

// Every line written for these steps starts with the "[t]" tag; with a total of zero no count is
// shown.
StepProgress step(std::string what, size_t total = 0) {
  StepProgress s;
  s.tag = "[t]";
  s.what = std::move(what);
  s.total = total;
  return s;
}

TEST(ProgressText, DurationsAndTimeLeftReadAsPeopleSayThem) {
  struct Case {
    double seconds;
    const char* duration;
    std::optional<std::string> left;
  };
  // Durations round to the nearest second, so 59.5 reads as 1 min 00 s; the time left is rounded
  // up to a coarser figure, so 42 s reads as about 45 s and 95 s as about 2 min.
  const Case cases[] = {
      {0.2, "0 s", "about 1 s left"},
      {7.2, "7 s", "about 8 s left"},
      {42, "42 s", "about 45 s left"},
      {59.5, "1 min 00 s", "about 60 s left"},
      {95, "1 min 35 s", "about 2 min left"},
      {3780, "1 h 03 min", "about 1 h 03 min left"},
      // Never a negative, unknown or absurd figure.
      {-5, "0 s", std::nullopt},
      {NAN, "0 s", std::nullopt},
      {1e9, "277777 h 46 min", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(duration_text(c.seconds), c.duration) << c.seconds;
    EXPECT_EQ(time_left_text(c.seconds), c.left) << c.seconds;
  }
}

TEST(ProgressText, TimeLeftComesFromTheCallerThePaceOrThePrediction) {
  struct Case {
    const char* why;
    size_t done, total;
    std::optional<double> given, expected;
    double elapsed;
    std::optional<double> left;
  };
  // Pace: 2 items in 10 s is 5 s each and 6 remain, so 30 s. A prediction of 20 s leaves 15 s
  // after 5 s, and says nothing once 25 s have passed.
  const Case cases[] = {
      {"the pace of the items done", 2, 8, std::nullopt, std::nullopt, 10, 30.0},
      {"the caller knows better", 2, 8, 99.0, std::nullopt, 10, 99.0},
      {"the prediction until an item is done", 0, 8, std::nullopt, 20.0, 5, 15.0},
      {"an overrun prediction says nothing", 0, 8, std::nullopt, 20.0, 25, std::nullopt},
      {"nothing done, nothing predicted", 0, 8, std::nullopt, std::nullopt, 5, std::nullopt},
      {"all done", 8, 8, std::nullopt, std::nullopt, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    StepProgress s = step("x", c.total);
    s.done = c.done;
    s.seconds_left = c.given;
    s.expected_seconds = c.expected;
    EXPECT_EQ(seconds_left(s, c.elapsed), c.left) << c.why;
  }
  StepProgress s = step("measuring", 8);
  s.done = 2;
  s.detail = "Q4_0";
  // The count names the item in hand.
  EXPECT_EQ(step_text(s, 10), "measuring 3/8 Q4_0 (10 s, about 30 s left)");
}

TEST(ProgressText, TheModeIsForcedByTheVariableOrFollowsTheTerminal) {
  struct Case {
    std::optional<std::string_view> setting;
    bool terminal;
    ProgressMode mode;
  };
  // An unknown setting such as "loud" gives Lines here, the same as an unset variable off a
  // terminal.
  const Case cases[] = {
      {"off", true, ProgressMode::Off},
      {"lines", true, ProgressMode::Lines},
      {"terminal", false, ProgressMode::Terminal},
      {std::nullopt, true, ProgressMode::Terminal},
      {std::nullopt, false, ProgressMode::Lines},
      {"loud", false, ProgressMode::Lines},
  };
  for (const Case& c : cases)
    EXPECT_EQ(progress_mode(c.setting, c.terminal), c.mode) << c.setting.value_or("(unset)");
}

TEST(ProgressDisplay, LinesModeWritesAStartLineThenAtMostOneLinePerPace) {
  Screen screen(ProgressMode::Lines);
  StepProgress outer = step("measuring", 4);
  outer.start = "measuring 4 candidates";
  const size_t id = screen.display.begin(outer);
  EXPECT_EQ(screen.take(), "[t] measuring 4 candidates\n");

  outer.done = 1;
  outer.detail = "B";
  screen.now = 2;
  screen.display.update(id, outer);
  EXPECT_EQ(screen.take(), "") << "within the pace";
  // One item done in 6 s with three left gives 18 s, shown as about 20 s.
  screen.now = 6;
  screen.display.update(id, outer);
  EXPECT_EQ(screen.take(), "[t] measuring 2/4 B (6 s, about 20 s left)\n");

  // An inner step adds no start line; once it has lasted a pace, its line
  // carries the outer one.
  const size_t inner = screen.display.begin(step("this run"));
  screen.now = 9;
  screen.display.tick();
  EXPECT_EQ(screen.take(), "");
  // The inner step began at 6 s and has now lasted 5 s, so its line is written, carrying the outer
  // figures worked out again for 11 s: three items at 11 s each is 33 s, shown as about 35 s.
  screen.now = 11;
  screen.display.tick();
  EXPECT_EQ(screen.take(), "[t] measuring 2/4 B (11 s, about 35 s left) \u00b7 this run (5 s)\n");
  screen.display.write_line("[t] a warning");
  EXPECT_EQ(screen.take(), "[t] a warning\n");
  screen.now = 12;
  screen.display.end(inner, "done");
  EXPECT_EQ(screen.take(),
            "[t] measuring 2/4 B (12 s, about 40 s left) \u00b7 this run: done in 6 s\n");
  // The closing summary counts the items done, 1, not the item in hand.
  screen.display.end(id, "done");
  EXPECT_EQ(screen.take(), "[t] measuring: done (1/4) in 12 s\n");

  // A quick step says only what it starts.
  screen.display.begin(step("quick"));
  screen.now = 13;
  screen.display.end(0, "done");
  EXPECT_EQ(screen.take(), "[t] quick\n");
}

// Each draw starts with \r and ends with ESC[K, which clears the rest of the line, so every draw
// covers the last one.
TEST(ProgressDisplay, TerminalModeRewritesOneLineClearsItForMessagesAndAtTheEnd) {
  Screen screen(ProgressMode::Terminal, 60);
  StepProgress s = step("making", 200);
  const size_t id = screen.display.begin(s);
  EXPECT_EQ(screen.take(), "\r[t] making 0/200 (0 s)\x1b[K");

  s.done = 50;
  screen.now = 0.1;
  screen.display.update(id, s);
  EXPECT_EQ(screen.take(), "") << "redrawn at most every quarter second";
  // 50 of 200 done in 10 s leaves 150 at 0.2 s each, 30 s.
  screen.now = 10;
  screen.display.tick();
  EXPECT_EQ(screen.take(), "\r[t] making 50/200 (10 s, about 30 s left)\x1b[K");

  // A message first clears the progress line, is written as a line of its own, and then the
  // progress line is drawn again below it.
  screen.display.write_line("[t] Warning: w");
  EXPECT_EQ(screen.take(),
            "\r\x1b[K[t] Warning: w\n\r[t] making 50/200 (10 s, about 30 s left)\x1b[K");

  // Too wide: the outer step's item goes first, then the tag, then the end
  // of the line, so that it never wraps.
  s.detail = "blk.12.attn_k";
  screen.display.update(id, s);
  const size_t inner = screen.display.begin(step("measure Q4_0"));
  EXPECT_EQ(screen.take(),
            "\rmaking 51/200 (10 s, about 30 s left) \u00b7 measure Q4_0 (0 s)\x1b[K");
  // With the inner step gone the full line fits in 60 columns, so the tag and the item return; 150
  // items at 0.22 s each give 33 s, shown as 35.
  screen.now = 11;
  screen.display.end(inner, "done");
  EXPECT_EQ(screen.take(), "\r[t] making 51/200 blk.12.attn_k (11 s, about 35 s left)\x1b[K");

  screen.now = 12;
  screen.display.end(id, "done");
  EXPECT_EQ(screen.take(), "\r\x1b[K[t] making: done (50/200) in 12 s\n");
}

// The 17 s estimate is given at time 0 and counts down with the clock: at 8 s it shows 9 s left,
// and at 30 s it would be negative, so it is left out.
TEST(ProgressDisplay, AnEstimateGivenEarlierCountsDownAndNeverGoesBelowZero) {
  Screen screen(ProgressMode::Terminal, 200);
  StepProgress s = step("tuning");
  s.seconds_left = 17;
  const size_t id = screen.display.begin(step("tuning"));
  screen.display.update(id, s);
  screen.take();
  screen.now = 8;
  screen.display.tick();
  EXPECT_EQ(screen.take(), "\r[t] tuning (8 s, about 9 s left)\x1b[K");
  screen.now = 30;
  screen.display.tick();
  EXPECT_EQ(screen.take(), "\r[t] tuning (30 s)\x1b[K");
}

TEST(ProgressScope, StepsMessagesAndProgressLinesFollowTheCallsMode) {
  std::string written;
  auto writer = [&](std::string_view bytes) { written += bytes; };
  CaptureSink sink;
  {
    ProgressScope scope(ProgressMode::Lines, writer);
    ASSERT_NE(current_progress(), nullptr);
    {
      ProgressScope nested(ProgressMode::Off, writer);  // changes nothing
      ProgressStep made(step("making"));
    }
    // Messages on stderr go through the display, which owns the terminal.
    stderr_sink().write_line("[t] message");
    // Stage lines reach the sink while progress is shown and are dropped when it is Off, but
    // stderr messages are written in either mode.
    write_progress_line(sink, "[Stage 1/4] shown");
  }
  EXPECT_EQ(written, "[t] making\n[t] message\n");
  {
    ProgressScope quiet(ProgressMode::Off, writer);
    ProgressStep made(step("making"));
    write_progress_line(sink, "[Stage 1/4] dropped");
    stderr_sink().write_line("[t] a warning still shows");
  }
  EXPECT_EQ(written, "[t] making\n[t] message\n[t] a warning still shows\n");
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"[Stage 1/4] shown"});
  // Once the last scope has closed no display is installed.
  EXPECT_EQ(current_progress(), nullptr);
}

}  // namespace
}  // namespace bc
