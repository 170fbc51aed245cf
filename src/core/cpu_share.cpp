#include "core/cpu_share.hpp"

#include <algorithm>
#include <string>

namespace bc {
namespace {

// llama.cpp's threads wait for each other spinning, so an undisturbed run
// keeps all of them busy for its whole wall time.
constexpr double kShortestJudgedRunSeconds = 1.0;

}  // namespace

std::optional<double> cpu_share(const ProcessResult& run, uint32_t threads, uint32_t cores) {
  const uint32_t at_once = cores == 0 ? threads : std::min(threads, cores);
  if (run.wall_seconds < kShortestJudgedRunSeconds || at_once == 0) return std::nullopt;
  return run.cpu_seconds / (run.wall_seconds * at_once);
}

std::string percent_text(double share) {
  return std::to_string(static_cast<int>(share * 100 + 0.5)) + "%";
}

}  // namespace bc
