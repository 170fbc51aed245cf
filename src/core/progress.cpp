/*
 * Formats progress figures (elapsed time, time left, item counts) and drives ProgressDisplay,
 * which keeps a stack of nested steps with the innermost last. Each public call reads the injected
 * clock once and changes the stack. In lines mode it then writes whole lines at a set pace; in
 * terminal mode it calls redraw, which builds one line from the whole stack and shortens it to fit
 * the width. line_showing_ records whether a rewritten line is on screen, so write_line, end and
 * the destructor clear it before writing anything else.
 */
#include "core/progress.hpp"

#include <algorithm>
#include <cmath>

namespace bc {
namespace {

// Past this an estimate says nothing a user can plan with.
constexpr double kLongestEstimate = 7 * 24 * 3600.0;

constexpr std::string_view kClearToEnd = "\x1b[K";

// Pads 0–9 with a leading zero, so 5 gives "05"; it is used only for minute and second fields,
// which are already below 60.
std::string two_digits(long v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// The first `columns` characters of UTF-8 text; a character is never cut.
std::string first_columns(const std::string& text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    // Continuation bytes (10xxxxxx) are skipped, so a cut always falls before a lead byte. With
    // limit 2, "aéb" is cut before "b" and keeps both bytes of é.
    if (count++ == limit) return text.substr(0, i);
  }
  return text;
}

// Uses the same lead-byte count as first_columns, so the two agree on how long a text is; every
// code point counts as one column.
size_t columns(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

// A recognised setting wins whatever stderr is. An absent or unknown value falls back to the
// terminal test, because an empty optional compares unequal to every string.
ProgressMode progress_mode(std::optional<std::string_view> setting, bool stderr_is_terminal) {
  if (setting == "off") return ProgressMode::Off;
  if (setting == "lines") return ProgressMode::Lines;
  if (setting == "terminal") return ProgressMode::Terminal;
  return stderr_is_terminal ? ProgressMode::Terminal : ProgressMode::Lines;
}

std::string duration_text(double seconds) {
  // Input that is not finite, or not positive, shows as 0 s. Rounding comes before the split, so
  // 59.6 becomes 60 and shows "1 min 00 s", and 3725 shows "1 h 02 min" with its seconds dropped.
  const long s = std::isfinite(seconds) && seconds > 0 ? std::lround(seconds) : 0;
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + two_digits(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + two_digits(s % 3600 / 60) + " min";
}

std::optional<std::string> time_left_text(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestEstimate) return std::nullopt;
  std::string figure;
  if (seconds < 10) {
    // Rounds up with a floor of 1, so 0.2 shows as "1 s", never "0 s".
    figure = std::to_string(std::max(1L, std::lround(std::ceil(seconds)))) + " s";
  } else if (seconds < 60) {
    // Finer than five seconds would only flicker.
    figure = std::to_string(std::min(60L, std::lround(std::ceil(seconds / 5) * 5))) + " s";
  } else if (seconds < 3600) {
    // Rounds to the nearest minute, so 89 s shows as 1 min and 90 s as 2 min.
    figure = std::to_string(std::lround(seconds / 60)) + " min";
  } else {
    // Rounding to whole minutes before splitting keeps the two fields consistent: 7170 s is 119.5
    // min, which rounds to 120 and shows as "2 h 00 min".
    const long minutes = std::lround(seconds / 60);
    figure = std::to_string(minutes / 60) + " h " + two_digits(minutes % 60) + " min";
  }
  return "about " + figure + " left";
}

std::optional<double> seconds_left(const StepProgress& step, double elapsed) {
  if (step.seconds_left) return *step.seconds_left;
  // Projects the average time per finished item onto those left: 3 of 8 done after 12 s gives 12 /
  // 3 * 5 = 20 s. A finished step, or one with no count, falls through.
  if (step.done > 0 && step.total > step.done && elapsed > 0)
    return elapsed / static_cast<double>(step.done) * static_cast<double>(step.total - step.done);
  // The prediction is used only before any item finishes and only while it is not yet overrun.
  if (step.done == 0 && step.expected_seconds && *step.expected_seconds > elapsed)
    return *step.expected_seconds - elapsed;
  return std::nullopt;
}

std::string step_text(const StepProgress& step, double elapsed, bool with_detail) {
  std::string text = step.what;
  // With 3 of 8 done and a detail naming the item in hand, the count shows 4/8; the min keeps it
  // from passing total.
  if (step.total > 0) {
    // The count names the item in hand when there is one.
    const size_t at = std::min(step.total, step.done + (step.detail.empty() ? 0 : 1));
    text += " " + std::to_string(at) + "/" + std::to_string(step.total);
  }
  if (with_detail && !step.detail.empty()) text += " " + step.detail;
  text += " (" + duration_text(elapsed);
  if (auto left = seconds_left(step, elapsed))
    if (auto shown = time_left_text(*left)) text += ", " + *shown;
  return text + ")";
}

ProgressDisplay::ProgressDisplay(ProgressMode mode, Writer write, Clock clock, size_t width,
                                 ProgressPace pace)
    : mode_(mode),
      write_(std::move(write)),
      clock_(std::move(clock)),
      width_(std::max<size_t>(width, 20)),
      pace_(pace) {}

ProgressDisplay::~ProgressDisplay() {
  if (line_showing_) clear_terminal_line();
}

void ProgressDisplay::write_line(std::string_view line) {
  const bool redraw_after = line_showing_;
  if (line_showing_) clear_terminal_line();
  std::string whole(line);
  whole += '\n';
  write_(whole);
  if (redraw_after) redraw(clock_(), true);
}

size_t ProgressDisplay::begin(StepProgress step) {
  const double now = clock_();
  // started, updated and last_line all start at now, so a step's first update line waits a full
  // line_seconds.
  steps_.push_back({std::move(step), now, now, now, false});
  Shown& shown = steps_.back();
  if (mode_ == ProgressMode::Lines && steps_.size() == 1) {
    const std::string& first = shown.step.start.empty() ? shown.step.what : shown.step.start;
    write_((shown.step.tag.empty() ? first : shown.step.tag + " " + first) + "\n");
  } else if (mode_ == ProgressMode::Terminal) {
    redraw(now, true);
  }
  return steps_.size() - 1;
}

void ProgressDisplay::update(size_t id, StepProgress step) {
  if (id >= steps_.size()) return;
  const double now = clock_();
  Shown& shown = steps_[id];
  shown.step = std::move(step);
  shown.updated = now;
  if (mode_ == ProgressMode::Lines && shown.step.lines_on_update &&
      now - shown.last_line >= pace_.line_seconds)
    write_step_line(id, now);
  else if (mode_ == ProgressMode::Terminal)
    redraw(now, false);
}

void ProgressDisplay::end(size_t id, std::string_view outcome, const StepProgress* last_state) {
  if (id >= steps_.size()) return;
  // Inner steps left open end with it.
  while (steps_.size() > id + 1) end(steps_.size() - 1, outcome);
  const double now = clock_();
  Shown& shown = steps_.back();
  if (last_state != nullptr) shown.step = *last_state;
  // Lines mode writes an end line only for a step that wrote an update line or lasted
  // line_seconds, so quick inner items add nothing.
  const bool long_step = shown.wrote_update || now - shown.started >= pace_.line_seconds;
  std::string last = shown.step.what + ": " + std::string(outcome);
  if (shown.step.total > 0)
    last += " (" + std::to_string(shown.step.done) + "/" + std::to_string(shown.step.total) + ")";
  last += " in " + duration_text(now - shown.started);
  std::string line = chain_text(steps_.size() - 1, now);
  // The outer steps still open prefix the end line. The tag is added here only when there are
  // none, since otherwise chain_text already shows the outermost step's tag.
  line += (line.empty() ? (shown.step.tag.empty() ? "" : shown.step.tag + " ") : " \u00b7 ") + last;
  steps_.pop_back();
  if (mode_ == ProgressMode::Lines && long_step) {
    write_(line + "\n");
  } else if (mode_ == ProgressMode::Terminal) {
    if (steps_.empty()) {
      if (line_showing_) clear_terminal_line();
      write_(line + "\n");
    } else {
      redraw(now, true);
    }
  }
}

void ProgressDisplay::tick() {
  if (steps_.empty()) return;
  const double now = clock_();
  // Only the innermost step's pace is checked, but the line written covers the whole stack.
  if (mode_ == ProgressMode::Lines && now - steps_.back().last_line >= pace_.line_seconds)
    write_step_line(steps_.size() - 1, now);
  else if (mode_ == ProgressMode::Terminal)
    redraw(now, false);
}

void ProgressDisplay::write_step_line(size_t depth, double now) {
  write_(chain_text(depth + 1, now) + "\n");
  steps_[depth].last_line = now;
  steps_[depth].wrote_update = true;
}

std::string ProgressDisplay::chain_text(size_t count, double now, int shorter) const {
  std::string text;
  for (size_t i = 0; i < count && i < steps_.size(); ++i) {
    const Shown& shown = steps_[i];
    if (i == 0 && !shown.step.tag.empty() && shorter < 2) text = shown.step.tag + " ";
    if (i > 0) text += " \u00b7 ";
    // The caller's own estimate was for the moment it was given.
    StepProgress step = shown.step;
    if (step.seconds_left) {
      *step.seconds_left -= now - shown.updated;
      if (*step.seconds_left < 0) step.seconds_left.reset();
    }
    text += step_text(step, now - shown.started, shorter == 0 || i + 1 == count);
  }
  return text;
}

void ProgressDisplay::redraw(double now, bool at_once) {
  if (steps_.empty()) return;
  if (!at_once && now - last_redraw_ < pace_.redraw_seconds) return;
  // Too wide, the outer steps' items go first (the innermost step is what
  // moves), then the tag.
  std::string text = chain_text(steps_.size(), now);
  // Shortens in up to two stages while the text is at least width_ columns, then cuts it to width_
  // - 1 so the last column stays free.
  for (int shorter = 1; shorter <= 2 && columns(text) >= width_; ++shorter)
    text = chain_text(steps_.size(), now, shorter);
  text = first_columns(text, width_ - 1);
  // A paced redraw that would draw the same text again is skipped; an at_once redraw always
  // writes.
  if (!at_once && line_showing_ && text == last_drawn_) return;
  write_("\r" + text + std::string(kClearToEnd));
  line_showing_ = true;
  last_redraw_ = now;
  last_drawn_ = std::move(text);
}

void ProgressDisplay::clear_terminal_line() {
  write_("\r" + std::string(kClearToEnd));
  line_showing_ = false;
}

}  // namespace bc
