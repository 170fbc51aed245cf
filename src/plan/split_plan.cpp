#include "plan/split_plan.hpp"

#include <cmath>
#include <cstdio>

namespace bc {

std::string tensor_split_argument(const std::vector<double>& ts) {
  std::string out;
  for (double v : ts) {
    if (!out.empty()) out += ',';
    char buf[32];
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
      std::snprintf(buf, sizeof buf, "%.0f", v);
    } else {
      std::snprintf(buf, sizeof buf, "%g", v);
    }
    out += buf;
  }
  return out;
}

Expected<SplitLayout> place_layers(const MemoryPlan&, const QuantizationPlan&,
                                   const std::vector<SplitDevice>&, const std::vector<double>&,
                                   uint32_t) {
  return fail("splitting across devices is not built yet");
}

Expected<SplitPlan> plan_split(const MemoryPlan&, const std::vector<SplitDevice>&,
                               const std::optional<std::string>&) {
  return fail("splitting across devices is not built yet");
}

}  // namespace bc
