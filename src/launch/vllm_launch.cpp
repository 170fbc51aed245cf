/*
 * Sizes a vLLM launch with tensor parallelism over a node's GPUs and one pipeline stage per node.
 * vllm_launch checks the request and plan, picks the served weights and checks head divisibility.
 * It then builds one DeviceMemory row per stage from each layer's weight and KV figures, and
 * derives the longest context that every stage holds. If a stage overflows and no context was
 * asked for, it calls itself once at that context; otherwise an overflow is an error. Only a plan
 * that fits gets commands.
 */
#include "launch/vllm_launch.hpp"

#include <cmath>
#include <numeric>

#include "core/saturating.hpp"
#include "core/text.hpp"

namespace bc {
namespace {

// The divisor is never zero here: callers pass tp, which is checked above zero, or the 16-token
// block.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The weights the request serves: the plan's own, or those of the named
// quantization.
Expected<const WeightPlan*> served_weights(const MemoryPlan& p, const VllmLaunchRequest& r,
                                           std::string& name) {
  // With no quantization named, the plan's source quantization is served. Otherwise the top-level
  // weights are used, named by file type or "as stored". `name` is set on every success.
  if (!r.quantization) {
    for (const QuantizationPlan& q : p.quantizations) {
      if (q.is_source) {
        name = q.name;
        return &q.weights;
      }
    }
    name = p.file_type.value_or("as stored");
    return &p.weights;
  }
  std::string known;
  for (const QuantizationPlan& q : p.quantizations) {
    if (q.name == *r.quantization) {
      name = q.name;
      return &q.weights;
    }
    // Collects the names, comma-separated, so the error can list what the plan offers.
    known += (known.empty() ? "" : ", ") + q.name;
  }
  return fail("no plan for " + *r.quantization + " weights" +
              (known.empty() ? std::string(" (the file's own type is unknown)")
                             : "; the plan has " + known));
}

Status check_plan(const MemoryPlan& p) {
  if (p.format != ModelFormat::Gguf) {
    return fail("launch commands are planned from a GGUF file's header");
  }
  // The head count feeds head_refusal and stands in for the KV head count when the header gives
  // none.
  if (!p.head_count || *p.head_count == 0) {
    return fail(
        "the model's header gives no attention head count, so its tensor-parallel "
        "split cannot be checked");
  }
  if (!p.kv) {
    auto why = p.absent.find("kv");
    return fail("no KV cache figure: " +
                (why == p.absent.end() ? std::string("not planned") : why->second));
  }
  // Only 16-bit types pass, because each layer's KV bytes are used unchanged as vLLM's cache.
  if (p.kv_type != "f16" && p.kv_type != "bf16") {
    return fail(
        "vLLM keeps its KV cache at the model's 16-bit precision; plan with kv_type "
        "f16, not " +
        p.kv_type);
  }
  return {};
}

// Why vLLM would refuse to shard the attention over `tp` GPUs, if it would.
std::optional<std::string> head_refusal(uint64_t heads, uint64_t kv_heads, uint32_t tp) {
  // With 32 heads, tp 4 or 8 passes and tp 3 is refused here.
  if (heads % tp != 0) {
    return "the model's " + std::to_string(heads) + " attention heads do not divide among " +
           std::to_string(tp) +
           " GPUs of tensor parallelism: --tensor-parallel-size (GPUs per node) must divide " +
           std::to_string(heads);
  }
  // Fewer KV heads than GPUs are copied whole, one to each GPU, which vLLM
  // allows when the GPUs divide evenly among them.
  if (kv_heads % tp != 0 && tp % kv_heads != 0) {
    // At this test, 8 KV heads pass tp 4 (two each) or tp 16 (each head on two GPUs) and fail tp
    // 12.
    return "the model's " + std::to_string(kv_heads) + " KV heads do not divide among " +
           std::to_string(tp) + " GPUs of tensor parallelism, nor " + std::to_string(tp) +
           " GPUs among them: --tensor-parallel-size (GPUs per node) must divide " +
           std::to_string(kv_heads) + " or be a multiple of it";
  }
  return std::nullopt;
}

bool tied_output(const MemoryPlan& p, const WeightPlan& w) {
  // The output counts as tied when its group is at most four bytes per embedding element, the size
  // of a norm alone. Without an embedding length it never does.
  return p.embedding_length && w.output_bytes <= *p.embedding_length * 4;
}

// Keeps each GPU's KV bytes per token apart from the row, whose kv_bytes is already multiplied by
// the context, because the longest-context search needs the figure per token.
struct Stage {
  DeviceMemory memory;
  uint64_t kv_bytes_per_token = 0;  // on each GPU of the stage
};

}  // namespace

Status check_vllm_request(const VllmLaunchRequest& r) {
  const VllmCluster& c = r.cluster;
  if (c.nodes == 0 || c.gpus_per_node == 0) {
    return fail("a cluster needs at least one node and one GPU per node");
  }
  // Negated so that NaN fails as well.
  if (!(r.gpu_memory_utilization > 0.0 && r.gpu_memory_utilization <= 1.0)) {
    return fail("gpu_memory_utilization " + format_general(r.gpu_memory_utilization) +
                " is not a fraction above 0 and at most 1");
  }
  if (r.context && *r.context == 0) return fail("a context of 0 tokens holds nothing");
  // Quotes and whitespace are refused because the address goes into the displayed commands.
  if (r.head_address &&
      (r.head_address->empty() || r.head_address->find_first_of(" \t\n'\"") != std::string::npos)) {
    return fail("head address '" + *r.head_address + "' is not a host name or address");
  }
  return {};
}

std::vector<uint32_t> pipeline_stage_layers(uint32_t layers, uint32_t stages) {
  // Zero stages give an empty vector. For example, 32 layers over 3 stages gives 10 each with 2
  // left over, added at indices 1 then 0: [11, 11, 10].
  std::vector<uint32_t> out(stages, stages == 0 ? 0 : layers / stages);
  const uint32_t rest = stages == 0 ? 0 : layers % stages;
  for (uint32_t i = 2; i < rest + 2; ++i) ++out[stages - i];
  return out;
}

Expected<LaunchPlan> vllm_launch(const MemoryPlan& p, const VllmLaunchRequest& r) {
  if (auto s = check_vllm_request(r); !s) return fail_with(s.error(), "vLLM launch");
  // A zero size would make the limit zero, so every stage would overflow; it is refused with its
  // own message instead.
  if (r.cluster.gpu_memory_bytes == 0) {
    return fail("vLLM launch: the GPU's memory is not known: name the GPU or its size");
  }
  if (auto s = check_plan(p); !s) return fail_with(s.error(), "vLLM launch");
  std::string quantization;
  auto served = served_weights(p, r, quantization);
  if (!served) return fail_with(served.error(), "vLLM launch");
  const WeightPlan& w = **served;
  const VllmCluster& c = r.cluster;
  const uint32_t tp = c.gpus_per_node;
  const uint32_t pp = c.nodes;
  const uint64_t heads = *p.head_count;
  const uint64_t kv_heads = p.head_count_kv.value_or(heads);
  if (auto why = head_refusal(heads, kv_heads, tp)) return fail("vLLM launch: " + *why);
  const auto layers = static_cast<uint32_t>(w.layer_bytes.size());
  if (pp > layers) {
    return fail("vLLM launch: " + std::to_string(pp) + " pipeline stages (nodes) for " +
                std::to_string(layers) + " layers leave a stage without a layer");
  }
  // Uses the context asked for, else the trained one. Zero means neither is known.
  const uint64_t context = r.context.value_or(p.trained_context.value_or(0));
  if (context == 0) {
    return fail("vLLM launch: the model's header gives no trained context; name one");
  }
  if (p.trained_context && context > *p.trained_context) {
    return fail("vLLM launch: a context of " + std::to_string(context) +
                " tokens is longer than the model's trained " + std::to_string(*p.trained_context) +
                ", which vLLM refuses (unless VLLM_ALLOW_LONG_MAX_MODEL_LEN=1)");
  }
  // Rounds up to whole 16-token blocks: 4000 tokens stay 4000, 4001 become 4016.
  const uint64_t tokens = ceil_div(context, kVllmKvBlockTokens) * kVllmKvBlockTokens;
  // Each GPU keeps its share of the KV heads, or one whole head when there
  // are fewer heads than GPUs.
  const uint64_t kv_heads_per_gpu = std::max<uint64_t>(kv_heads / tp, 1);
  // Every stage is held to this figure, e.g. 0.9 of a 24 GiB GPU is about 21.6 GiB.
  const uint64_t limit = static_cast<uint64_t>(
      std::floor(r.gpu_memory_utilization * static_cast<double>(c.gpu_memory_bytes)));

  LaunchPlan out;
  out.engine = "vllm";
  out.model = r.model;
  out.quantization = quantization;
  out.context = context;
  // One node with no address runs on the local host (empty host); several nodes use the HEAD_IP
  // placeholder.
  const std::string head = r.head_address.value_or(pp > 1 ? "HEAD_IP" : "");
  std::vector<Stage> stages;
  uint32_t first = 0;
  for (uint32_t s = 0; s < pp; ++s) {
    const uint32_t count = pipeline_stage_layers(layers, pp)[s];
    Stage st;
    DeviceMemory& d = st.memory;
    d.device = "stage " + std::to_string(s) + ": node " + std::to_string(s) + ", GPU" +
               (tp > 1 ? "s 0-" + std::to_string(tp - 1) + " (each)" : " 0");
    d.host = s == 0 ? head : "node " + std::to_string(s);
    d.count = tp;
    d.first_layer = first;
    d.layer_count = count;
    d.token_embedding = s == 0;
    d.output_head = s + 1 == pp;
    uint64_t weights = 0;
    uint64_t kv_per_token = 0;
    for (uint32_t l = first; l < first + count; ++l) {
      weights = saturating_add(weights, w.layer_bytes[l]);
      // The plan's cache is in whole cells of every KV head.
      const uint64_t per_cell = p.kv->layer_bytes[l] / p.kv->cells;
      kv_per_token += per_cell / kv_heads * kv_heads_per_gpu;
    }
    // Anything outside the layers (rope tables and the like) loads with the
    // embedding on the first stage.
    if (d.token_embedding) weights += w.token_embedding_bytes + w.other_bytes;
    if (d.output_head) weights += w.output_bytes;
    // A model whose output head is its token embedding (no output.weight:
    // the output group is the norm alone) shares one matrix on one stage;
    // a later last stage loads a copy of its own.
    if (d.output_head && !d.token_embedding && tied_output(p, w)) {
      weights += w.token_embedding_bytes;
    }
    // Rounded up across the stage's GPUs: 10 bytes over 4 GPUs is 3 each.
    d.weight_bytes = ceil_div(weights, tp);
    st.kv_bytes_per_token = kv_per_token;
    d.kv_bytes = saturating_mul(kv_per_token, tokens);
    d.runtime_bytes = kVllmOverheadBytes;
    // Saturating sums keep an oversized figure at the maximum rather than wrapping, so it still
    // fails the limit.
    d.total_bytes = saturating_add(saturating_add(d.weight_bytes, d.kv_bytes), d.runtime_bytes);
    d.limit_bytes = limit;
    d.fits = d.total_bytes <= limit;
    stages.push_back(st);
    out.per_device.push_back(d);
    first += count;
  }

  std::optional<uint64_t> longest;
  for (const Stage& st : stages) {
    // A stage holds the room left after weights and overhead, divided by its KV bytes per token
    // and rounded down to whole blocks. The smallest figure over all stages wins. A stage whose
    // fixed part already fills the limit sets 0 and ends the search. A stage with no KV bytes
    // holds any length.
    const uint64_t fixed = st.memory.weight_bytes + st.memory.runtime_bytes;
    if (fixed >= limit) {
      longest = 0;
      break;
    }
    const uint64_t fit = st.kv_bytes_per_token == 0 ? UINT64_MAX
                                                    : (limit - fixed) / st.kv_bytes_per_token /
                                                          kVllmKvBlockTokens * kVllmKvBlockTokens;
    longest = std::min(longest.value_or(UINT64_MAX), fit);
  }
  if (longest && p.trained_context) longest = std::min(*longest, *p.trained_context);
  // max_context stays unset when nothing fits (0) or no stage bounds the length; otherwise it is
  // capped at the trained context.
  if (longest && *longest > 0 && *longest != UINT64_MAX) out.max_context = longest;

  std::string too_small;
  for (const DeviceMemory& d : out.per_device) {
    if (d.fits) continue;
    too_small += (too_small.empty() ? "" : "; ") + d.device + " needs " + gib_text(d.total_bytes) +
                 " (weights " + gib_text(d.weight_bytes) + ", KV cache " + gib_text(d.kv_bytes) +
                 ", activations and CUDA graphs " + gib_text(d.runtime_bytes) + ")";
  }
  // The recursive call carries a context, so it cannot take this branch again. Its failure is
  // returned unchanged; on success its warnings begin with this explanation.
  if (!too_small.empty() && !r.context && out.max_context) {
    // No context asked for: vLLM's default, the trained length, would not
    // start, so the longest one that does is the answer.
    VllmLaunchRequest fitted = r;
    fitted.context = out.max_context;
    auto shorter = vllm_launch(p, fitted);
    if (shorter) {
      shorter->warnings.insert(shorter->warnings.begin(),
                               "--max-model-len " + std::to_string(*out.max_context) +
                                   " is the longest context every GPU holds; the model's "
                                   "trained " +
                                   std::to_string(context) + " would not fit");
    }
    return shorter;
  }
  if (!too_small.empty()) {
    // Reached when a context was asked for or when no context fits. The error lists each
    // overflowing stage, the room per GPU and the way forward.
    std::string room = gib_text(limit) + " available on each " + c.gpu + " (" +
                       format_general(r.gpu_memory_utilization) + " of " +
                       gib_text(c.gpu_memory_bytes) + ")";
    std::string next =
        out.max_context
            ? "the longest context that fits is " + std::to_string(*out.max_context) + " tokens"
            : "the weights alone do not fit: more GPUs, larger ones or a "
              "narrower quantization";
    return fail("vLLM launch: the GPUs are too small at a " + std::to_string(context) +
                "-token context: " + too_small + "; " + room + "; " + next);
  }

  std::vector<std::string> serve{"vllm", "serve", r.model, "--tensor-parallel-size",
                                 std::to_string(tp)};
  if (pp > 1) {
    serve.insert(serve.end(), {"--pipeline-parallel-size", std::to_string(pp)});
  }
  serve.insert(serve.end(), {"--max-model-len", std::to_string(context), "--gpu-memory-utilization",
                             format_general(r.gpu_memory_utilization)});
  // With several nodes, the Ray head starts first and each other node joins it, then vllm serve
  // runs on the head. A head containing ':' is bracketed for --address.
  if (pp > 1) {
    const std::string address = head.find(':') != std::string::npos ? "[" + head + "]" : head;
    out.commands.push_back({head,
                            {"ray", "start", "--head", "--port=" + std::to_string(kRayPort)},
                            "start Ray's head on node 0, first"});
    for (uint32_t n = 1; n < pp; ++n) {
      out.commands.push_back(
          {"node " + std::to_string(n),
           {"ray", "start", "--address=" + address + ":" + std::to_string(kRayPort)},
           "join node " + std::to_string(n) + " to the head's Ray cluster"});
    }
    out.commands.push_back(
        {head, serve,
         "serve the model on all " + std::to_string(pp * tp) + " GPUs once every node has joined"});
    out.warnings.push_back(
        "every node needs the same vLLM and Ray versions and the model at the same path (" +
        r.model + ")");
    out.warnings.push_back("Ray's port " + std::to_string(kRayPort) +
                           " has no authentication: keep every node on a private network");
  } else {
    out.commands.push_back(
        {head, serve,
         "serve the model on " +
             (tp > 1 ? "the node's " + std::to_string(tp) + " GPUs" : std::string("the GPU"))});
  }
  // Only a .gguf path adds the loader warning; a hub name does not.
  if (p.format == ModelFormat::Gguf && r.model.ends_with(".gguf")) {
    out.warnings.push_back(
        "vLLM reads a GGUF file only through its experimental GGUF loader, with the original "
        "model's tokenizer named by --tokenizer; the figures hold for the same weights in any "
        "format");
  }
  return out;
}

}  // namespace bc
