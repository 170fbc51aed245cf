#pragma once
// Progress on long work: what a step is doing, how far it is and about how
// long is left, shown on standard error. Whole lines at a measured pace when
// standard error is a file or a pipe (a log must stay readable), one line
// rewritten in place when it is a terminal. The display owns that terminal
// state; the clock and the writer are injected, so tests drive it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/line_sink.hpp"

namespace bc {

enum class ProgressMode { Off, Lines, Terminal };

// The environment variable that forces a mode ("off", "lines" or
// "terminal"); any other value, or none, leaves it to the terminal test.
inline constexpr char kProgressVariable[] = "BRINDLECOVE_PROGRESS";
ProgressMode progress_mode(std::optional<std::string_view> setting, bool stderr_is_terminal);

// "8 s", "2 min 05 s", "1 h 03 min".
std::string duration_text(double seconds);
// "about 40 s left", "about 3 min left"; nothing for a figure that is
// negative, not a number, or beyond any run worth waiting for.
std::optional<std::string> time_left_text(double seconds);

// What one step shows. `total` 0: the count is not known.
struct StepProgress {
  std::string tag;   // "[brindlecove-tune]", leads the step's whole lines
  std::string what;  // "measuring"
  // The outermost step's first line in lines mode, when it says more than
  // `what`: "measuring 24 candidates, one at a time".
  std::string start;
  size_t done = 0;
  size_t total = 0;
  std::string detail;  // the item in hand: "LlamaCpp/Q4_0/2 threads/0 gpu_layers"
  // The caller's own estimate of what is left, when it knows better than
  // the pace of the items done so far (it wins).
  std::optional<double> seconds_left;
  // A prediction of the whole step's length (the cost model's), used until
  // an item is done.
  std::optional<double> expected_seconds;
  // Lines mode: false when the caller writes a line of its own for each item
  // (tune's measurement lines), so updates add none.
  bool lines_on_update = true;
};

// From the caller's estimate, else the pace of the items done, else the
// prediction; absent when none applies or the prediction is overrun.
std::optional<double> seconds_left(const StepProgress& step, double elapsed);

// "measuring 3/8 LlamaCpp/Q4_0/2 threads (12 s, about 1 min left)", without
// the tag; the figures last, as they are what changes.
std::string step_text(const StepProgress& step, double elapsed, bool with_detail = true);

struct ProgressPace {
  // Lines mode: at most one line per step this often, beside its start and
  // end lines.
  double line_seconds = 5.0;
  // Terminal mode: the line is redrawn at most this often (changes of the
  // step stack redraw at once).
  double redraw_seconds = 0.25;
};

// The steps in hand (innermost last) and how they are shown. Not
// thread-safe: the scope that owns one (progress_scope.hpp) uses it from its
// own thread only.
class ProgressDisplay : public LineSink {
 public:
  using Writer = std::function<void(std::string_view bytes)>;
  using Clock = std::function<double()>;  // seconds, never going back

  // `width`: the terminal's columns; the updating line never reaches the
  // last one, so it never wraps.
  ProgressDisplay(ProgressMode mode, Writer write, Clock clock, size_t width = 80,
                  ProgressPace pace = {});
  ~ProgressDisplay() override;
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  ProgressMode mode() const { return mode_; }

  // A message (a warning, a result): shown in every mode, on a line of its
  // own; the updating line is cleared first and drawn again below it.
  void write_line(std::string_view line) override;

  // Steps nest; each is ended in the reverse order of its beginning. The id
  // is the step's depth. In lines mode only an outermost step writes a start
  // line: an inner one (a measured run, a file made within a search) shows
  // lines only once it has lasted a line's pace, so quick items add none.
  size_t begin(StepProgress step);
  void update(size_t id, StepProgress step);
  // `outcome` ends the step's last line ("done (201/201) in 3 s"); the end
  // line is written when the step showed more than its start line or lasted
  // one line's pace, and in terminal mode for an outermost step (what stays
  // on the screen once the updating line is cleared). `last_state`, when
  // given, is the step's final state, shown only on that line.
  void end(size_t id, std::string_view outcome, const StepProgress* last_state = nullptr);
  // Time passed with nothing new (a child still running): elapsed figures
  // move on.
  void tick();

 private:
  struct Shown {
    StepProgress step;
    double started = 0;
    double updated = 0;
    double last_line = 0;
    bool wrote_update = false;
  };
  // The step at `depth` with the steps around it, as one line.
  void write_step_line(size_t depth, double now);
  // The first `count` steps, outermost first: "[tag] outer (...) · inner (...)".
  // `shorter` 1: only the last one names its item; 2: nor is the tag shown.
  std::string chain_text(size_t count, double now, int shorter = 0) const;
  void redraw(double now, bool at_once);
  void clear_terminal_line();

  ProgressMode mode_;
  Writer write_;
  Clock clock_;
  size_t width_;
  ProgressPace pace_;
  std::vector<Shown> steps_;
  bool line_showing_ = false;
  double last_redraw_ = -1e300;
  std::string last_drawn_;
};

}  // namespace bc
