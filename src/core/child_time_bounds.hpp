#pragma once
// How long a child may run. Every child has a bound, generous for its kind,
// so a tool that never exits cannot hang a call; one environment setting
// widens (or narrows) all of them at once.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

// What a child is started for.
enum class ChildKind {
  Probe,    // a version, device or package query
  Measure,  // one measured run of an inference tool
  Convert,  // a re-quantization or a format conversion
};

inline constexpr std::string_view kTimeoutScaleVariable = "BRINDLECOVE_TOOL_TIMEOUT_SCALE";

// The bound of a kind before scaling: 60 s, 30 min and 2 h.
std::chrono::milliseconds base_time_bound(ChildKind kind);

// The factor a value of the setting stands for: a positive finite number
// written in decimal; anything else is not a factor.
std::optional<double> parse_timeout_scale(std::string_view text);

// `base` times the factor, at least 1 ms and at most about a century.
std::chrono::milliseconds scaled_time_bound(std::chrono::milliseconds base, double scale);

// The factor from the environment; 1 when the setting is unset, and 1 with a
// warning on standard error (once per process) when it holds no factor.
double timeout_scale_from_env();

// "1800", "2.5" or "0.06": seconds for "... did not finish within N s".
std::string seconds_text(std::chrono::milliseconds span);

}  // namespace bc
