#pragma once
// Stopping a call that waits on children, for example at Ctrl-C. The thread
// that makes the call opens a scope with a check (the Python bindings ask
// the interpreter whether a signal handler has raised); every wait on a
// child runs the check on that thread at least every 100 ms, and waits on
// other threads are woken by the answer. Once the check says yes, the call
// stays cancelled until its scope closes: every child is ended and no new
// one is started.

#include <string_view>

namespace bc {

using CancellationCheck = bool (*)();

class CancellationScope {
 public:
  // A scope opened while another is open (a nested call, or a second thread)
  // changes nothing.
  explicit CancellationScope(CancellationCheck check);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  bool owner_ = false;
};

// Whether the call in progress has been cancelled. On the scope's own thread
// this runs the check first; any other thread only reads the outcome. Cheap.
bool cancellation_requested();

// What a step that stopped for a cancellation reports.
inline constexpr std::string_view kInterrupted = "interrupted";

}  // namespace bc
