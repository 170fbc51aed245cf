#include "tuner/split_runs.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"
#include "plan/split_plan.hpp"

namespace bc {
namespace {

std::string mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

std::string misfit(const SplitLayout& layout) {
  for (const DeviceShare& s : layout.shares)
    if (!s.fits)
      return s.device + " would hold " + mib(s.total_bytes) +
             (s.limit_bytes ? " of the " + mib(*s.limit_bytes) + " it may hold" : "");
  return "a device would run out of memory";
}

}  // namespace

std::vector<SplitLayout> layouts_to_measure(const SplitPlan& plan) {
  std::vector<SplitLayout> ordered{plan.llama_default};
  if (plan.recommended) ordered.push_back(*plan.recommended);
  ordered.insert(ordered.end(), plan.candidates.begin(), plan.candidates.end());
  std::vector<SplitLayout> out;
  for (SplitLayout& layout : ordered) {
    auto same = std::find_if(out.begin(), out.end(), [&](const SplitLayout& o) {
      return o.tensor_split == layout.tensor_split && o.gpu_layers == layout.gpu_layers;
    });
    if (same == out.end()) {
      out.push_back(std::move(layout));
    } else if (plan.recommended && layout.tensor_split == plan.recommended->tensor_split &&
               layout.gpu_layers == plan.recommended->gpu_layers) {
      same->source = plan.recommended->source;
    }
  }
  return out;
}

std::vector<TuneRow> split_rows(const std::string& q, const std::vector<uint32_t>& threads,
                                const std::vector<SplitLayout>& layouts) {
  std::vector<TuneRow> rows;
  for (uint32_t t : threads) {
    for (const SplitLayout& layout : layouts) {
      TuneRow row;
      row.candidate = {q, t, layout.gpu_layers, layout.tensor_split};
      row.split = layout.source;
      if (!layout.fits) {
        row.status = RowStatus::Skipped;
        row.note = "does not fit: " + misfit(layout);
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

Expected<std::vector<double>> parse_tensor_split(std::string_view text) {
  std::string list(text);
  std::replace(list.begin(), list.end(), '/', ',');
  std::vector<double> out;
  double sum = 0.0;
  for (std::string_view piece : split_char(list, ',')) {
    auto v = parse_f64(trim(piece));
    if (!v || !std::isfinite(*v) || *v < 0)
      return fail("tensor split '" + std::string(text) +
                  "': expected numbers of at least 0 separated by ',' (e.g. 2,1,1)");
    out.push_back(*v);
    sum += *v;
  }
  if (!(sum > 0)) return fail("tensor split '" + std::string(text) + "' gives no device a share");
  return out;
}

std::string split_text(const TuneCandidate& c) {
  if (c.tensor_split.empty()) return "";
  return "-ts " + tensor_split_argument(c.tensor_split) + " -ngl " + std::to_string(c.gpu_layers);
}

}  // namespace bc
