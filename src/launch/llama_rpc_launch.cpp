/*
 * Turns a split plan's layout into llama.cpp commands: one ggml-rpc-server for each distinct
 * endpoint, then a llama-server whose --rpc, -ngl and -ts follow that layout. It also gives one
 * DeviceMemory row for each of the layout's shares. The layout is picked first because the
 * commands, the rows and the fit warnings all read from it. Warnings come in a fixed order: the
 * host-alone note, the authentication warning, each endpoint's exposure, shares that do not fit,
 * then the plan's own.
 */
#include "launch/llama_rpc_launch.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "launch/network_address.hpp"
#include "plan/split_plan.hpp"

namespace bc {
namespace {

// Added once whenever at least one endpoint yields a server command, ahead of the exposure
// warnings for each endpoint.
constexpr char kNoAuthentication[] =
    "ggml-rpc-server has no authentication: anyone who reaches its port can use the host's "
    "devices and memory. Run it only on a private network, never on an address the internet "
    "or an untrusted network can reach";

// The warning for an endpoint beyond the general one, if its host calls for
// one.
std::optional<std::string> exposure_warning(const Endpoint& e, const std::string& endpoint) {
  // Loopback and private addresses add nothing to the general warning. A public address gets a
  // DANGER line, and a host name gets a reminder to check what it resolves to.
  switch (address_reach(e.host)) {
    case AddressReach::Loopback:
    case AddressReach::Private:
      return std::nullopt;
    case AddressReach::Public:
      return "DANGER: " + endpoint + " is a public address: ggml-rpc-server listening on " +
             e.host +
             " can be reached from outside a private network, and it has no "
             "authentication. Use a private or VPN address instead";
    case AddressReach::Name:
      return endpoint + " names a host, not an address: make sure " + e.host +
             " resolves to a private network address before starting ggml-rpc-server there";
  }
  // Reached only by an AddressReach value outside the four cases, which gets no warning.
  return std::nullopt;
}

}  // namespace

Expected<LaunchPlan> llama_rpc_launch(const SplitPlan& s, const std::string& model) {
  // Launching across servers asks for a layout that uses them: when the
  // host alone is predicted fastest, the fastest one that does, and a
  // warning that says so.
  auto uses_servers = [](const SplitLayout& l) {
    // Starts at the second share. A share counts only when it has an endpoint and holds a layer or
    // the output head.
    for (size_t d = 1; d < l.shares.size(); ++d) {
      if (!l.shares[d].endpoint.empty() && (l.shares[d].layer_count > 0 || l.shares[d].output_head))
        return true;
    }
    return false;
  };
  // An explicit request is never swapped. Without one the recommended layout is used, and
  // llama_default when there is neither.
  const SplitLayout* chosen = s.requested     ? &*s.requested
                              : s.recommended ? &*s.recommended
                                              : &s.llama_default;
  std::optional<std::string> host_alone;
  // Only a recommended layout that keeps everything on this host is swapped, for the fastest
  // fitting candidate that uses a server; an unknown speed counts as 0. With no such candidate the
  // layout stays and no warning is added.
  if (!s.requested && s.recommended && !uses_servers(*chosen)) {
    const SplitLayout* best = nullptr;
    for (const SplitLayout& l : s.candidates) {
      if (!l.fits || !uses_servers(l)) continue;
      if (best == nullptr ||
          l.generation_tokens_per_sec.value_or(0) > best->generation_tokens_per_sec.value_or(0)) {
        best = &l;
      }
    }
    if (best != nullptr) {
      host_alone = "this host alone is predicted faster (" +
                   format_fixed(chosen->generation_tokens_per_sec.value_or(0), 1) +
                   " tokens/s) than any split across the servers (at best " +
                   format_fixed(best->generation_tokens_per_sec.value_or(0), 1) +
                   "): the commands below use them all the same";
      chosen = best;
    }
  }
  const SplitLayout& layout = *chosen;
  LaunchPlan out;
  out.engine = "llama.cpp";
  out.model = model;
  out.quantization = s.quantization;
  out.context = s.context;
  out.max_context = layout.max_context;
  if (host_alone) out.warnings.push_back(*host_alone);

  // One server per endpoint, in the devices' order, which is the order of
  // --rpc and so of the first -ts values.
  std::vector<std::string> endpoints;
  std::vector<std::string> exposure;
  // Several devices may share one endpoint. The find keeps only the first, so each endpoint gets
  // one server at its first device's position. An endpoint that fails to parse ends the launch
  // with an error naming the device.
  for (const SplitDevice& d : s.devices) {
    if (d.endpoint.empty() ||
        std::find(endpoints.begin(), endpoints.end(), d.endpoint) != endpoints.end()) {
      continue;
    }
    auto e = parse_endpoint(d.endpoint);
    if (!e) return fail_with(e.error(), "llama.cpp launch: device " + d.name);
    endpoints.push_back(d.endpoint);
    out.commands.push_back({e->host,
                            {"ggml-rpc-server", "-H", e->host, "-p", std::to_string(e->port)},
                            "lend this host's devices to llama-server (" + d.endpoint + ")"});
    if (auto w = exposure_warning(*e, d.endpoint)) exposure.push_back(*w);
  }

  std::vector<std::string> serve{"llama-server", "-m", model};
  if (!endpoints.empty()) {
    std::string list;
    for (const std::string& e : endpoints) list += (list.empty() ? "" : ",") + e;
    serve.insert(serve.end(), {"--rpc", list});
  }
  serve.insert(serve.end(), {"-ngl", std::to_string(layout.gpu_layers)});
  // -ts is passed only when the layout carries a tensor split.
  if (!layout.tensor_split.empty()) {
    serve.insert(serve.end(), {"-ts", tensor_split_argument(layout.tensor_split)});
  }
  serve.insert(serve.end(), {"-c", std::to_string(s.context)});
  // Listed last, after every server command, because llama-server connects to those servers.
  out.commands.push_back({"", serve,
                          endpoints.empty()
                              ? "serve the model on this host's devices"
                              : "serve the model, once every ggml-rpc-server is listening"});

  for (const DeviceShare& share : layout.shares) {
    DeviceMemory d;
    d.device = share.device;
    d.host = share.endpoint;
    d.first_layer = share.first_layer;
    d.layer_count = share.layer_count;
    // Only the share whose device is named "CPU" is marked as holding the token embedding.
    d.token_embedding = share.device == "CPU";
    d.output_head = share.output_head;
    d.weight_bytes = share.weight_bytes;
    d.kv_bytes = share.kv_bytes;
    d.runtime_bytes = share.compute_bytes;
    d.total_bytes = share.total_bytes;
    d.limit_bytes = share.limit_bytes;
    d.fits = share.fits;
    out.per_device.push_back(d);
  }

  if (!endpoints.empty()) out.warnings.push_back(kNoAuthentication);
  out.warnings.insert(out.warnings.end(), exposure.begin(), exposure.end());
  // Each share that does not fit adds its own warning. The limit is appended only when the share
  // has one.
  for (const DeviceShare& share : layout.shares) {
    if (share.fits) continue;
    out.warnings.push_back("the " + layout.source + " layout does not fit " + share.device +
                           ": it needs " + gib_text(share.total_bytes) +
                           (share.limit_bytes
                                ? " of " + gib_text(*share.limit_bytes) + " it may hold"
                                : std::string()));
  }
  out.warnings.insert(out.warnings.end(), s.warnings.begin(), s.warnings.end());
  return out;
}

}  // namespace bc
