#pragma once
// The progress display of one call. The bindings open a scope around each
// long call, its mode decided once (progress_mode_here); work at any depth
// (making a quantized file, a measured run, a search) opens steps in it
// without being handed anything, the way a wait on a child checks for
// cancellation. Without a scope (C++ callers, unit tests) steps show
// nothing.

#include <memory>
#include <string_view>

#include "core/line_sink.hpp"
#include "core/progress.hpp"

namespace bc {

// BRINDLECOVE_PROGRESS when it names a mode, else whether fd 2 is a
// terminal; Off when the caller asked for no progress.
ProgressMode progress_mode_here(bool wanted);

class ProgressScope {
 public:
  // Writes to fd 2, at the terminal's width.
  explicit ProgressScope(ProgressMode mode);
  // Writes with `write` (a tool that prints its trace elsewhere).
  ProgressScope(ProgressMode mode, ProgressDisplay::Writer write);
  // A scope opened while another is open (a nested call, a second thread)
  // changes nothing.
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  std::unique_ptr<ProgressDisplay> display_;
};

// The open scope's display, on the thread that opened it; null elsewhere.
ProgressDisplay* current_progress();

// One step in the current display; ended when it goes.
class ProgressStep {
 public:
  explicit ProgressStep(StepProgress start);
  ~ProgressStep();
  ProgressStep(const ProgressStep&) = delete;
  ProgressStep& operator=(const ProgressStep&) = delete;

  // Change state(), then show() it; the end line shows the state as it is
  // when the step goes.
  StepProgress& state() { return state_; }
  void show();
  // The word the end line closes with; "done" unless told otherwise.
  void set_outcome(std::string_view outcome) { outcome_ = outcome; }

 private:
  StepProgress state_;
  ProgressDisplay* display_;
  size_t id_ = 0;
  std::string outcome_ = "done";
};

// Time passed with nothing new; waits on children call it.
void progress_tick();

// A whole line that is progress rather than a finding (the optimizer's
// stages): dropped when the call's progress is off, or, outside a scope,
// when BRINDLECOVE_PROGRESS says off.
void write_progress_line(LineSink& sink, std::string_view line);

}  // namespace bc
