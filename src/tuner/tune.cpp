/*
 * Measures a model's configurations on this machine and reports the fastest. tune_model checks the
 * request, reads the model's facts, finds the measuring tool, probes the machine's speed and
 * builds candidate rows: split layouts when RPC servers are given, otherwise ordinary candidates.
 * A measure closure answers each request from the successive-halving search, either from the tune
 * cache or by making the quantized file and running the tool. It shares state with the search
 * hooks: counters, the set of keys measured in this call, and flags that stop a timed-out tool or
 * a lost server from being run again. The outcome, the files made and the counters become the
 * TuneReport.
 */
#include "tuner/tune.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "core/cancellation.hpp"
#include "core/cpu_share.hpp"
#include "core/progress_scope.hpp"
#include "core/text.hpp"
#include "cost/speed_prediction.hpp"
#include "cost/split_speed.hpp"
#include "cost/token_work.hpp"
#include "hardware/cpu_topology.hpp"
#include "hardware/detect.hpp"
#include "model/model_description.hpp"
#include "optimizer/cost_model.hpp"
#include "optimizer/run_records.hpp"
#include "plan/rpc_endpoint.hpp"
#include "plan/split_plan.hpp"
#include "runtime/llamacpp_adapter.hpp"
#include "runtime/onnx_quantize.hpp"
#include "runtime/rpc_devices.hpp"
#include "runtime/runner_script_search.hpp"
#include "runtime/tool_helpers.hpp"
#include "tuner/candidates.hpp"
#include "tuner/halving.hpp"
#include "tuner/measurement_checks.hpp"
#include "tuner/measuring_tool.hpp"
#include "tuner/model_facts.hpp"
#include "tuner/progress.hpp"
#include "tuner/split_runs.hpp"
#include "tuner/tune_cache.hpp"
#include "tuner/tune_files.hpp"

namespace bc {
namespace {

using Clock = std::chrono::steady_clock;

// Differences under this share of the mean are not taken to be real.
constexpr double kNoiseFloor = 0.10;
// Weights this large stream from memory, not from the caches: the probed
// bandwidth bounds their generation rate. Smaller ones may sit in a cache
// far faster than memory, and only the generous ceiling bounds them.
constexpr uint64_t kBeyondCachesBytes = uint64_t{256} << 20;

// check_tune_request rejects a repetitions value above this, so a request cannot ask for an
// unbounded number of runs per configuration.
constexpr uint32_t kMaxRepetitions = 1000;

// An absent value passes. A present one must be finite and above zero; NaN fails because every
// comparison with it is false. For example, -1 gives "… must be a positive number, not -1.000".
Status positive(const std::optional<double>& v, const char* name) {
  if (v && !(std::isfinite(*v) && *v > 0))
    return fail(std::string(name) + " must be a positive number, not " + format_fixed(*v, 3));
  return {};
}

// Modification time in nanoseconds, or 0 when stat fails. It is part of the cache identity, so a
// file rewritten at the same size no longer matches its old entries.
int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Joins the CPU, SIMD level, core counts, RAM and any GPU name and VRAM with '|'. A change in any
// of them gives another cache identity.
std::string hardware_identity(const TuneHardware& h) {
  std::string text = h.cpu + "|" + h.simd + "|" + std::to_string(h.logical_cores) + "|" +
                     std::to_string(h.physical_cores) + "|" + std::to_string(h.ram_total_mb);
  if (h.gpu) text += "|" + h.gpu->name + "|" + std::to_string(h.gpu->vram_mb);
  return text;
}

// True when a run needs a file made by the quantize tool. The original quantization never does,
// and neither does a quantization equal to the model's own type compared in upper case. For
// example, file type "q8_0" and quantization "Q8_0" give false; an unknown file type always gives
// true.
bool needs_made_file(const ModelFacts& model, const std::string& quantization) {
  if (quantization == kOriginalQuantization) return false;
  return !model.file_type || upper_ascii(*model.file_type) != quantization;
}

// Orders keys lexicographically over every field through std::tie, so the `fresh` set treats two
// keys as the same only when all these fields match.
struct KeyLess {
  bool operator()(const CacheEntryKey& a, const CacheEntryKey& b) const {
    auto tie = [](const CacheEntryKey& k) {
      return std::tie(k.candidate.quantization, k.candidate.threads, k.candidate.gpu_layers,
                      k.candidate.tensor_split, k.kind, k.context, k.prompt_tokens, k.gen_tokens);
    };
    return tie(a) < tie(b);
  }
};

// The cost model's generation rate for each row on this machine; none where
// it has none (ONNX models, headers that cannot be planned).
std::vector<RowPrediction> predictions(const ModelFacts& model, const std::vector<TuneRow>& rows,
                                       const MeasuredMachine& machine,
                                       const HardwareProfile& profile) {
  // Default-constructed entries stand for "no prediction", so rows that are skipped below stay
  // empty.
  std::vector<RowPrediction> rates(rows.size());
  if (model.format != ModelFormat::Gguf || !model.header) return rates;
  // The plan is made with file bytes 0 and no context, because only token_work reads it here.
  auto plan = plan_gguf(*model.header, 0, std::nullopt, profile.cpu.simd_level, PlanOptions{});
  if (!plan) return rates;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TuneCandidate& c = rows[i].candidate;
    // The original quantization is predicted with the file's own type, or an empty type when the
    // header names none.
    const std::string type =
        c.quantization == kOriginalQuantization ? plan->file_type.value_or("") : c.quantization;
    auto work = token_work(*plan, type, c.gpu_layers);
    if (!work) continue;
    const SpeedQuestion question{c.threads, profile.cpu.core_count, 0, profile.gpu};
    // Recorded runs on this machine calibrate the prediction. The error band is the tighter
    // calibrated one only when at least one run was used.
    const Calibration calibration =
        calibration_for(machine.runs, machine.machine, *work, question, machine.speed);
    SpeedPrediction p = predict_speed(*work, question, machine.speed, calibration);
    rates[i] = {p.generation_tokens_per_sec,
                calibration.runs > 0 ? kCalibratedGenerationError : kProbeGenerationError,
                std::move(p.basis)};
  }
  return rates;
}

// The rows of a run across RPC servers: for each quantization (the file's
// own type unless others are asked for) and thread count (the physical
// cores unless asked), each layout to measure. -ngl comes with the layout.
// The cost model ranks the split plan's layouts: its recommendation is
// named, and its predictions order the screening.
struct SplitRows {
  std::vector<TuneRow> rows;
  // Parallel to `rows`: the same index names the same row.
  std::vector<double> predicted_tps;  // by row; 0: none
};

// Quantizations are deduplicated and thread counts default to the physical cores. A split plan is
// made only when no tensor_splits are asked for, because only plan_split needs it. A refused
// quantization becomes a skipped row with prediction 0, so `rows` and `predicted_tps` keep the
// same length.
Expected<SplitRows> split_tune_rows(const ModelFacts& model,
                                    const std::vector<SplitDevice>& devices,
                                    const TuneRequest& request, const MachineFacts& machine,
                                    const MachineSpeed& speed) {
  std::vector<std::string> quantizations;
  if (request.quantizations) {
    for (const std::string& q : *request.quantizations) {
      auto name = quantization_name(q);
      if (!name) return std::unexpected(name.error());
      // Deduplicates on the resolved name and keeps the order in which names were first given.
      if (std::find(quantizations.begin(), quantizations.end(), *name) == quantizations.end())
        quantizations.push_back(*name);
    }
  } else {
    // Without a request, the file's own type is used if precision_rank knows it; otherwise the
    // original quantization is used.
    quantizations = {model.file_type && precision_rank(*model.file_type)
                         ? *model.file_type
                         : std::string(kOriginalQuantization)};
  }
  const std::vector<uint32_t> threads =
      request.threads ? *request.threads : std::vector<uint32_t>{machine.physical_cores};
  std::optional<MemoryPlan> plan;
  if (!request.tensor_splits) {
    if (!model.header) return fail("the model's header does not say enough to plan a split");
    PlanOptions options;
    options.context = request.context;
    auto planned = plan_gguf(*model.header, model.file_bytes, std::nullopt, machine.simd, options);
    if (!planned) return fail_with(planned.error(), "planning the split");
    plan = std::move(*planned);
  }
  SplitRows out;
  for (const std::string& q : quantizations) {
    if (auto refusal = quantization_refusal(model.file_type, q)) {
      TuneRow row;
      // The candidate only identifies the skipped row: it takes the first thread count and no GPU
      // layers.
      row.candidate = {q, threads.front(), 0};
      row.status = RowStatus::Skipped;
      row.note = "refused: " + *refusal;
      out.rows.push_back(std::move(row));
      out.predicted_tps.push_back(0.0);
      continue;
    }
    std::vector<SplitLayout> layouts;
    if (request.tensor_splits) {
      // Every layer offloaded, the output layer too, unless -ngl values are
      // asked for: the host's CPU keeps the layers below them.
      const std::vector<uint32_t> gpu_layers =
          request.gpu_layers ? *request.gpu_layers
                             : std::vector<uint32_t>{model.layer_count.value_or(0) + 1};
      // Every requested split is paired with every -ngl value: 2 splits and 3 values give 6
      // layouts.
      for (const std::vector<double>& ts : *request.tensor_splits) {
        for (uint32_t ngl : gpu_layers) {
          SplitLayout asked;
          asked.source = "requested";
          asked.tensor_split = ts;
          asked.gpu_layers = ngl;
          layouts.push_back(std::move(asked));
        }
      }
    } else {
      const bool own = q == kOriginalQuantization;
      auto split = plan_split(*plan, devices, own ? std::nullopt : std::optional(q));
      if (!split) return fail_with(split.error(), "planning the split of " + q);
      SplitSpeedQuestion question;
      // Clamped to at least 1 so the ranking never sees zero cores.
      question.cores = std::max<uint32_t>(machine.logical_cores, 1);
      question.threads = threads.front();
      // The ranking is computed for the first thread count only, even when several are measured.
      rank_splits(*plan, *split, question, speed);
      layouts = layouts_to_measure(*split);
    }
    // A row's prediction comes from the layout with the same split and -ngl. Requested layouts
    // carry none, so their rows get 0, which means no prediction.
    for (TuneRow& row : split_rows(q, threads, layouts)) {
      double predicted = 0.0;
      for (const SplitLayout& l : layouts)
        if (l.tensor_split == row.candidate.tensor_split &&
            l.gpu_layers == row.candidate.gpu_layers)
          predicted = l.generation_tokens_per_sec.value_or(0.0);
      out.rows.push_back(std::move(row));
      out.predicted_tps.push_back(predicted);
    }
  }
  return out;
}

}  // namespace

// A quarter of the tokens, at least 1 unless the count is 0. For example, 128 gives 32, 3 gives 1
// and 0 gives 0.
uint32_t screening_tokens(uint32_t tokens) {
  return tokens == 0 ? 0 : std::max<uint32_t>(1, tokens / 4);
}

// Checks run from the plain fields to the lists and end with the RPC rules. The first failure is
// returned.
Status check_tune_request(const TuneRequest& r) {
  if (r.model_path.empty()) return fail("model_path is empty");
  if (r.context == 0) return fail("context must be at least 1");
  if (r.gen_tokens == 0) return fail("gen_tokens must be at least 1");
  if (r.repetitions == 0 || r.repetitions > kMaxRepetitions)
    return fail("repetitions must be from 1 to " + std::to_string(kMaxRepetitions));
  // The sum is taken in 64 bits so two large uint32 counts cannot wrap. For example, 128 + 64 =
  // 192 fits a context of 512.
  if (uint64_t{r.prompt_tokens} + r.gen_tokens > r.context)
    return fail("prompt_tokens + gen_tokens (" +
                std::to_string(uint64_t{r.prompt_tokens} + r.gen_tokens) +
                ") exceed the context (" + std::to_string(r.context) + ")");
  // run_timeout_s is wrapped as present, so it is always checked; the others are checked only when
  // given.
  for (auto [v, name] : {std::pair{r.max_latency_ms, "max_latency_ms"},
                         std::pair{r.memory_budget_mb, "memory_budget_mb"},
                         std::pair{r.time_budget_s, "time_budget_s"},
                         std::pair{std::optional<double>(r.run_timeout_s), "run_timeout_s"}})
    if (auto s = positive(v, name); !s) return s;
  if (r.quantizations) {
    if (r.quantizations->empty()) return fail("quantizations is an empty list");
    // The format comes from the extension, because whether a quantization name is valid depends on
    // the format.
    const ModelFormat format =
        model_file_extension(r.model_path) == "onnx" ? ModelFormat::Onnx : ModelFormat::Gguf;
    for (const std::string& q : *r.quantizations)
      if (auto name = quantization_name(format, q); !name) return std::unexpected(name.error());
  }
  if (r.threads) {
    if (r.threads->empty()) return fail("threads is an empty list");
    for (uint32_t t : *r.threads)
      if (t == 0) return fail("threads must be at least 1");
  }
  if (r.gpu_layers && r.gpu_layers->empty()) return fail("gpu_layers is an empty list");
  if (r.tensor_splits && r.rpc.empty())
    return fail("tensor_splits are measured across RPC servers: give rpc too");
  // Every check below applies only to runs across RPC servers.
  if (r.rpc.empty()) return {};
  auto endpoints = parse_rpc_endpoints(r.rpc);
  if (!endpoints) return std::unexpected(endpoints.error());
  // An endpoint that sets device memory by hand is for planning only and is rejected here.
  for (const RpcEndpointArg& e : *endpoints)
    if (e.memory_bytes)
      return fail("RPC endpoint '" + e.endpoint +
                  "=...' gives a device by hand, for planning; tune measures on the real servers");
  if (model_file_extension(r.model_path) == "onnx")
    return fail("only GGUF models are split across RPC servers (llama.cpp runs them)");
  if (r.gpu_layers && !r.tensor_splits)
    return fail(
        "gpu_layers go with tensor_splits across RPC servers: the split plan's layouts set their "
        "own -ngl");
  if (r.tensor_splits) {
    if (r.tensor_splits->empty()) return fail("tensor_splits is an empty list");
    // Each split needs finite values of at least 0 and a positive sum. [3, 1] passes; [0, 0]
    // fails.
    for (const std::vector<double>& ts : *r.tensor_splits) {
      double sum = 0.0;
      for (double v : ts) {
        if (!(std::isfinite(v) && v >= 0))
          return fail("tensor_splits values must be numbers of at least 0");
        sum += v;
      }
      if (!(sum > 0)) return fail("a tensor split needs a value above 0");
    }
  }
  return {};
}

Expected<TuneReport> tune_model(const TuneRequest& request, LineSink& sink,
                                const TuneHooks& hooks) {
  if (auto s = check_tune_request(request); !s) return std::unexpected(s.error());
  const auto start = Clock::now();
  // Seconds since the call began, read by the search hooks and by the report.
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  auto model = read_model_facts(request.model_path);
  if (!model) return std::unexpected(model.error());
  auto tool = find_measuring_tool(model->format, request.package_directory);
  if (!tool) return std::unexpected(tool.error());

  const HardwareProfile profile = detect_hardware();
  TuneHardware hardware{profile.cpu.brand,      std::string(name(profile.cpu.simd_level)),
                        profile.cpu.core_count, detect_physical_core_count(),
                        profile.ram.total_mb,   profile.gpu};
  const MachineFacts machine{hardware.logical_cores, hardware.physical_cores, profile.gpu,
                             profile.ram.available_mb, profile.cpu.simd_level};
  // This machine's speed bounds what a run can have done, and what it
  // measured calibrates the cost model's predictions here.
  const MeasuredMachine measured_here = measured_machine(profile, {}, sink);
  // Stays 0 when the probe has no points, and the memory ceiling in bound_for is then never set.
  double probed_bandwidth = 0.0;
  for (const SpeedPoint& p : measured_here.speed.points)
    probed_bandwidth = std::max(probed_bandwidth, p.read_bytes_per_sec);

  // Across RPC servers llama.cpp itself says which devices they offer and
  // that each one answers; a server that does not ends the call here.
  std::vector<RpcEndpointArg> servers;
  std::vector<std::string> endpoints;
  std::vector<SplitDevice> devices;
  if (!request.rpc.empty()) {
    auto parsed = parse_rpc_endpoints(request.rpc);
    if (!parsed) return std::unexpected(parsed.error());
    servers = std::move(*parsed);
    for (const RpcEndpointArg& e : servers) endpoints.push_back(e.endpoint);
    auto listed = rpc_devices(servers);
    if (!listed) return std::unexpected(listed.error());
    devices = std::move(*listed);
    // Setting the tool's endpoints makes every later run pass the servers to llama.cpp.
    tool->rpc = endpoints;
    hardware.rpc = endpoints;
    hardware.devices = devices;
  }
  const bool across_hosts = !endpoints.empty();

  std::vector<double> split_predictions;
  // Starts as an empty vector so that both branches can assign an Expected.
  Expected<std::vector<TuneRow>> rows = std::vector<TuneRow>{};
  if (across_hosts) {
    auto split = split_tune_rows(*model, devices, request, machine, measured_here.speed);
    if (!split) return std::unexpected(split.error());
    rows = std::move(split->rows);
    split_predictions = std::move(split->predicted_tps);
  } else {
    rows = candidate_rows(*model, machine,
                          {request.quantizations, request.threads, request.gpu_layers},
                          request.context, request.memory_budget_mb);
  }
  if (!rows) return std::unexpected(rows.error());
  const bool onnx = model->format == ModelFormat::Onnx;
  std::optional<std::string> quantize_tool;
  if (onnx) {
    if (auto script = locate_runner_script(kOnnxQuantizeRunner,
                                           runner_search_places(request.package_directory)))
      quantize_tool = script->native();
  } else {
    quantize_tool = find_executable("llama-quantize");
  }
  const std::string quantize_tool_name = onnx ? "onnx_quantize_runner.py" : "llama-quantize";
  const std::string no_quantize_tool =
      onnx ? "onnx_quantize_runner.py not found beside the package: reinstall brindlecove"
           : "llama-quantize not found: " + std::string(kLlamaCppInstallHint);
  // Only pending rows that need a made file are skipped when no quantize tool was found. Rows the
  // model's own file can serve are still measured.
  for (TuneRow& row : *rows) {
    if (row.status == RowStatus::Pending && !quantize_tool &&
        needs_made_file(*model, row.candidate.quantization)) {
      row.status = RowStatus::Skipped;
      row.note = no_quantize_tool;
    }
  }

  auto files = TuneFiles::open(
      *model, request.work_dir, request.keep_files,
      onnx ? onnx_quantize_maker(request.package_directory) : llama_quantize_maker());
  if (!files) return std::unexpected(files.error());

  // Cached figures match only for the same path, size, modification time, tool name and version,
  // and hardware text.
  const TuneCacheIdentity identity{model->path, model->file_bytes, mtime_ns(model->path),
                                   tool->name + " " + tool->version, hardware_identity(hardware)};
  // Begins empty for this identity; a cache loaded below replaces it.
  TuneCache pools{identity, {}};
  // Across hosts the figures depend on the servers' machines and the links
  // between them, which the identity cannot pin: they are kept for this
  // call only.
  const bool use_cache = request.use_cache && !across_hosts;
  if (use_cache) {
    TuneCacheLoad loaded = load_tune_cache(identity);
    // A damaged file is measured afresh, and the first store replaces it.
    if (loaded.unusable) sink.write_line("[brindlecove] Warning: ignoring " + *loaded.unusable);
    pools = std::move(loaded.cache);
  }
  // Keys measured during this call. A later cache hit on one of them is not reported or counted as
  // coming from the cache.
  std::set<CacheEntryKey, KeyLess> fresh;

  const RunShape full{request.context, request.prompt_tokens, request.gen_tokens,
                      request.repetitions};
  const RunShape screening{request.context, screening_tokens(request.prompt_tokens),
                           screening_tokens(request.gen_tokens), 1};
  // The timeout is capped at 1e9 seconds before it is converted to milliseconds, which keeps the
  // int64 cast in range. For example, 120 s gives 120000 ms.
  const auto bound = std::chrono::milliseconds(
      static_cast<int64_t>(std::min(request.run_timeout_s, 1e9) * 1000.0));

  std::vector<TuneCandidate> candidates;
  for (const TuneRow& row : *rows) candidates.push_back(row.candidate);
  // `last_seconds` holds the wall time of the latest successful run, for the time estimate;
  // `warned` keeps the cache-write warning to a single line.
  uint32_t measurements = 0, cached = 0;
  double last_seconds = 0.0;
  bool warned = false;

  // Bytes each measured file reads per generated token, by path.
  std::map<std::string, GenerationBound> bounds;
  // Computes each file's bound once and keeps it. The bandwidth ceiling is added only for files of
  // at least 256 MiB, and only when the probe found a bandwidth and was not disturbed.
  auto bound_for = [&](const std::string& file) -> const GenerationBound& {
    auto it = bounds.find(file);
    if (it == bounds.end()) {
      GenerationBound b;
      b.bytes_per_token = file_bytes_per_token(file, model->format).value_or(0);
      if (b.bytes_per_token >= kBeyondCachesBytes && probed_bandwidth > 0.0 &&
          !measured_here.speed.disturbed)
        b.memory_bandwidth_bytes_per_s = probed_bandwidth;
      it = bounds.emplace(file, b).first;
    }
    return it->second;
  };
  // A tool that outlived its bound is not started again in this call: each
  // later run would most likely wait out the whole bound too.
  std::optional<std::string> tool_hung, quantize_hung;
  // Returns a reason only for a timeout, so other failures never stop the tool being started for
  // later rows.
  auto note_time_out = [&](const Error& e, const std::string& tool_name,
                           const TuneCandidate& c) -> std::optional<std::string> {
    if (!e.timed_out()) return std::nullopt;
    sink.write_line("[brindlecove] Warning: " + e.full_message() + " (" + c.quantization +
                    " threads=" + std::to_string(c.threads) +
                    " gpu_layers=" + std::to_string(c.gpu_layers) + "); " + tool_name +
                    " is not started again in this call");
    return tool_name + " timed out on " + c.quantization + " threads=" + std::to_string(c.threads) +
           " gpu_layers=" + std::to_string(c.gpu_layers) + " earlier in this call";
  };

  // Seeded with the ratio of a full measurement's tokens to a screening run's tokens. For example,
  // 3 runs of 64 tokens against 16 screening tokens gives 12.
  TimeLeft time_left(static_cast<double>(full.runs) * full.gen_tokens /
                     std::max<uint32_t>(screening.gen_tokens, 1));
  StepProgress tuning;
  tuning.tag = "[brindlecove-tune]";
  tuning.what = "measuring";
  tuning.start = "measuring " + std::to_string(candidates.size()) +
                 " configurations: short screening runs, then full-length runs of the fastest";
  // Each measurement writes a line of its own.
  tuning.lines_on_update = false;
  // At least one screening run each: more once the fastest are known.
  tuning.total = static_cast<size_t>(std::count_if(
      rows->begin(), rows->end(), [](const TuneRow& r) { return r.status == RowStatus::Pending; }));
  ProgressStep search(std::move(tuning));

  std::optional<Error> lost_server;
  // Runs once for each measurement the search asks for. Enough cached runs for this key answer the
  // request directly; otherwise only the missing runs are measured and then pooled with the cached
  // ones.
  const MeasureFn measure = [&](const MeasureRequest& m) -> Expected<Measurement> {
    last_seconds = 0.0;
    const TuneCandidate& c = candidates[m.row];

    const RunShape& base = m.kind == MeasureKind::Screening ? screening : full;
    const CacheEntryKey key{c, m.kind, base.context, base.prompt_tokens, base.gen_tokens};
    const CacheEntry* have = find_entry(pools, key);
    const uint32_t had = have ? have->measurement.generation.count : 0;
    // `had` is 0 without an entry, so this branch reads `have` only when an entry exists.
    if (had >= m.runs) {
      Measurement known = have->measurement;
      known.from_cache = !fresh.contains(key);
      known.context = measured_context(*tool, base);
      if (known.from_cache) ++cached;
      return known;
    }
    // After a timeout, every uncached request fails at once instead of waiting out the bound
    // again.
    if (tool_hung) return fail("not measured: " + *tool_hung);
    // A quantize timeout blocks only rows that need a file not already made; files made earlier
    // stay usable.
    if (quantize_hung && needs_made_file(*model, c.quantization) &&
        !files->files().contains(c.quantization))
      return fail("no file made: " + *quantize_hung);
    // May make the file with the quantize tool. A failure is checked for a timeout, and only the
    // first timeout is kept.
    auto file = files->file_for(c.quantization);
    if (!file) {
      if (!quantize_hung && quantize_tool)
        quantize_hung = note_time_out(file.error(), quantize_tool_name, c);
      return std::unexpected(file.error());
    }
    // Only the missing runs are measured. For example, 2 cached runs and a request for 5 give 3
    // runs.
    RunShape shape = base;
    shape.runs = m.runs - had;
    StepProgress running;
    running.tag = "[brindlecove-tune]";
    // Short enough for a terminal's line beside the search's own figures.
    running.what = c.quantization + " threads=" + std::to_string(c.threads) +
                   (c.gpu_layers > 0 ? " gpu_layers=" + std::to_string(c.gpu_layers) : "") + " " +
                   std::string(name(m.kind));
    // The estimate for a single run of this kind, scaled by the share of runs still to go. For
    // example, 3 of 5 runs gives 0.6 of it.
    running.expected_seconds = time_left.estimate(m.kind == MeasureKind::Screening ? 1 : 0,
                                                  m.kind == MeasureKind::Screening ? 0 : 1);
    if (running.expected_seconds)
      *running.expected_seconds *= static_cast<double>(shape.runs) / base.runs;
    ProgressStep run(std::move(running));
    auto measured = measure_with(*tool, *file, c, shape, bound);
    ++measurements;
    // Across hosts, listing the devices again tells a lost server apart from an ordinary failed
    // run. Setting `lost_server` also cancels the search through its hook.
    if (!measured) {
      // A server that went away fails every later run too: the call ends,
      // naming it. Its run has been ended by then.
      if (across_hosts) {
        if (auto listed = rpc_devices(servers); !listed) {
          lost_server = Error::wrap(
              listed.error(), "measuring " + c.quantization + " " + split_text(c) + " stopped");
          return std::unexpected(*lost_server);
        }
      }
      tool_hung = note_time_out(measured.error(), tool->name, c);
      return std::unexpected(measured.error());
    }
    // A share below the threshold is measured once more. The retry is kept only if it got a higher
    // share; if the kept result is still low, it is marked disturbed.
    if (measured->cpu_share && *measured->cpu_share < kUndisturbedCpuShare) {
      // Other work had the cores: one more try before the figures count.
      sink.write_line("[brindlecove-tune] " + c.quantization + " threads=" +
                      std::to_string(c.threads) + " got " + percent_text(*measured->cpu_share) +
                      " of the CPU it asked for (other work was running); measuring again");
      auto again = measure_with(*tool, *file, c, shape, bound);
      ++measurements;
      if (again && again->cpu_share > measured->cpu_share) measured = std::move(again);
      if (measured->cpu_share && *measured->cpu_share < kUndisturbedCpuShare)
        measured->disturbed = true;
    }
    // Set only after a successful run. It was reset to 0 on entry, so failed runs never feed the
    // time estimate.
    last_seconds = measured->wall_seconds;
    // Figures above what the file's bound allows fail the measurement instead of entering the
    // search.
    if (auto sound = check_measurement(*measured, bound_for(*file)); !sound)
      return fail_with(sound.error(), tool->name + " reported figures that cannot be true");
    // Only undisturbed local GGUF runs are recorded, because they calibrate the cost model for
    // this machine.
    if (!measured->disturbed && !onnx && !across_hosts) {
      const MeasuredFigures figures{
          tool->name, c.threads, c.gpu_layers, measured->generation.mean,
          measured->prompt ? std::optional(measured->prompt->mean) : std::nullopt};
      if (auto run = measured_run_of(measured_here.machine, *file, figures))
        (void)record_measured_run(*run);  // a lost record only costs calibration
    }
    // Cached runs and the new runs are combined into one measurement.
    Measurement pooled = have ? pool(have->measurement, *measured) : *measured;
    pooled.from_cache = false;
    pooled.context = measured_context(*tool, base);
    // Once any pooled run was disturbed, the pooled figures stay marked as disturbed.
    pooled.disturbed = measured->disturbed || (have && have->measurement.disturbed);
    // Seconds since the epoch, clamped at 0 so the cast to unsigned cannot wrap.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    put_entry(pools, {key, pooled,
                      static_cast<uint64_t>(std::max<int64_t>(
                          0, std::chrono::duration_cast<std::chrono::seconds>(now).count()))});
    fresh.insert(key);
    // The cache is written after every measurement, so a stopped call keeps what it measured. A
    // failed write is warned about once per call.
    if (use_cache) {
      if (Status stored = store_tune_cache(pools); !stored && !warned) {
        warned = true;
        sink.write_line("[brindlecove] Warning: could not write the tune cache: " +
                        stored.error().message());
      }
    }
    return pooled;
  };

  SearchHooks search_hooks;
  const std::function<bool()> cancelled =
      hooks.cancelled ? hooks.cancelled : std::function<bool()>(cancellation_requested);
  // A lost server cancels the search just as a user request does.
  search_hooks.cancelled = [&] { return lost_server || cancelled(); };
  search_hooks.elapsed_seconds = elapsed;
  search_hooks.measured = [&](const SearchProgress& p) {
    // Only a successful run updates the rate of its kind.
    if (last_seconds > 0) time_left.observe(p.kind, last_seconds);
    const std::optional<double> left = time_left.estimate(p.screening_left, p.full_length_left);
    // The total is what was planned at the start; what the figures spared
    // since is said beside it, so the count never jumps.
    const size_t counted = p.done + p.screening_left + p.full_length_left;
    const size_t total = std::max(p.planned, counted);
    const size_t spared = p.planned > counted ? p.planned - counted : 0;
    search.state().done = p.done;
    search.state().total = total;
    search.state().seconds_left = left;
    search.show();
    // The progress step is shown either way; the separate progress line is written only on
    // request.
    if (!request.progress) return;
    write_progress_line(sink,
                        progress_line(p.done, total, *p.row, p.kind, elapsed(), left, spared));
  };
  SearchSettings settings;
  settings.repetitions = request.repetitions;
  settings.max_latency_ms = request.max_latency_ms;
  settings.memory_budget_mb = request.memory_budget_mb;
  settings.time_budget_s = request.time_budget_s;
  settings.noise_floor = kNoiseFloor;
  // Across hosts, only layouts with a positive prediction get one, with the wider probe error.
  if (across_hosts) {
    // A split's prediction is from the probe: the network's round trips
    // are assumed or probed, never calibrated yet.
    settings.predictions.resize(split_predictions.size());
    for (size_t i = 0; i < split_predictions.size(); ++i) {
      if (split_predictions[i] > 0.0)
        settings.predictions[i] = {split_predictions[i], kProbeGenerationError, "from the probe"};
    }
  } else {
    settings.predictions = predictions(*model, *rows, measured_here, profile);
  }

  // The search takes the rows and calls `measure` and the hooks until it finishes, is cancelled or
  // fails.
  auto outcome = successive_halving(std::move(*rows), settings, measure, search_hooks);
  // The lost server is checked first: the search sees it only as a cancellation, while the error
  // returned names the server.
  if (lost_server || !outcome) {
    search.set_outcome("stopped");
    return std::unexpected(lost_server ? *lost_server : outcome.error());
  }

  TuneReport report;
  report.model_path = model->path;
  report.model_format = std::string(name(model->format));
  report.model_type = model->file_type;
  report.tool = tool->name;
  report.tool_version = tool->version;
  // The quantize tool is named in the report only when at least one reported file differs from the
  // model itself.
  for (const auto& [q, f] : files->files()) {
    report.files[q] = {f.path, f.stays};
    if (f.path != model->path && quantize_tool) report.quantize_tool = *quantize_tool;
  }
  // Rows answered from the cache asked for no file; the model's own type
  // is the model all the same.
  for (const TuneRow& row : outcome->rows)
    if (!needs_made_file(*model, row.candidate.quantization))
      report.files.try_emplace(row.candidate.quantization,
                               TuneReport::ModelFile{model->path, true});
  report.hardware = hardware;
  report.context = request.context;
  report.prompt_tokens = request.prompt_tokens;
  report.gen_tokens = request.gen_tokens;
  report.repetitions = request.repetitions;
  report.screening_prompt_tokens = screening.prompt_tokens;
  report.screening_gen_tokens = screening.gen_tokens;
  report.max_latency_ms = request.max_latency_ms;
  report.memory_budget_mb = request.memory_budget_mb;
  report.time_budget_s = request.time_budget_s;
  report.rows = std::move(outcome->rows);
  // The disturbed note is added only to rows that have no other note.
  for (TuneRow& row : report.rows) {
    if (row.measurement && row.measurement->disturbed && row.note.empty())
      row.note = "other work took the cores during its runs (it got under " +
                 percent_text(kUndisturbedCpuShare) +
                 " of the CPU it asked for): its figures are low";
  }
  report.best = outcome->best;
  report.best_reason = outcome->reason;
  // With no best configuration, an earlier timeout of the tool is added to the reason.
  if (!report.best && tool_hung) report.best_reason = outcome->reason + ": " + *tool_hung;
  report.measurements = measurements;
  report.cached_measurements = cached;
  // The files' warnings are written before their made files are removed.
  for (const std::string& warning : files->warnings())
    sink.write_line("[brindlecove] Warning: " + warning);
  files->remove_made_files();
  report.wall_seconds = elapsed();
  return report;
}

}  // namespace bc
