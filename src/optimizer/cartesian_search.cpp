/*
 * Measures every candidate of the search grid through a wrapper around the given benchmark, then
 * chooses among the outcomes with select_best. Each llama.cpp or ONNX Runtime candidate is sent to
 * a quantized file made for it, or kept at the estimate when no file can be made. The wrapper and
 * the later steps share the quantized files, the list of estimated configs and the running pace of
 * measurements. Clean llama.cpp CPU runs are recorded for calibration before the scratch files go.
 * When nothing fits, the error names the nearest miss or the failures and missing programs.
 */
#include "optimizer/cartesian_search.hpp"

#include <algorithm>
#include <chrono>

#include "core/cancellation.hpp"
#include "core/cpu_share.hpp"
#include "core/progress_scope.hpp"
#include "core/text.hpp"
#include "optimizer/estimate.hpp"
#include "optimizer/quantized_files.hpp"
#include "optimizer/run_records.hpp"
#include "optimizer/search_space.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

// Follows cause() to the innermost error, so that differently wrapped failures with the same root
// give one entry in the reasons set.
const Error& root_cause(const Error& e) {
  const Error* at = &e;
  while (at->cause() != nullptr) at = at->cause();
  return *at;
}

// The first NotInstalled in the chain, outermost first.
const AdapterError* not_installed(const Error& e) {
  // Stops at the first NotInstalled, outermost first; deeper ones in the same chain are not looked
  // at.
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    const AdapterError* a = at->adapter_error();
    if (a != nullptr && a->kind == AdapterError::Kind::NotInstalled) return a;
  }
  return nullptr;
}

// True only for a failed outcome with a NotInstalled anywhere in its error chain; successes and
// other failures give false.
bool fails_not_installed(const BenchmarkOutcome& o) {
  return !o.result && not_installed(o.result.error()) != nullptr;
}

// A std::set iterates in sorted order without duplicates, so {"ollama", "llama-cli"} joined by ",
// " gives "llama-cli, ollama".
std::string join(const std::set<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// What the chosen configuration may take: 90% of the available RAM.
uint64_t memory_budget_mb(const HardwareProfile& hardware) {
  // For example, 8,000 MB available gives a budget of 7,200 MB.
  return saturate_u64(static_cast<double>(hardware.ram.available_mb) * 0.9);
}

}  // namespace

// Without a limit, value_or(0.0) puts 0.0 ms in the text.
std::string latency_constraint_message(std::optional<double> max_latency_ms) {
  return "no valid configuration found: no configuration meets the latency constraint of " +
         format_fixed(max_latency_ms.value_or(0.0), 1) +
         " ms. Try relaxing --latency or freeing RAM.";
}

// Logs and drops failed outcomes, then those over the memory budget or the latency limit, and
// returns the survivor with the most tokens a second; nullopt when none survives.
std::optional<OptimizationResult> select_best(const std::vector<BenchmarkOutcome>& outcomes,
                                              const HardwareProfile& hardware,
                                              std::optional<double> max_latency_ms,
                                              LineSink& sink) {
  const uint64_t budget = memory_budget_mb(hardware);
  std::vector<OptimizationResult> kept;
  for (const auto& o : outcomes) {
    if (!o.result) {
      sink.write_line("[brindlecove-optimizer] benchmark error for " + describe(o.config) + ": " +
                      o.result.error().message());
      continue;
    }
    const BenchmarkResult& m = *o.result;
    // Strictly greater, so a peak exactly at the budget is kept.
    if (m.peak_memory_mb > budget) continue;
    // Written so that a NaN latency is never within the limit.
    if (max_latency_ms && !(m.latency_ms <= *max_latency_ms)) continue;
    kept.push_back({o.config, m});
  }
  // Insertion sort: a candidate passes only those it strictly outpaces, so
  // ties and NaN throughputs keep the grid order. std::stable_sort cannot
  // promise that once a NaN breaks the ordering.
  for (size_t i = 1; i < kept.size(); ++i) {
    // Kept throughputs A=5, B=8, C=8 in that order: i=1 moves B ahead of A, giving B,A,C; i=2
    // moves C past A but not past its equal B, giving B,C,A, so the earlier B wins the tie.
    for (size_t j = i; j > 0 && kept[j].metrics.tokens_per_sec > kept[j - 1].metrics.tokens_per_sec;
         --j)
      std::swap(kept[j], kept[j - 1]);
  }
  if (kept.empty()) return std::nullopt;
  return kept.front();
}

Error no_valid_configuration_error(const std::set<std::string>& reasons,
                                   const std::set<std::string>& missing,
                                   std::optional<double> max_latency_ms) {
  const std::string r = join(reasons, "; ");
  const std::string m = join(missing, ", ");
  // Chooses among four texts by which sets are empty; with both empty, the latency limit is taken
  // as the reason.
  if (missing.empty() && !reasons.empty())
    return Error(
        "no compatible runtimes found \u2014 all benchmark attempts failed.\nFailure reasons: " +
        r);
  if (!missing.empty() && !reasons.empty())
    return Error("no compatible runtimes found \u2014 required runtime binaries are missing: " + m +
                 "\nInstall the missing programs and retry.\nAdditional failure reasons: " + r);
  if (!missing.empty())
    return Error("no compatible runtimes found \u2014 required runtime binaries are missing: " + m +
                 "\nInstall the missing programs and retry.");
  return Error(latency_constraint_message(max_latency_ms));
}

// The fastest did not survive select_best, so it broke either the latency limit or the memory
// budget; the latency branch is tried first.
Error limit_missed_error(const OptimizationResult& fastest, const std::set<std::string>& missing,
                         std::optional<double> max_latency_ms, uint64_t memory_budget_mb) {
  const BenchmarkResult& m = fastest.metrics;
  std::string text = latency_constraint_message(max_latency_ms) + " The fastest measured, " +
                     describe(fastest.config) + ", ";
  // The same NaN-proof test select_best uses; a limit of 50 and a latency of 62.4 give "took 62.4
  // ms a token".
  if (max_latency_ms && !(m.latency_ms <= *max_latency_ms)) {
    text += "took " + format_fixed(m.latency_ms, 1) + " ms a token";
  } else {
    text += "needs " + std::to_string(m.peak_memory_mb) + " MB, more than the " +
            std::to_string(memory_budget_mb) + " MB this machine can spare";
  }
  if (!missing.empty()) text += "; not tried, as not installed: " + join(missing, ", ");
  return Error(text + ".");
}

// The numbered steps run in order: quantized files, measuring, calibration records, deleting the
// scratch files, then error collection, the llama.cpp fallback, skipping and choosing.
Expected<ChosenConfig> cartesian_search(const ModelProfile& model, const HardwareProfile& hardware,
                                        std::optional<double> max_latency_ms, LineSink& sink,
                                        const BenchmarkFn& benchmark,
                                        const std::optional<FileMaker>& maker,
                                        const CostModel& cost) {
  // An empty grid fails at once, before any files are made or progress is shown.
  const std::vector<RuntimeConfig> grid = generate_grid(hardware, model);
  if (grid.empty())
    return fail("no candidate configurations generated for this hardware / model combination");

  // A maker given by the caller replaces the one for the model's format.
  const FileMaker files_of = maker ? *maker : file_maker(model.format);
  StepProgress searching;
  searching.tag = "[brindlecove-optimizer]";
  searching.what = "measuring";
  searching.start = "measuring " + std::to_string(grid.size()) + " candidates, one at a time";
  searching.total = grid.size();
  ProgressStep search(std::move(searching));
  // Without the measuring tool every one of its candidates fails as not
  // installed below; making quantized files for it would be wasted.
  QuantizedFiles files =
      files_of.tool_present()
          ? prepare_quantized_files(model, grid, files_of.runtime, files_of.quantize)
          : QuantizedFiles{};
  for (const auto& [q, why] : files.unmeasurable)
    sink.write_line("[brindlecove] " + std::string(name(files_of.runtime)) + " " +
                    std::string(name(q)) + " candidates keep the estimate: " + why);
  // The candidates whose figures are the estimate, not a measurement.
  std::vector<RuntimeConfig> estimated;
  // The runs measured so far set the pace the next one is expected at.
  double measured_seconds = 0.0;
  size_t measured_runs = 0;
  const BenchmarkFn measure = [&](const RuntimeConfig& config, const ModelProfile& m,
                                  const std::string& prompt) -> Expected<BenchmarkResult> {
    // Progress counts the grid index of the first equal candidate, so done moves in grid order
    // whatever order the runs come in.
    const auto at = std::find(grid.begin(), grid.end(), config);
    search.state().done = static_cast<size_t>(at - grid.begin());
    search.show();
    StepProgress running;
    running.what = describe(config);
    ProgressStep run(std::move(running));
    // Only successful runs set the pace; runs of 4 s and 6 s make the next one expected at 5 s.
    if (measured_runs > 0) run.state().expected_seconds = measured_seconds / measured_runs;
    const auto started = std::chrono::steady_clock::now();
    auto result = benchmark(config, m, prompt);
    if (result) {
      measured_seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      ++measured_runs;
    } else {
      // A failure leaves measured_seconds and measured_runs unchanged.
      run.set_outcome("failed");
    }
    return result;
  };
  // Routes each call: other runtimes and quantizations without a file are measured on the original
  // model. Quantizations that cannot be measured get the estimate and are listed in estimated. The
  // rest are measured on their own file.
  const BenchmarkFn on_own_file = [&](const RuntimeConfig& config, const ModelProfile& m,
                                      const std::string& prompt) -> Expected<BenchmarkResult> {
    if (config.runtime != files_of.runtime) return measure(config, m, prompt);
    if (files.unmeasurable.contains(config.quantization)) {
      estimated.push_back(config);
      return estimate_performance(config, m, hardware, cost);
    }
    auto file = files.paths.find(config.quantization);
    if (file == files.paths.end()) return measure(config, m, prompt);
    ModelProfile measured = m;
    measured.model_path = file->second;
    // For GGUF the copy's file_type names the file's quantization, in upper case, instead of the
    // original file's type.
    if (m.format == ModelFormat::Gguf)
      measured.file_type = upper_ascii(llama_quantize_type(config.quantization));
    return measure(config, measured, prompt);
  };
  std::vector<BenchmarkOutcome> outcomes = run_benchmarks(grid, model, on_own_file, sink);
  // Marks the step done even when runs stopped early.
  search.state().done = grid.size();
  if (cancellation_requested()) search.set_outcome(kInterrupted);
  // What llama.cpp measured calibrates the cost model's predictions here;
  // the files are read before their scratch folder goes.
  if (cost.speed && !cost.machine.empty() && model.format == ModelFormat::Gguf) {
    for (const BenchmarkOutcome& o : outcomes) {
      // A run other work slowed would teach the model the wrong speed.
      if (!o.result || o.disturbed || o.config.runtime != RuntimeKind::LlamaCpp ||
          o.config.gpu_layers != 0 ||
          std::find(estimated.begin(), estimated.end(), o.config) != estimated.end())
        continue;
      auto file = files.paths.find(o.config.quantization);
      // A candidate without its own file was measured on the original model, so that is the path
      // recorded.
      const std::string& path = file == files.paths.end() ? model.model_path : file->second;
      const MeasuredFigures figures{"llama-cli", o.config.threads, 0, o.result->tokens_per_sec,
                                    std::nullopt};
      if (auto run = measured_run_of(cost.machine, path, figures))
        (void)record_measured_run(*run);  // a lost record only costs calibration
    }
  }
  // After this, the paths in files.paths may name deleted files; nothing below reads them.
  files.scratch.reset();
  // Interrupted measurements are no outcome: nothing is chosen from them.
  if (cancellation_requested()) return fail(std::string(kInterrupted));

  // Reasons and missing tools are read before estimates and skips change
  // the outcomes, so a missing llama-cli is still reported.
  std::set<std::string> reasons, missing;
  // Reasons take only the innermost message, while missing takes every NotInstalled `a` in the
  // chain, not just the first as not_installed() does.
  for (const auto& o : outcomes) {
    if (o.result) continue;
    reasons.insert(root_cause(o.result.error()).message());
    for (const Error* at = &o.result.error(); at != nullptr; at = at->cause()) {
      const AdapterError* a = at->adapter_error();
      if (a != nullptr && a->kind == AdapterError::Kind::NotInstalled) missing.insert(a->a);
    }
  }

  // any_llama keeps the fallback from firing when there are no llama.cpp candidates. A single
  // llama.cpp run that succeeded or failed for another reason turns it off.
  bool any_llama = false, all_llama_missing = true;
  for (const auto& o : outcomes) {
    if (o.config.runtime != RuntimeKind::LlamaCpp) continue;
    any_llama = true;
    if (!fails_not_installed(o)) all_llama_missing = false;
  }
  if (any_llama && all_llama_missing) {
    sink.write_line(
        "[brindlecove] llama-cli not found \u2014 using hardware-aware estimates for GGUF configs");
    for (auto& o : outcomes) {
      // Here every failed llama.cpp outcome is a NotInstalled one, so this replaces exactly those
      // with estimates, which then count as successes and survive the erase below.
      if (o.config.runtime == RuntimeKind::LlamaCpp && !o.result) {
        o.result = estimate_performance(o.config, model, hardware, cost);
        estimated.push_back(o.config);
      }
    }
  }

  std::set<std::string> skipped;
  // Drops the remaining NotInstalled failures, which can only be of other runtimes now. The set
  // logs each `a` once however many configs needed it.
  std::erase_if(outcomes, [&](const BenchmarkOutcome& o) {
    if (!fails_not_installed(o)) return false;
    skipped.insert(not_installed(o.result.error())->a);
    return true;
  });
  for (const auto& binary : skipped)
    sink.write_line("[brindlecove] " + binary +
                    " not found \u2014 skipping configs that require it");

  if (auto best = select_best(outcomes, hardware, max_latency_ms, sink)) {
    const bool kept_estimate =
        std::find(estimated.begin(), estimated.end(), best->config) != estimated.end();
    ChosenConfig chosen{*best, FigureSource::Measured, {}, {}};
    // A winner from the estimated list is reported as Estimated, with the basis its estimate was
    // made on.
    if (kept_estimate) {
      chosen.figures = FigureSource::Estimated;
      chosen.basis = estimate_basis(best->config, model, hardware, cost);
    }
    for (const BenchmarkOutcome& o : outcomes) {
      // The note is given only for a winner whose figures were measured and whose run was
      // disturbed.
      if (o.config != best->config || !o.disturbed || kept_estimate) continue;
      const std::string note = "other work took the cores while " + describe(o.config) +
                               " was measured (it got " +
                               percent_text(o.result->cpu_share.value_or(0.0)) +
                               " of the CPU it asked for, measured twice): its figures are low";
      sink.write_line("[brindlecove] Note: " + note);
      chosen.notes.push_back(note);
    }
    return chosen;
  }
  // Candidates were measured and none fitted: that, not a missing program,
  // is why there is no answer.
  const BenchmarkOutcome* fastest = nullptr;
  // Only real measurements count; the strict comparison keeps the earlier outcome on a tie.
  for (const BenchmarkOutcome& o : outcomes) {
    if (!o.result || std::find(estimated.begin(), estimated.end(), o.config) != estimated.end())
      continue;
    if (fastest == nullptr || o.result->tokens_per_sec > fastest->result->tokens_per_sec)
      fastest = &o;
  }
  // Something measured but none fitted, so the error reports the nearest miss instead of telling
  // the user to install anything.
  if (fastest != nullptr) {
    return std::unexpected(limit_missed_error({fastest->config, *fastest->result}, missing,
                                              max_latency_ms, memory_budget_mb(hardware)));
  }
  // No measured success remains: the error comes from the failure reasons and missing programs.
  return std::unexpected(no_valid_configuration_error(reasons, missing, max_latency_ms));
}

}  // namespace bc
