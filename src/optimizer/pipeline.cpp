/*
 * run_pipeline answers one optimize request. A cache hit returns the stored result at once.
 * Otherwise it reports four progress stages while it summarizes the hardware, analyzes the
 * workload and builds the search space from the preselected runtimes. The Bayesian search over
 * estimates then picks a configuration, which prefer_installed may move to an installed runtime
 * with the same kernels before it is given its basis and notes. When the search reports a
 * fallback, the measured cartesian search answers instead. Either answer is stored in the cache
 * unless caching is off or the call was cancelled.
 */
#include "optimizer/pipeline.hpp"

#include "core/cancellation.hpp"
#include "core/progress_scope.hpp"
#include "core/text.hpp"
#include "optimizer/bayes.hpp"
#include "optimizer/cache.hpp"
#include "optimizer/cartesian_search.hpp"
#include "optimizer/estimate.hpp"
#include "optimizer/preselect.hpp"
#include "optimizer/search_space.hpp"
#include "optimizer/workload.hpp"

namespace bc {
namespace {

// The cache entry is keyed by hardware, model and latency limit, the same keys look_up_cache
// reads. A write that fails only prints a warning, so the call still returns its result.
void store(const HardwareProfile& hardware, const ModelProfile& model,
           std::optional<double> max_latency_ms, const OptimizationResult& result, bool use_cache,
           LineSink& sink) {
  // A cancelled call stores nothing, whatever it got as far as.
  if (!use_cache || cancellation_requested()) return;
  // The whole chain: the outermost message alone would name the file but not
  // what went wrong with it.
  if (auto stored = store_cached_result(hardware, model, result, max_latency_ms); !stored)
    sink.write_line("[brindlecove] Warning: could not write cache: " +
                    stored.error().full_message());
}

// Joins the runtime names as "[a, b]"; an empty list gives "[]".
std::string runtime_list(const std::vector<RuntimeKind>& runtimes) {
  std::string out = "[";
  for (size_t i = 0; i < runtimes.size(); ++i) {
    if (i > 0) out += ", ";
    out += name(runtimes[i]);
  }
  return out + "]";
}

// The hint completes prefer_installed's note: "install " followed by this text.
std::string_view install_hint(RuntimeKind runtime) {
  switch (runtime) {
    case RuntimeKind::LlamaCpp:
      return "llama.cpp (its llama-cli program on PATH)";
    case RuntimeKind::OnnxRuntime:
      return "ONNX Runtime (pip install onnxruntime)";
    case RuntimeKind::TensorRT:
      return "TensorRT (its trtexec program on PATH)";
    case RuntimeKind::Ollama:
      return "Ollama (its ollama program on PATH)";
    case RuntimeKind::Vllm:
      return "vLLM (pip install vllm)";
  }
  // A value outside the listed enumerators gets an empty hint.
  return "";
}

// llama.cpp and Ollama run a GGUF model with the same kernels: either
// answers for the other.
bool same_kernels(RuntimeKind a, RuntimeKind b) {
  // For example, best LlamaCpp and other Ollama gives true, while LlamaCpp and Vllm gives false.
  auto llama = [](RuntimeKind r) { return r == RuntimeKind::LlamaCpp || r == RuntimeKind::Ollama; };
  return a == b || (llama(a) && llama(b));
}

// A runtime that is not installed is never the answer when an installed one
// is predicted as fast; when none is, the answer says what to install.
void prefer_installed(ChosenConfig& chosen, const SearchSpace& space, const ModelProfile& model,
                      const HardwareProfile& hardware, const CostModel& cost, LineSink& sink) {
  // Without a list of installed runtimes nothing is known to be missing, so the chosen runtime
  // stands.
  if (!cost.installed) return;
  const RuntimeKind best = chosen.result.config.runtime;
  if (cost.installed->contains(best)) return;
  // Candidates are tried in the search space's order, and the first that qualifies wins.
  for (RuntimeKind other : space.runtimes) {
    if (other == best || !cost.installed->contains(other) || !same_kernels(best, other)) continue;
    RuntimeConfig config = chosen.result.config;
    config.runtime = other;
    // The same configuration is estimated again under the other runtime. A tie counts as fast
    // enough, because only a strictly slower prediction is skipped.
    const BenchmarkResult metrics = estimate_performance(config, model, hardware, cost);
    if (metrics.tokens_per_sec < chosen.result.metrics.tokens_per_sec) continue;
    sink.write_line("[brindlecove] " + std::string(name(best)) + " is not installed; " +
                    std::string(name(other)) + " runs the same configuration as fast");
    // The basis and the weights-only note are figured after this call, so they describe the
    // runtime actually returned.
    chosen.result = OptimizationResult{config, metrics};
    return;
  }
  // Reached when no installed runtime with the same kernels keeps up. The uninstalled runtime
  // stays chosen, and the note is both printed and returned with the result.
  const std::string note = std::string(name(best)) +
                           " is predicted fastest but is not installed: install " +
                           std::string(install_hint(best));
  sink.write_line("[brindlecove] " + note);
  chosen.notes.push_back(note);
}

}  // namespace

Expected<ChosenConfig> run_pipeline(const ModelProfile& model, std::optional<double> max_latency_ms,
                                    const HardwareProfile& hardware, bool use_cache, LineSink& sink,
                                    const BenchmarkFn& benchmark,
                                    const std::optional<FileMaker>& maker, const CostModel& cost) {
  if (use_cache) {
    CacheLookup found = look_up_cache(hardware, model, max_latency_ms);
    if (found.hit) {
      sink.write_line(
          "[brindlecove] Cache hit \u2014 returning stored result (use --no-cache to force "
          "re-run)");
      // A hit skips every stage: its figures are marked cached, and its basis and notes are empty.
      return ChosenConfig{*found.hit, FigureSource::Cached, {}, {}};
    }
    // A damaged entry is recomputed, and the store below replaces it.
    if (found.unusable) sink.write_line("[brindlecove] Warning: ignoring " + *found.unusable);
  }

  const HardwareSummary summary = summarize_hardware(hardware);
  write_progress_line(
      sink, "[Stage 1/4] Hardware: " + std::to_string(summary.core_count) +
                " cores, GPU=" + (summary.has_gpu ? "yes" : "no") +
                ", VRAM=" + (hardware.gpu ? std::to_string(hardware.gpu->vram_mb) + "MB" : "none") +
                ", RAM=" + std::to_string(summary.available_ram_mb) + "MB");

  const ModelAnalysis analysis = analyze_workload(model, summary);
  write_progress_line(
      sink, "[Stage 2/4] Model: workload=" + std::string(name(analysis.workload)) + ", params=" +
                (analysis.param_count
                     ? format_fixed(static_cast<double>(*analysis.param_count) / 1e9, 1) + "B"
                     : std::string("unknown")) +
                ", FP16=" +
                (analysis.fp16_size_mb ? format_fixed(*analysis.fp16_size_mb, 0) + "MB"
                                       : std::string("unknown")));

  SearchSpace space;
  space.runtimes = preselect_runtimes(model.format, summary, analysis, sink);
  write_progress_line(sink, "[Stage 3/4] Preselected runtimes: " + runtime_list(space.runtimes));
  space.quantizations = quantization_candidates(model.format, analysis, summary);
  space.threads = thread_candidates(summary.core_count);
  space.batch_sizes.assign(std::begin(kBatchSizes), std::end(kBatchSizes));
  // The offload bound comes from both the GPU and the model.
  space.max_gpu_layers = max_gpu_layers(hardware, model);

  write_progress_line(sink, "[Stage 4/4] Bayesian optimization (hardware-aware estimation): " +
                                std::to_string(kInitialSamples) + " initial samples + " +
                                std::to_string(kRefinementIterations) + " refinement iterations");

  const BayesianOutcome bayes = bayesian_search(space, model, hardware, max_latency_ms, sink, cost);
  // The estimated path stores only after the installed-runtime swap, so the cache holds the
  // runtime that was returned.
  if (!bayes.fallback) {
    ChosenConfig chosen{bayes.best, FigureSource::Estimated, {}, {}};
    prefer_installed(chosen, space, model, hardware, cost, sink);
    chosen.basis = estimate_basis(chosen.result.config, model, hardware, cost);
    if (estimate_peak_is_weights_only(chosen.result.config, model, hardware, cost))
      chosen.notes.push_back(std::string(kWeightsOnlyPeakNote));
    store(hardware, model, max_latency_ms, chosen.result, use_cache, sink);
    return chosen;
  }

  // The fallback measures candidates with `benchmark`, on quantized files made through `maker`.
  auto fallback = cartesian_search(model, hardware, max_latency_ms, sink, benchmark, maker, cost);
  if (!fallback) {
    // The fallback ran because the estimated best missed the limit. When the
    // measured candidates missed it too, that is the one cause; otherwise
    // what stopped the measuring is, after the estimate it followed.
    const std::string latency = latency_constraint_message(max_latency_ms);
    // For example, when the measured candidates also miss a 50 ms limit, their own latency error
    // is kept and wrapped. Any other error, such as a failed measurement, follows a message that
    // the estimate missed "50.0 ms". A missing limit is shown as 0.0.
    if (fallback.error().message().starts_with(latency))
      return fail_with(fallback.error(), "cartesian fallback also failed");
    return fail_with(Error("the estimated best configuration misses the latency limit of " +
                           format_fixed(max_latency_ms.value_or(0.0), 1) +
                           " ms; try relaxing --latency or freeing RAM"),
                     "cartesian fallback also failed: " + fallback.error().message());
  }
  // The measured answer is stored as it is: it does not pass through prefer_installed and gets no
  // basis here.
  store(hardware, model, max_latency_ms, fallback->result, use_cache, sink);
  return *fallback;
}

}  // namespace bc
