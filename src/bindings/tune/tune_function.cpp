/*
 * Binds the Python tune() call: it matches the arguments against one fixed Signature, converts
 * each into a TuneRequest field, parses tensor_splits, records the package directory and validates
 * the request before any measuring starts. Argument and validation errors become ValueError and
 * return before guarded runs. tune_model then runs under a ProgressScope, and its report is
 * wrapped as a TuneReport.
 */
#include "bindings/arguments.hpp"
#include "bindings/errors.hpp"
#include "bindings/package_directory.hpp"
#include "bindings/tune/tune_functions.hpp"
#include "bindings/tune/tune_report_class.hpp"
#include "core/progress_scope.hpp"
#include "plan/split_plan.hpp"
#include "tuner/tune.hpp"

namespace bc::py {

PyObject* tune(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The name list fixes the indexes of bound: bound[i] holds the value for the i-th name, so every
  // conversion below depends on this order.
  static const Signature sig{
      "tune",
      {"model_path", "quantizations", "threads", "gpu_layers", "context", "prompt_tokens",
       "gen_tokens", "repetitions", "max_latency_ms", "memory_budget_mb", "time_budget_s",
       "work_dir", "keep_files", "use_cache", "progress", "run_timeout_s", "rpc", "tensor_splits"},
      1,
      1};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  TuneRequest r;
  std::optional<double> run_timeout;
  std::optional<std::vector<std::string>> rpc, tensor_splits;
  // The || chain stops at the first failing converter, whose exception stays set; the three
  // booleans are converted only when given, so an absent one keeps the TuneRequest default.
  if (!convert_str(bound[0], "model_path", r.model_path) ||
      !convert_optional_str_list(bound[1], "quantizations", r.quantizations) ||
      !convert_optional_u32_list(bound[2], "threads", r.threads) ||
      !convert_optional_u32_list(bound[3], "gpu_layers", r.gpu_layers) ||
      !convert_u32(bound[4], "context", r.context) ||
      !convert_u32(bound[5], "prompt_tokens", r.prompt_tokens) ||
      !convert_u32(bound[6], "gen_tokens", r.gen_tokens) ||
      !convert_u32(bound[7], "repetitions", r.repetitions) ||
      !convert_optional_float(bound[8], "max_latency_ms", r.max_latency_ms) ||
      !convert_optional_float(bound[9], "memory_budget_mb", r.memory_budget_mb) ||
      !convert_optional_float(bound[10], "time_budget_s", r.time_budget_s) ||
      !convert_optional_str(bound[11], "work_dir", r.work_dir) ||
      (bound[12] && !convert_bool(bound[12], "keep_files", r.keep_files)) ||
      (bound[13] && !convert_bool(bound[13], "use_cache", r.use_cache)) ||
      (bound[14] && !convert_bool(bound[14], "progress", r.progress)) ||
      !convert_optional_float(bound[15], "run_timeout_s", run_timeout) ||
      !convert_optional_str_or_list(bound[16], "rpc", rpc) ||
      !convert_optional_str_list(bound[17], "tensor_splits", tensor_splits))
    return nullptr;
  if (run_timeout) r.run_timeout_s = *run_timeout;
  if (rpc) r.rpc = std::move(*rpc);
  // Each text is parsed on its own, and the first bad one ends the call with ValueError; emplace
  // creates the list first, so tensor_splits=[] gives an engaged but empty optional, unlike an
  // absent argument.
  if (tensor_splits) {
    r.tensor_splits.emplace();
    for (const std::string& text : *tensor_splits) {
      auto ts = parse_tensor_split(text);
      if (!ts) {
        const std::string message = ts.error().full_message();
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return nullptr;
      }
      r.tensor_splits->push_back(std::move(*ts));
    }
  }
  // Taken from the module object passed as this function's first argument, before validation and
  // tuning.
  r.package_directory = package_directory(module);
  if (Status checked = check_tune_request(r); !checked) {
    const std::string text = checked.error().full_message();
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return nullptr;
  }
  // The interpreter lock stays held: the work never calls back into Python
  // except to run signal handlers while it waits; Ctrl-C ends the running
  // child and the search, and its KeyboardInterrupt is what the caller gets.
  return guarded([&]() -> PyObject* {
    ProgressScope shown(progress_mode_here(r.progress));
    auto report = tune_model(r, stderr_sink());
    if (!report) {
      // A pending exception, such as a KeyboardInterrupt raised during a wait, takes precedence
      // over the returned error.
      if (PyErr_Occurred()) return nullptr;
      return raise_error(report.error());
    }
    return new_tune_report(std::move(*report));
  });
}

}  // namespace bc::py
