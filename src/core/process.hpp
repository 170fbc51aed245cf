#pragma once
// The one place that starts child processes. A run is described as data;
// children are started directly (never through a shell), each in a session
// of its own with no controlling terminal, and always within a time bound.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_time_bounds.hpp"
#include "core/error.hpp"

namespace bc {

// Enough for any reply a runner writes and for the end of any tool's output.
inline constexpr size_t kDefaultCaptureLimit = size_t{1} << 20;

struct ProcessRequest {
  // A bare name is looked up in PATH the way execvp does.
  std::string program;
  std::vector<std::string> args;
  enum class Input { Null, Inherit, Bytes };
  Input input = Input::Null;
  std::string input_bytes;  // written to the child's stdin for Input::Bytes
  // false: the child inherits our stdout and stderr.
  bool capture_output = true;
  // Without capture: the child's stdout goes to our stderr too, so that a
  // tool's progress never mixes with the answer a caller prints on stdout.
  bool output_to_stderr = false;
  // With capture: every byte the child writes is also copied to our stderr
  // as it comes, so a tool's progress shows while the kept tail can still
  // explain its failure.
  bool echo_to_stderr = false;
  // With capture: called with every chunk the child writes, as it comes,
  // and the stream's number (1 or 2): a tool's own progress, read while it
  // runs. A chunk may end within a line.
  std::function<void(int stream, std::string_view chunk)> on_output;
  // The time bound is the kind's, or `time_limit` when set; either is scaled
  // by the environment setting (child_time_bounds.hpp). The default kind has
  // the longest bound, so that no real work is cut short by an oversight.
  ChildKind kind = ChildKind::Convert;
  std::optional<std::chrono::milliseconds> time_limit;
  // The child's name in failures; the program's file name when empty.
  std::string name;
  // Put in front of a start error ("failed to launch X"), as its context.
  std::string start_context;
  // Each captured stream keeps at most its last `capture_limit` bytes (whole
  // lines, see output_tail.hpp); ProcessResult counts what was left out.
  size_t capture_limit = kDefaultCaptureLimit;
};

struct ProcessResult {
  std::optional<int> exit_code;  // absent when ended by a signal
  std::optional<int> signal;
  std::string out;
  std::string err;
  // Bytes from the start of each stream that were not kept: a reader that
  // needs the whole stream (a JSON reply) must refuse a result with any.
  size_t out_dropped = 0;
  size_t err_dropped = 0;
  // The write of input_bytes stopped short (the child closed its stdin).
  bool input_short = false;
  // The child's own peak resident set, from wait4's resource usage (KiB).
  long peak_rss_kb = 0;
  // The child's own CPU time (user and system, its reaped children
  // included) and the wall time from its start to its reaping: a run that
  // got much less CPU than its threads asked for shared the cores.
  double cpu_seconds = 0.0;
  double wall_seconds = 0.0;
  bool success() const { return exit_code && *exit_code == 0; }
};

// Runs the child to its end. The errors:
// - it could not be started: the system error text (after `start_context`);
// - it outlived its bound: "<name> did not finish within N s";
// - the call was cancelled (cancellation.hpp): "<name> was interrupted";
// - waiting for it failed: "waiting for <name> failed: " + the system text.
// In all but the first the child has been ended with its whole group and
// reaped. While it runs, the call's progress display (progress_scope.hpp)
// moves its elapsed figures on. A child that exits normally takes its group with it: helpers it
// left running are ended.
[[nodiscard]] Expected<ProcessResult> run_process(const ProcessRequest& job);

// Null stdin, both streams captured, the time bound of a probe.
[[nodiscard]] Expected<ProcessResult> run_captured(const std::string& program,
                                                   const std::vector<std::string>& args);

}  // namespace bc
