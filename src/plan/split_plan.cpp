#include "plan/split_plan.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/saturating.hpp"
#include "core/text.hpp"
#include "hardware/gpu_profiles.hpp"

namespace bc {
namespace {

constexpr uint64_t kContextPad = 256;
// Resident memory of a llama-cli process beyond its buffers (as in the
// single-device plan).
constexpr uint64_t kLlamaCliOverhead = 13 * (uint64_t{1} << 20) + 410 * 1024;

const QuantizationPlan* find_quantization(const MemoryPlan& p,
                                          const std::optional<std::string>& name) {
  for (const QuantizationPlan& q : p.quantizations) {
    if (name ? q.name == *name : q.is_source) return &q;
  }
  return nullptr;
}

// llama.cpp's split points: the running sum of the proportions over their
// total, in float as it computes them, so that a layer on a boundary lands
// where llama.cpp puts it.
std::vector<float> split_points(const std::vector<SplitDevice>& devices,
                                const std::vector<double>& ts) {
  const size_t n = devices.size();
  bool all_zero = std::all_of(ts.begin(), ts.end(), [](double v) { return v == 0.0; });
  std::vector<float> splits(n);
  for (size_t i = 0; i < n; ++i) {
    splits[i] = all_zero ? static_cast<float>(devices[i].free_bytes)
                         : static_cast<float>(i < ts.size() ? ts[i] : 0.0);
  }
  float sum = 0.0f;
  for (float& s : splits) {
    sum += s;
    s = sum;
  }
  for (size_t i = 0; i < n; ++i) {
    splits[i] = sum != 0.0f ? splits[i] / sum : static_cast<float>(i + 1) / static_cast<float>(n);
  }
  return splits;
}

bool remote(const std::string& endpoint) { return !endpoint.empty(); }

// The compute buffer each device reserves: per token of the batch, so many
// f32 rows of the feed-forward width F and of the model's width E, besides
// copies of the attention mask (2 bytes a cell and token). With every layer
// on two or more devices llama.cpp runs them as a pipeline: each device
// then keeps four copies of its inputs and larger buffers. Fitted to
// llama-cli -v's "compute buffer size" lines (commit eaced9a, CPU and RPC
// backends) for generated llama models of widths 512, 1024 and 2048 with F
// of 2.75 and 4 times the width, contexts 1024 and 4096, batches 128 and
// 512, split at every position; within 3% of every figure it reported.
struct RowsPerToken {
  double ff = 0.0;
  double width = 0.0;
};

struct ComputeRoles {
  bool pipeline = false;
  uint64_t mask_copies = 1;
  RowsPerToken first_device;      // the first device after the host, in a pipeline
  RowsPerToken full;              // a device running whole layers
  RowsPerToken full_with_output;  // the same, also holding the output head
  RowsPerToken last_layer_only;   // only the last layer: its FFN runs for the outputs alone
  RowsPerToken host_with_layers;  // the host, some layers on it and some elsewhere
  RowsPerToken host_without_layers;
};

ComputeRoles compute_roles(size_t devices, uint32_t gpu_layers, int layers) {
  if (devices > 1 && static_cast<int>(gpu_layers) > layers) {
    return {true, 4, {12, 64.5}, {12, 28.6}, {12, 28.6}, {0, 28.2}, {12, 20}, {0, 40.1}};
  }
  return {false, 1, {12, 8}, {12, 8}, {12, 16}, {0, 16}, {12, 20}, {0, 16}};
}

uint64_t rows_bytes(const ComputePlan& c, RowsPerToken rows) {
  const double per_token =
      rows.ff * static_cast<double>(c.feed_forward) + rows.width * static_cast<double>(c.width);
  return static_cast<uint64_t>(std::llround(per_token * static_cast<double>(c.ubatch)));
}

}  // namespace

std::string tensor_split_argument(const std::vector<double>& ts) {
  std::string out;
  for (double v : ts) {
    if (!out.empty()) out += ',';
    out += v == std::floor(v) && std::fabs(v) < 1e15 ? format_fixed(v, 0) : format_general(v);
  }
  return out;
}

Expected<SplitLayout> place_layers(const MemoryPlan& p, const QuantizationPlan& q,
                                   const std::vector<SplitDevice>& devices,
                                   const std::vector<double>& ts, uint32_t gpu_layers) {
  if (!p.kv || !p.compute) {
    return fail("a split needs the KV cache and compute buffers, which this plan lacks");
  }
  if (!ts.empty() && ts.size() != devices.size()) {
    return fail("-ts has " + std::to_string(ts.size()) + " values for " +
                std::to_string(devices.size()) + " devices");
  }
  for (double v : ts) {
    if (!(v >= 0.0) || !std::isfinite(v)) {
      return fail("-ts values must be zero or more, not " + tensor_split_argument({v}));
    }
  }
  const WeightPlan& w = q.weights;
  const int layers = static_cast<int>(w.layer_bytes.size());
  const uint32_t top = static_cast<uint32_t>(layers + 1);

  SplitLayout out;
  out.tensor_split = ts;
  out.gpu_layers = std::min(gpu_layers, top);
  out.shares.resize(devices.size() + 1);
  out.shares[0].device = "CPU";
  for (size_t i = 0; i < devices.size(); ++i) {
    out.shares[i + 1].device = devices[i].name;
    out.shares[i + 1].endpoint = devices[i].endpoint;
  }

  // Which share holds layer il (il == layers: the output head), as
  // llama.cpp's load_tensors decides it.
  const std::vector<float> splits = split_points(devices, ts);
  const int start = std::max(layers + 1 - static_cast<int>(out.gpu_layers), 0);
  const int active = devices.empty() ? 0 : std::min(static_cast<int>(out.gpu_layers), layers + 1);
  auto share_of = [&](int il) -> size_t {
    if (il < start || il - start >= active) return 0;
    float at = static_cast<float>(il - start) / static_cast<float>(active);
    size_t d =
        static_cast<size_t>(std::upper_bound(splits.begin(), splits.end(), at) - splits.begin());
    return std::min(d, devices.size() - 1) + 1;
  };

  DeviceShare& host = out.shares[0];
  host.weight_bytes = saturating_add(w.token_embedding_bytes, w.other_bytes);
  std::vector<bool> started(out.shares.size(), false);
  uint64_t host_repack = 0;
  size_t previous = 0;  // the token embedding is looked up on the host
  const uint64_t row = saturating_mul(p.embedding_length.value_or(0), 4);
  for (int il = 0; il < layers; ++il) {
    size_t d = share_of(il);
    DeviceShare& s = out.shares[d];
    if (!started[d]) {
      s.first_layer = static_cast<uint32_t>(il);
      started[d] = true;
    }
    ++s.layer_count;
    // On the host the repacked matrices leave the mapped buffer for a
    // buffer of their own of the same size, so the buffers hold the layer's
    // bytes once; a device behind a server gets the tensors as they are.
    s.weight_bytes = saturating_add(s.weight_bytes, w.layer_bytes[il]);
    if (d == 0) host_repack = saturating_add(host_repack, w.layer_repack_bytes[il]);
    s.kv_bytes = saturating_add(s.kv_bytes, p.kv->layer_bytes[il]);
    if (d != previous &&
        (remote(out.shares[d].endpoint) || remote(out.shares[previous].endpoint))) {
      ++out.host_changes;
      out.network_bytes_per_token = saturating_add(out.network_bytes_per_token, row);
    }
    previous = d;
  }
  const size_t head = share_of(layers);
  out.shares[head].output_head = true;
  out.shares[head].weight_bytes = saturating_add(out.shares[head].weight_bytes, w.output_bytes);
  if (head != previous &&
      (remote(out.shares[head].endpoint) || remote(out.shares[previous].endpoint))) {
    ++out.host_changes;
    out.network_bytes_per_token = saturating_add(out.network_bytes_per_token, row);
  }
  if (remote(out.shares[head].endpoint)) {
    // The logits come back to the host for sampling.
    ++out.host_changes;
    out.network_bytes_per_token =
        saturating_add(out.network_bytes_per_token, p.compute->output_bytes);
  }

  const ComputePlan& c = *p.compute;
  const ComputeRoles roles = compute_roles(devices.size(), out.gpu_layers, layers);
  const uint64_t masks =
      saturating_mul(saturating_mul(saturating_mul(c.ubatch, p.kv->cells), 2), roles.mask_copies);
  const bool host_alone = out.shares[0].layer_count == static_cast<uint32_t>(layers);
  bool first_device = true;
  for (size_t d = 0; d < out.shares.size(); ++d) {
    DeviceShare& s = out.shares[d];
    if (d == 0) {
      // Everything on the host: the single-device buffer.
      s.compute_bytes =
          host_alone ? c.bytes
                     : saturating_add(rows_bytes(c, s.layer_count > 0 ? roles.host_with_layers
                                                                      : roles.host_without_layers),
                                      masks);
      s.compute_bytes = saturating_add(s.compute_bytes, c.output_bytes);
    } else if (s.layer_count > 0) {
      const bool full = s.layer_count > 1 || static_cast<int>(s.first_layer) < layers - 1;
      // In a pipeline the first device's buffer is the largest wherever
      // the output head is; otherwise the head's device needs more.
      const RowsPerToken rows = !full                            ? roles.last_layer_only
                                : first_device && roles.pipeline ? roles.first_device
                                : s.output_head                  ? roles.full_with_output
                                                                 : roles.full;
      first_device = false;
      s.compute_bytes = saturating_add(rows_bytes(c, rows), masks);
    } else if (s.output_head) {
      s.compute_bytes = c.output_bytes;
    }
    s.total_bytes = saturating_add(saturating_add(s.weight_bytes, s.kv_bytes), s.compute_bytes);
    if (d == 0) {
      // The mapped pages the repacking read stay resident beside the copy,
      // as in the single-device plan.
      s.total_bytes = saturating_add(saturating_add(s.total_bytes, kLlamaCliOverhead), host_repack);
    } else {
      const SplitDevice& dev = devices[d - 1];
      s.limit_bytes = dev.free_bytes > dev.headroom_bytes ? dev.free_bytes - dev.headroom_bytes : 0;
      s.fits = s.total_bytes <= *s.limit_bytes;
      out.fits = out.fits && s.fits;
    }
  }

  // The largest context at which every device with a limit still fits:
  // each one's share grows by its layers' KV cells and the mask column of
  // the batch per cell.
  const uint64_t cells = p.kv->cells;
  std::optional<uint64_t> most;
  bool none = false;
  for (size_t d = 1; d < out.shares.size(); ++d) {
    const DeviceShare& s = out.shares[d];
    uint64_t per_cell = s.kv_bytes / std::max<uint64_t>(cells, 1);
    if (s.layer_count > 0) {
      per_cell = saturating_add(per_cell, saturating_mul(c.ubatch, 2 * roles.mask_copies));
    }
    if (per_cell == 0) continue;
    uint64_t grown = saturating_mul(per_cell, cells);
    uint64_t fixed = s.total_bytes > grown ? s.total_bytes - grown : 0;
    if (fixed >= *s.limit_bytes) {
      none = true;
      continue;
    }
    uint64_t fit = (*s.limit_bytes - fixed) / per_cell / kContextPad * kContextPad;
    most = most ? std::min(*most, fit) : fit;
  }
  if (!none && most && *most > 0) {
    out.max_context = p.trained_context ? std::min(*most, *p.trained_context) : *most;
  }
  return out;
}

Expected<SplitPlan> plan_split(const MemoryPlan& p, const std::vector<SplitDevice>& devices,
                               const std::optional<std::string>& quantization,
                               std::optional<uint64_t> host_limit_bytes) {
  if (devices.empty()) return fail("a split needs at least one device besides the host's CPU");
  const QuantizationPlan* q = find_quantization(p, quantization);
  if (q == nullptr) {
    if (quantization) return fail("no plan for " + *quantization + " weights of this model");
    return fail("the file's own type has no plan to split: " + (p.absent.contains("quantizations")
                                                                    ? p.absent.at("quantizations")
                                                                    : std::string("unknown type")));
  }
  SplitPlan plan;
  plan.quantization = q->name;
  plan.context = p.context.value_or(0);
  plan.devices = devices;
  const uint32_t top = static_cast<uint32_t>(q->weights.layer_bytes.size() + 1);

  auto fallback = place_layers(p, *q, devices, {}, top);
  if (!fallback) return std::unexpected(fallback.error());
  plan.llama_default = std::move(*fallback);
  plan.llama_default.source = "llama.cpp default (free memory)";

  // Whole layers per device as -ts values: llama.cpp's boundaries then
  // fall exactly between layers, and no rounding hands a device more than
  // it can hold. The output head counts as one more slot on the last device.
  auto by_counts = [&](const std::vector<double>& counts, uint32_t ngl,
                       const std::string& source) -> Status {
    auto layout = place_layers(p, *q, devices, counts, ngl);
    if (!layout) return std::unexpected(layout.error());
    layout->source = source;
    plan.candidates.push_back(std::move(*layout));
    return {};
  };

  // The most slots each device can take, filling from its first layer:
  // each slot's weights, KV cells and, once it runs anything, a compute
  // buffer, within free memory less headroom.
  auto capacity = [&](size_t d) -> uint32_t {
    const SplitDevice& dev = devices[d];
    uint64_t limit = dev.free_bytes > dev.headroom_bytes ? dev.free_bytes - dev.headroom_bytes : 0;
    // The largest buffer any position in the split may ask of it.
    const ComputeRoles roles = compute_roles(devices.size(), top, static_cast<int>(top) - 1);
    uint64_t used = saturating_add(
        rows_bytes(*p.compute, roles.first_device),
        saturating_mul(saturating_mul(saturating_mul(p.compute->ubatch, p.kv->cells), 2),
                       roles.mask_copies));
    if (used > limit) return 0;
    uint32_t n = 0;
    for (size_t il = 0; il < q->weights.layer_bytes.size(); ++il) {
      used =
          saturating_add(used, saturating_add(q->weights.layer_bytes[il], p.kv->layer_bytes[il]));
      if (used > limit) return n;
      ++n;
    }
    used = saturating_add(used, q->weights.output_bytes);
    return used > limit ? n : n + 1;
  };

  std::vector<uint32_t> room(devices.size());
  uint64_t total_room = 0;
  for (size_t d = 0; d < devices.size(); ++d) {
    room[d] = capacity(d);
    total_room += room[d];
  }
  const uint32_t offloaded = static_cast<uint32_t>(std::min<uint64_t>(total_room, top));
  if (offloaded == 0) {
    plan.warnings.push_back("no device can hold a single layer with its headroom");
  } else {
    // Shared in proportion to what each device may hold, rounded down and
    // never beyond its room; the slots left over go one at a time to the
    // device with the most room still free.
    std::vector<double> even(devices.size());
    std::vector<uint32_t> given(devices.size());
    double usable_total = 0.0;
    for (const SplitDevice& dev : devices) {
      usable_total += static_cast<double>(
          dev.free_bytes > dev.headroom_bytes ? dev.free_bytes - dev.headroom_bytes : 0);
    }
    uint32_t placed = 0;
    for (size_t d = 0; d < devices.size(); ++d) {
      const SplitDevice& dev = devices[d];
      double usable = static_cast<double>(
          dev.free_bytes > dev.headroom_bytes ? dev.free_bytes - dev.headroom_bytes : 0);
      double share = usable_total > 0.0 ? offloaded * usable / usable_total : 0.0;
      given[d] = std::min(room[d], static_cast<uint32_t>(std::floor(share)));
      placed += given[d];
    }
    while (placed < offloaded) {
      size_t best = 0;
      for (size_t d = 1; d < devices.size(); ++d) {
        if (room[d] - given[d] > room[best] - given[best]) best = d;
      }
      if (given[best] >= room[best]) break;
      ++given[best];
      ++placed;
    }
    for (size_t d = 0; d < devices.size(); ++d) even[d] = given[d];
    if (auto s = by_counts(even, placed, "by free memory, whole layers"); !s) {
      return std::unexpected(s.error());
    }
    // Each device filled in turn, the fastest first (by published
    // bandwidth; the order given otherwise), the rest on the host.
    std::vector<size_t> order(devices.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return devices[a].bandwidth_gb_per_sec.value_or(0) >
             devices[b].bandwidth_gb_per_sec.value_or(0);
    });
    std::vector<double> filled(devices.size(), 0.0);
    uint32_t left = offloaded;
    for (size_t d : order) {
      uint32_t take = std::min(left, room[d]);
      filled[d] = take;
      left -= take;
    }
    if (filled != even) {
      if (auto s = by_counts(filled, offloaded, "fastest device first"); !s) {
        return std::unexpected(s.error());
      }
    }
  }
  // Nothing split: the whole model on the host, which crosses no network.
  if (auto s = by_counts({}, 0, "this host alone"); !s) return std::unexpected(s.error());
  plan.candidates.push_back(plan.llama_default);
  if (host_limit_bytes) {
    auto hold_to = [&](SplitLayout& l) {
      DeviceShare& host = l.shares.front();
      host.limit_bytes = *host_limit_bytes;
      host.fits = host.total_bytes <= *host_limit_bytes;
      l.fits = l.fits && host.fits;
    };
    hold_to(plan.llama_default);
    for (SplitLayout& l : plan.candidates) hold_to(l);
  }
  if (!plan.llama_default.fits) {
    plan.warnings.push_back(
        "llama.cpp's default split (by free memory) overfills a device; give -ts");
  }
  return plan;
}

Expected<std::vector<SplitDevice>> named_gpu_devices(const std::vector<std::string>& names,
                                                     std::optional<double> headroom_mb) {
  std::vector<SplitDevice> out;
  for (const std::string& name : names) {
    auto profile = gpu_profile_for_name(name);
    if (!profile) return std::unexpected(profile.error());
    if (!*profile) return fail("'" + name + "' names no GPU; a split lists GPUs by model");
    SplitDevice d;
    d.name = "CUDA" + std::to_string(out.size());
    d.description = (*profile)->name;
    d.memory_bytes = saturating_mul((*profile)->vram_mb, uint64_t{1} << 20);
    d.free_bytes = d.memory_bytes;
    d.headroom_bytes =
        static_cast<uint64_t>(std::llround(headroom_mb.value_or(kLlamaFitTargetMb) * (1 << 20)));
    if (auto bw = published_memory_bandwidth((*profile)->name)) d.bandwidth_gb_per_sec = *bw / 1e9;
    out.push_back(std::move(d));
  }
  return out;
}

Expected<std::vector<double>> parse_tensor_split(std::string_view text) {
  std::vector<double> out;
  const char sep = text.find('/') != std::string_view::npos ? '/' : ',';
  for (std::string_view part : split_char(text, sep)) {
    auto v = parse_f64(trim(part));
    if (!v || !(*v >= 0.0) || *v > 1e9) {
      return fail("tensor split '" + std::string(text) +
                  "' must be numbers of zero or more, such as 3,1");
    }
    out.push_back(*v);
  }
  if (out.empty() || std::all_of(out.begin(), out.end(), [](double v) { return v == 0.0; })) {
    return fail("tensor split '" + std::string(text) + "' gives no device a share");
  }
  return out;
}

std::string split_summary(const SplitPlan& s) {
  const SplitLayout& l = s.recommended ? *s.recommended : s.llama_default;
  std::string out = (s.recommended ? "recommended: " : "llama.cpp default: ") + l.source +
                    ", -ngl " + std::to_string(l.gpu_layers);
  if (!l.tensor_split.empty()) out += " -ts " + tensor_split_argument(l.tensor_split);
  out += "\n";
  for (const DeviceShare& d : l.shares) {
    out += "  " + d.device + ": ";
    out += d.layer_count == 0 ? std::string("no layers")
                              : "layers " + std::to_string(d.first_layer) + "-" +
                                    std::to_string(d.first_layer + d.layer_count - 1);
    if (d.output_head) out += " + output";
    out += ", weights " + mib_text(d.weight_bytes) + ", KV " + mib_text(d.kv_bytes) + ", compute " +
           mib_text(d.compute_bytes) + ", total " + mib_text(d.total_bytes);
    if (d.limit_bytes) out += " of " + mib_text(*d.limit_bytes) + (d.fits ? "" : " (does not fit)");
    out += "\n";
  }
  return out;
}

}  // namespace bc
