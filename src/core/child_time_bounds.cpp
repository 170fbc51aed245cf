/*
 * Works out the time bound for each kind of child, scaled by a factor taken from an environment
 * variable, and formats spans as seconds for messages.
 */
#include "core/child_time_bounds.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "core/line_sink.hpp"

namespace bc {

using std::chrono::milliseconds;

milliseconds base_time_bound(ChildKind kind) {
  using namespace std::chrono_literals;
  switch (kind) {
    case ChildKind::Probe:
      return 60s;
    case ChildKind::Measure:
      return 30min;
    case ChildKind::Convert:
      return 120min;
  }
  // Reached only for a value outside the enumerators, which gets the longest bound.
  return 120min;
}

std::optional<double> parse_timeout_scale(std::string_view text) {
  // strtod also reads hexadecimal, "inf" and "nan"; none of those is meant.
  if (text.empty() || text.size() > 64) return std::nullopt;
  // The character whitelist keeps hex, "inf" and "nan" away from strtod. strtod still decides
  // whether the order of those characters parses, for example "1e" or "--1".
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
      return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // Refuses trailing characters, overflow to infinity such as "1e999", zero and negatives. The
  // !(value > 0.0) form also rejects NaN.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value) || !(value > 0.0))
    return std::nullopt;
  return value;
}

milliseconds scaled_time_bound(milliseconds base, double scale) {
  constexpr double kCentury = 100.0 * 365.25 * 24 * 3600 * 1000;
  // For example, a 60000 ms bound scaled by 0.5 gives 30000 ms.
  double ms = std::round(static_cast<double>(base.count()) * scale);
  // The negated comparison catches products below 1 ms as well as NaN.
  if (!(ms >= 1.0)) ms = 1.0;
  // The clamp keeps the cast to long long in range.
  if (ms > kCentury) ms = kCentury;
  return milliseconds(static_cast<long long>(ms));
}

double timeout_scale_from_env() {
  const char* text = std::getenv(std::string(kTimeoutScaleVariable).c_str());
  if (text == nullptr) return 1.0;
  if (auto scale = parse_timeout_scale(text)) return *scale;
  static std::atomic<bool> warned{false};
  // The exchange makes only the first bad read in the process warn, even across threads.
  if (!warned.exchange(true))
    stderr_sink().write_line("[brindlecove] Warning: " + std::string(kTimeoutScaleVariable) + "=" +
                             text +
                             " is not a positive number; tools keep their usual time bounds");
  return 1.0;
}

std::string seconds_text(milliseconds span) {
  const long long ms = span.count();
  std::string text = std::to_string(ms / 1000);
  if (long long rest = ms % 1000) {
    std::string fraction = std::to_string(rest);
    // Pads the remainder to three digits, then trims trailing zeros. For 60 ms, "60" becomes
    // "060", then "06", giving "0.06". For 2500 ms, "500" becomes "5", giving "2.5".
    fraction.insert(0, 3 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

}  // namespace bc
