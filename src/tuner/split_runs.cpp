/*
 * Turns a split plan into the layouts and rows of a tuning run across RPC servers.
 * layouts_to_measure puts llama.cpp's default first, then the recommendation, then the candidates.
 * It keeps only the first layout for each (tensor split, gpu layers) pair. split_rows crosses
 * those layouts with the thread counts for one quantization. split_text renders a candidate's
 * split as llama.cpp flags.
 */
#include "tuner/split_runs.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "plan/split_plan.hpp"

namespace bc {
namespace {

// Rounds up to whole MiB, so a single byte shows as "1 MiB".
std::string mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

// Names the first device that does not fit, with its limit when one is known. The generic sentence
// is returned only when every share claims to fit.
std::string misfit(const SplitLayout& layout) {
  for (const DeviceShare& s : layout.shares)
    if (!s.fits)
      return s.device + " would hold " + mib(s.total_bytes) +
             (s.limit_bytes ? " of the " + mib(*s.limit_bytes) + " it may hold" : "");
  return "a device would run out of memory";
}

}  // namespace

std::vector<SplitLayout> layouts_to_measure(const SplitPlan& plan) {
  // The predicate compares only the tensor split and the layer count; the source text is ignored.
  // It holds `a` by reference, so it must be used while that layout is still alive and unmoved.
  auto same_as = [](const SplitLayout& a) {
    return [&a](const SplitLayout& b) {
      return a.tensor_split == b.tensor_split && a.gpu_layers == b.gpu_layers;
    };
  };
  std::vector<SplitLayout> ordered{plan.llama_default};
  if (plan.recommended) {
    ordered.push_back(*plan.recommended);
    std::string& source = ordered.back().source;
    // The tag is added only when it is not already there. An empty source becomes just
    // "recommended".
    if (!source.ends_with("recommended"))
      source += source.empty() ? "recommended" : "; recommended";
  }
  ordered.insert(ordered.end(), plan.candidates.begin(), plan.candidates.end());
  std::vector<SplitLayout> out;
  for (SplitLayout& layout : ordered) {
    auto same = std::find_if(out.begin(), out.end(), same_as(layout));
    // The first layout with a given pair wins, so llama.cpp's default beats an equal
    // recommendation. The default is then tagged once as also recommended.
    if (same == out.end()) {
      out.push_back(std::move(layout));
    } else if (plan.recommended && same_as(*plan.recommended)(layout) &&
               !same->source.ends_with("recommended")) {
      // llama.cpp's default is also the recommendation.
      same->source += "; recommended";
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
      // A layout that does not fit still gets a row, marked Skipped with the reason, so the
      // results still list it.
      if (!layout.fits) {
        row.status = RowStatus::Skipped;
        row.note = "does not fit: " + misfit(layout);
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::string split_text(const TuneCandidate& c) {
  const std::string ngl = "-ngl " + std::to_string(c.gpu_layers);
  if (c.tensor_split.empty()) return ngl;
  // An empty split means llama.cpp's own proportions, so only -ngl is given.
  return "-ts " + tensor_split_argument(c.tensor_split) + " " + ngl;
}

}  // namespace bc
