/*
 * Turns a LaunchRequest into a LaunchPlan. check_launch_request first refuses bad engine options,
 * GPU text and RPC items. launch_for_model then plans the model from its file and resolves the
 * GPU, either named or detected. For vLLM it passes the plan to vllm_launch. For llama.cpp it puts
 * RPC devices before local ones, plans a split, ranks it with this machine's measured speed and
 * builds the RPC commands, and the plan's warnings are added last.
 */
#include "launch/launch_model.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "cost/split_speed.hpp"
#include "hardware/cpu.hpp"
#include "hardware/gpu.hpp"
#include "hardware/gpu_profiles.hpp"
#include "hardware/memory.hpp"
#include "launch/llama_rpc_launch.hpp"
#include "launch/network_address.hpp"
#include "launch/vllm_launch.hpp"
#include "optimizer/cost_model.hpp"
#include "plan/memory_plan.hpp"
#include "plan/rpc_endpoint.hpp"
#include "plan/split_plan.hpp"

namespace bc {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

LaunchGpu from_profile(const GpuInfo& g) {
  // The table's MiB become bytes; the bandwidth stays absent unless the published table knows the
  // name, and it comes back from bytes to GB/s.
  LaunchGpu out{g.name, g.vram_mb * kMiB, g.vendor, std::nullopt};
  if (auto bw = published_memory_bandwidth(g.name)) out.bandwidth_gb_per_sec = *bw / 1e9;
  return out;
}

// A GPU of the host as llama.cpp numbers its first device, all of its
// memory free.
SplitDevice device_of(const LaunchGpu& g) {
  SplitDevice d;
  // AMD becomes ROCm0; any other vendor, Unknown included, becomes CUDA0.
  d.name = g.vendor == GpuVendor::Amd ? "ROCm0" : "CUDA0";
  d.description = g.name;
  d.memory_bytes = g.memory_bytes;
  d.free_bytes = g.memory_bytes;
  // kLlamaFitTargetMb MiB are held back as headroom, in bytes.
  d.headroom_bytes = static_cast<uint64_t>(kLlamaFitTargetMb) * kMiB;
  d.bandwidth_gb_per_sec = g.bandwidth_gb_per_sec;
  return d;
}

VllmLaunchRequest vllm_request(const LaunchRequest& r, const std::optional<LaunchGpu>& gpu) {
  VllmLaunchRequest v;
  v.model = r.model_path;
  v.quantization = r.quantization;
  // Nodes and GPUs per node default to 1; with no GPU the name is empty and the memory 0.
  v.cluster = {r.nodes.value_or(1), r.gpus_per_node.value_or(1), gpu ? gpu->name : "",
               gpu ? gpu->memory_bytes : 0};
  v.context = r.context;
  v.gpu_memory_utilization = r.gpu_memory_utilization;
  v.head_address = r.head_address;
  return v;
}

// Options of one engine given to the other are a mistake worth saying.
Status check_engine_options(const LaunchRequest& r) {
  if (r.engine == "vllm") {
    if (!r.rpc.empty()) return fail("rpc servers are for the llama.cpp engine, not vllm");
    // The request is checked with no GPU, so only its own options are judged here.
    return check_vllm_request(vllm_request(r, std::nullopt));
  }
  if (r.engine == "llama.cpp") {
    // Only the first vLLM option that is set is named, in the order nodes, gpus_per_node,
    // head_address.
    const char* foreign = r.nodes           ? "nodes"
                          : r.gpus_per_node ? "gpus_per_node"
                          : r.head_address  ? "head_address"
                                            : nullptr;
    if (foreign) return fail(std::string(foreign) + " is for the vllm engine, not llama.cpp");
    if (r.rpc.empty()) {
      return fail(
          "the llama.cpp engine needs the RPC servers to split across "
          "(rpc=[\"HOST:PORT=SIZE\", ...])");
    }
    return {};
  }
  // Any other engine text is refused; the comparison is exact, case included.
  return fail("engine '" + r.engine + "' is not one of vllm, llama.cpp");
}

Expected<LaunchPlan> vllm_for(const MemoryPlan& p, const LaunchRequest& r,
                              const std::optional<LaunchGpu>& gpu) {
  if (!gpu) {
    // A GPU text that resolved to none (such as "cpu") gets the first message; nothing named and
    // nothing detected gets the second.
    return fail(r.gpu ? "vLLM runs on GPUs; name one (\"4090\") or its memory (\"24GiB\")"
                      : "no GPU named and none detected: name one (\"4090\") or its memory "
                        "(\"24GiB\")");
  }
  return vllm_launch(p, vllm_request(r, gpu));
}

}  // namespace

Expected<std::optional<LaunchGpu>> named_gpu(const std::string& text) {
  auto profile = gpu_profile_for_name(text);
  if (profile) {
    // "cpu" or blank: a success with no GPU.
    if (!*profile) return std::optional<LaunchGpu>();
    return std::optional<LaunchGpu>(from_profile(**profile));
  }
  // Text the table does not know is tried as a memory size, which gives a GPU of Unknown vendor
  // with no bandwidth.
  auto size = parse_memory_size(text);
  if (size)
    return std::optional<LaunchGpu>(
        LaunchGpu{gib_text(*size) + " GPU", *size, GpuVendor::Unknown, std::nullopt});
  // When both readings fail, the table's error is kept and the memory-size form is added to it.
  return fail_with(profile.error(), "or a memory size such as 24GiB");
}

Expected<std::vector<SplitDevice>> local_devices(const std::string& gpu) {
  std::vector<std::string> names;
  // Names are split at commas and trimmed: "4090, 3090" gives "4090" and "3090".
  for (std::string_view name : split_char(gpu, ',')) names.emplace_back(trim(name));
  if (names.size() == 1) {
    auto one = named_gpu(names[0]);
    if (!one) return std::unexpected(one.error());
    if (!*one) return std::vector<SplitDevice>{};
    // A single memory size becomes one local device here, while a single table model goes on like
    // a list of several.
    if (!gpu_profile_for_name(names[0])) return std::vector<SplitDevice>{device_of(**one)};
  }
  return named_gpu_devices(names, std::nullopt);
}

Expected<std::vector<SplitDevice>> split_devices(const std::vector<std::string>& rpc,
                                                 std::vector<SplitDevice> local) {
  std::vector<SplitDevice> out;
  for (const std::string& item : rpc) {
    // The endpoint is the text before '=', or the whole item when it has none.
    const std::string endpoint = item.substr(0, item.find('='));
    // The launch lines need the host and port themselves, so the endpoint
    // is held to a real address or name before the plan reads the rest.
    if (auto e = parse_endpoint(endpoint); !e) return std::unexpected(e.error());
    for (const SplitDevice& d : out) {
      // A second item with the same HOST:PORT text as one already accepted is refused.
      if (d.endpoint == endpoint) return fail("RPC server '" + endpoint + "' is named twice");
    }
    // The endpoint's own error names it as an item of a list; here the
    // reason alone goes under the server's name.
    auto arg = parse_rpc_endpoint(item);
    if (!arg) {
      const Error& e = arg.error();
      // The inner cause is taken when there is one, so the reason is not wrapped twice.
      return fail_with(e.cause() ? *e.cause() : e, "RPC server '" + endpoint + "'");
    }
    // A server's memory must be written by hand; an item without it is refused.
    if (!arg->memory_bytes) {
      return fail_with(Error("'" + item + "' gives no memory; write HOST:PORT=24GiB"),
                       "RPC server '" + endpoint + "'");
    }
    // out.size() is the server's position in the --rpc order.
    out.push_back(paper_device(*arg, out.size()));
  }
  // Local devices follow every RPC server.
  for (SplitDevice& d : local) out.push_back(std::move(d));
  return out;
}

Status check_launch_request(const LaunchRequest& r) {
  if (auto s = check_engine_options(r); !s) return s;
  // vLLM takes one GPU text for all its GPUs, so a comma list is refused.
  if (r.gpu && r.engine == "vllm") {
    if (r.gpu->find(',') != std::string::npos) {
      return fail("gpu: vLLM's GPUs are all alike; name one model or size for every GPU");
    }
    if (auto g = named_gpu(*r.gpu); !g) return fail_with(g.error(), "gpu");
  }
  if (r.engine == "llama.cpp") {
    if (r.gpu) {
      if (auto d = local_devices(*r.gpu); !d) return fail_with(d.error(), "gpu");
    }
    // An empty local list is passed, so only the RPC items are judged here; the local GPU text was
    // checked just above.
    if (auto d = split_devices(r.rpc, {}); !d) return std::unexpected(d.error());
  }
  PlanOptions options;
  options.context = r.context;
  // The context is checked by the planner's own option rules.
  return check_plan_options(options);
}

namespace {

// The recommended layout is the one the cost model finds fastest on this
// machine and the servers' devices.
void rank_on_this_machine(const MemoryPlan& p, SplitPlan& split, LineSink& progress) {
  // The profile has no GPU; measured_machine writes its progress to `progress`.
  const HardwareProfile hardware{detect_cpu(), std::nullopt, detect_ram()};
  const MeasuredMachine machine = measured_machine(hardware, {}, progress);
  SplitSpeedQuestion question;
  // Threads equal cores, with at least 1.
  question.cores = std::max<uint32_t>(hardware.cpu.core_count, 1);
  question.threads = question.cores;
  rank_splits(p, split, question, machine.speed);
}

}  // namespace

Expected<LaunchPlan> launch_for_model(const LaunchRequest& r, LineSink& progress) {
  if (auto s = check_launch_request(r); !s) return std::unexpected(s.error());
  std::optional<LaunchGpu> detected;
  // Detection runs only when no GPU is named.
  if (!r.gpu) {
    if (auto g = detect_gpu()) detected = from_profile(*g);
  }
  PlanOptions options;
  options.context = r.context;
  // The memory plan is made with "cpu" passed to plan_model; the GPUs chosen below reach the
  // engine's planner separately.
  auto p = plan_model(r.model_path, "cpu", options);
  if (!p) return std::unexpected(p.error());

  // Starts as an error, and each engine branch below overwrites it.
  Expected<LaunchPlan> out = fail("no engine");
  if (r.engine == "vllm") {
    std::optional<LaunchGpu> gpu = detected;
    if (r.gpu) {
      auto named = named_gpu(*r.gpu);
      if (!named) return fail_with(named.error(), "gpu");
      // A named GPU replaces the detected one, and "cpu" leaves none, which vllm_for refuses.
      gpu = *named;
    }
    out = vllm_for(*p, r, gpu);
  } else {
    std::vector<SplitDevice> local;
    if (r.gpu) {
      auto named = local_devices(*r.gpu);
      if (!named) return fail_with(named.error(), "gpu");
      local = std::move(*named);
    } else if (detected) {
      // When no GPU is named, the detected GPU becomes the only local device.
      local.push_back(device_of(*detected));
    }
    auto devices = split_devices(r.rpc, std::move(local));
    if (!devices) return std::unexpected(devices.error());
    // Available RAM in MiB is shifted into bytes: 16000 MiB become 16000 << 20.
    auto split = plan_split(*p, *devices, r.quantization, detect_ram().available_mb << 20);
    if (!split) return fail_with(split.error(), "llama.cpp launch");
    // Ranking runs only after a split plan succeeds.
    rank_on_this_machine(*p, *split, progress);
    out = llama_rpc_launch(*split, r.model_path);
  }
  // The model plan's warnings come after the engine's own, and only on success.
  if (out) out->warnings.insert(out->warnings.end(), p->warnings.begin(), p->warnings.end());
  return out;
}

}  // namespace bc
