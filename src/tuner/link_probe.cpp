#include "tuner/link_probe.hpp"

#include <algorithm>

#include "tuner/tool_runs.hpp"

namespace bc {
namespace {

// -ngl beyond any model's layer count: everything, the output layer too.
constexpr uint32_t kEveryLayer = 999;

}  // namespace

double seconds_per_crossing(double remote_tokens_per_sec, double local_tokens_per_sec) {
  if (!(remote_tokens_per_sec > 0) || !(local_tokens_per_sec > 0)) return 0.0;
  return std::max(0.0, 1.0 / remote_tokens_per_sec - 1.0 / local_tokens_per_sec) / 2.0;
}

Expected<std::vector<LinkProbe>> probe_links(const LinkProbeRequest& r) {
  // A few runs each: on a shared machine one run of a few milliseconds
  // says little.
  const RunShape shape{512, 0, r.gen_tokens, 3};
  auto local =
      measure_with_llama_bench(r.llama_bench, r.model_file, {"", r.threads, 0}, shape, r.bound);
  if (!local) return fail_with(local.error(), "measuring the model on this host");
  std::vector<LinkProbe> out;
  for (const std::string& endpoint : r.endpoints) {
    const TuneCandidate remote_run{"", r.threads, kEveryLayer, {1.0}};
    auto remote = measure_with_llama_bench(r.llama_bench, r.model_file, remote_run, shape, r.bound,
                                           {endpoint});
    if (!remote) return fail_with(remote.error(), "measuring the link to RPC server " + endpoint);
    LinkCost link = assumed_link(endpoint);
    link.seconds_per_crossing =
        seconds_per_crossing(remote->generation.mean, local->generation.mean);
    link.basis = "measured";
    out.push_back({link, remote->generation.mean, local->generation.mean});
  }
  return out;
}

}  // namespace bc
