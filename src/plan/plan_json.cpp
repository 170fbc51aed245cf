/*
 * Turns a finished MemoryPlan into JSON text and into a one-line summary. plan_to_json fills an
 * ordered object key by key, and the helpers below build the nested weight, split and layout
 * objects. Every key is written every time: an absent optional becomes null rather than a missing
 * key, so readers can rely on a fixed shape. plan_summary adds a part only for the figures the
 * plan has.
 */
#include "core/json_forms.hpp"
#include "core/text.hpp"
#include "plan/memory_plan.hpp"
#include "plan/split_plan.hpp"

namespace bc {
namespace {

// Keeps the key in the object with a null value when the optional is empty, so consumers see the
// same keys whether or not a figure could be computed.
template <class T>
OrderedJson opt(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Writes only the total repack figure; the per-layer layer_repack_bytes vector does not appear in
// the JSON.
OrderedJson weights_json(const WeightPlan& w) {
  OrderedJson j;
  j["total_bytes"] = w.total_bytes;
  j["layer_bytes"] = w.layer_bytes;
  j["token_embedding_bytes"] = w.token_embedding_bytes;
  j["output_bytes"] = w.output_bytes;
  j["other_bytes"] = w.other_bytes;
  j["cpu_repack_bytes"] = w.cpu_repack_bytes;
  return j;
}

// Shares keep the order of l.shares, where the split planner puts the host's CPU first. An empty
// endpoint marks a device on this host and is written as null rather than as an empty string.
OrderedJson layout_json(const SplitLayout& l) {
  OrderedJson shares = OrderedJson::array();
  for (const DeviceShare& d : l.shares) {
    shares.push_back(
        {{"device", d.device},
         {"endpoint", d.endpoint.empty() ? OrderedJson(nullptr) : OrderedJson(d.endpoint)},
         {"first_layer", d.first_layer},
         {"layer_count", d.layer_count},
         {"output_head", d.output_head},
         {"weight_bytes", d.weight_bytes},
         {"kv_bytes", d.kv_bytes},
         {"compute_bytes", d.compute_bytes},
         {"total_bytes", d.total_bytes},
         {"limit_bytes", opt(d.limit_bytes)},
         {"fits", d.fits}});
  }
  // ts_argument is the -ts text for the same proportions, so {3, 1} appears both as an array and
  // as "3,1". The key network_crossings carries the layout's host_changes count.
  return {{"source", l.source},
          {"tensor_split", l.tensor_split},
          {"ts_argument", tensor_split_argument(l.tensor_split)},
          {"gpu_layers", l.gpu_layers},
          {"fits", l.fits},
          {"network_bytes_per_token", l.network_bytes_per_token},
          {"network_crossings", l.host_changes},
          {"max_context", opt(l.max_context)},
          {"generation_tokens_per_sec", opt(l.generation_tokens_per_sec)},
          {"shares", shares}};
}

// llama_default is always written. recommended and requested are null when the split has none, and
// every candidate goes through the same layout_json as they do.
OrderedJson split_json(const SplitPlan& s) {
  OrderedJson devices = OrderedJson::array();
  for (const SplitDevice& d : s.devices) {
    devices.push_back(
        {{"name", d.name},
         {"endpoint", d.endpoint.empty() ? OrderedJson(nullptr) : OrderedJson(d.endpoint)},
         {"description", d.description},
         {"memory_bytes", d.memory_bytes},
         {"free_bytes", d.free_bytes},
         {"headroom_bytes", d.headroom_bytes},
         {"bandwidth_gb_per_sec", opt(d.bandwidth_gb_per_sec)}});
  }
  OrderedJson candidates = OrderedJson::array();
  for (const SplitLayout& l : s.candidates) candidates.push_back(layout_json(l));
  return {{"quantization", s.quantization},
          {"context", s.context},
          {"devices", devices},
          {"llama_default", layout_json(s.llama_default)},
          {"recommended", s.recommended ? layout_json(*s.recommended) : OrderedJson(nullptr)},
          {"requested", s.requested ? layout_json(*s.requested) : OrderedJson(nullptr)},
          {"candidates", candidates},
          {"warnings", s.warnings}};
}

}  // namespace

// The compute object omits width and feed_forward, and the plan's head counts and embedding length
// are not written.
std::string plan_to_json(const MemoryPlan& p) {
  OrderedJson j;
  j["model_path"] = p.model_path;
  j["format"] = std::string(name(p.format));
  j["architecture"] = opt(p.architecture);
  j["file_type"] = opt(p.file_type);
  j["parameter_count"] = opt(p.parameter_count);
  j["context"] = opt(p.context);
  j["trained_context"] = opt(p.trained_context);
  j["context_capped"] = p.context_capped;
  j["kv_type"] = p.kv_type;
  j["batch"] = p.batch;
  j["weights"] = weights_json(p.weights);
  if (p.kv) {
    // layer_bytes holds the KV bytes of each layer, in block order.
    j["kv"] = {{"cells", p.kv->cells}, {"bytes", p.kv->bytes}, {"layer_bytes", p.kv->layer_bytes}};
  } else {
    j["kv"] = nullptr;
  }
  if (p.compute) {
    j["compute"] = {{"ubatch", p.compute->ubatch},
                    {"bytes", p.compute->bytes},
                    {"output_bytes", p.compute->output_bytes}};
  } else {
    j["compute"] = nullptr;
  }
  j["runtime_overhead_bytes"] = opt(p.runtime_overhead_bytes);
  j["cpu_total_bytes"] = opt(p.cpu_total_bytes);
  if (p.offload) {
    const OffloadPlan& o = *p.offload;
    j["offload"] = {{"gpu", o.gpu},
                    {"vram_bytes", o.vram_bytes},
                    {"headroom_bytes", o.headroom_bytes},
                    {"headroom_source", o.headroom_source},
                    {"gpu_layers", o.gpu_layers},
                    {"max_gpu_layers", o.max_gpu_layers},
                    {"gpu_bytes", o.gpu_bytes},
                    {"cpu_bytes", o.cpu_bytes},
                    {"max_context_all_on_gpu", opt(o.max_context_all_on_gpu)}};
  } else {
    j["offload"] = nullptr;
  }
  // Built as an explicit array so a plan with no quantizations writes [] rather than null. Each
  // entry carries totals and speeds only; its per-group weights are not written.
  OrderedJson qs = OrderedJson::array();
  for (const QuantizationPlan& q : p.quantizations) {
    qs.push_back({{"name", q.name},
                  {"is_source", q.is_source},
                  {"weight_bytes", q.weight_bytes},
                  {"file_bytes", q.file_bytes},
                  {"cpu_total_bytes", q.cpu_total_bytes},
                  {"gpu_layers", opt(q.gpu_layers)},
                  {"generation_tokens_per_sec", opt(q.generation_tokens_per_sec)},
                  {"prompt_tokens_per_sec", opt(q.prompt_tokens_per_sec)}});
  }
  j["quantizations"] = qs;
  if (p.speed) {
    j["speed"] = {{"threads", p.speed->threads}, {"basis", p.speed->basis}};
  } else {
    j["speed"] = nullptr;
  }
  j["split"] = p.split ? split_json(*p.split) : OrderedJson(nullptr);
  // Made an object up front because an untouched OrderedJson would serialize as null; an empty
  // absent map therefore gives {}.
  OrderedJson absent = OrderedJson::object();
  for (const auto& [k, v] : p.absent) absent[k] = v;
  j["absent"] = absent;
  j["warnings"] = p.warnings;
  return write_json(j);
}

// Parts appear in a fixed order, and each part after the weights only when its figure exists. For
// example, a plan whose context of 4096 was capped contributes ", context=4096 (capped)".
std::string plan_summary(const MemoryPlan& p) {
  std::string s = "MemoryPlan(model='" + p.model_path + "', format=" + std::string(name(p.format));
  if (p.file_type) s += ", type=" + *p.file_type;
  if (p.context)
    s += ", context=" + std::to_string(*p.context) + (p.context_capped ? " (capped)" : "");
  s += ", weights=" + mib_text(p.weights.total_bytes);
  if (p.kv) s += ", kv=" + mib_text(p.kv->bytes);
  if (p.compute) s += ", compute=" + mib_text(p.compute->bytes);
  if (p.cpu_total_bytes) s += ", cpu_total=" + mib_text(*p.cpu_total_bytes);
  // Shown as gpu_layers over max_gpu_layers, e.g. "layers=20/33" for 20 of 33 offloadable slots,
  // counting the output head.
  if (p.offload) {
    s += ", gpu='" + p.offload->gpu + "' layers=" + std::to_string(p.offload->gpu_layers) + "/" +
         std::to_string(p.offload->max_gpu_layers);
  }
  if (p.split) {
    // Prefers the recommended layout and falls back to llama.cpp's default, the same choice
    // split_summary makes.
    const SplitLayout& l = p.split->recommended ? *p.split->recommended : p.split->llama_default;
    s += ", split over " + std::to_string(p.split->devices.size()) + " devices -ngl " +
         std::to_string(l.gpu_layers) + " -ts " + tensor_split_argument(l.tensor_split);
  }
  return s + ")";
}

}  // namespace bc
