/*
 * Implements Python's optimize(). It binds the seven arguments, converts them into an
 * OptimizeRequest, runs optimize_model with progress display, and wraps the outcome as an
 * OptimizationResult.
 */
#include "bindings/arguments.hpp"
#include "bindings/classes.hpp"
#include "bindings/errors.hpp"
#include "bindings/functions.hpp"
#include "bindings/package_directory.hpp"
#include "core/progress_scope.hpp"
#include "optimizer/optimize_call.hpp"

namespace bc::py {

PyObject* optimize(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{
      "optimize",
      {"model_path", "format", "gpu", "max_latency_ms", "output_path", "use_cache", "progress"},
      2};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  OptimizeRequest request;
  // model_path and format are converted without an absence check, so those two are the required
  // arguments.
  if (!convert_str(bound[0], "model_path", request.model_path) ||
      !convert_str(bound[1], "format", request.format) ||
      !convert_optional_str(bound[2], "gpu", request.gpu) ||
      !convert_optional_float(bound[3], "max_latency_ms", request.max_latency_ms) ||
      !convert_optional_str(bound[4], "output_path", request.output_path))
    return nullptr;
  bool progress = true;
  // use_cache and progress are converted only when passed. When omitted, progress stays true and
  // use_cache keeps the request's default.
  if ((bound[5] != nullptr && !convert_bool(bound[5], "use_cache", request.use_cache)) ||
      (bound[6] != nullptr && !convert_bool(bound[6], "progress", progress)))
    return nullptr;
  // The interpreter lock stays held throughout: the work calls back into
  // Python only to run signal handlers (guarded), and callers rely on calls
  // being serialised.
  return guarded([&]() -> PyObject* {
    // The directory of this module's file, so that the core can find the runner scripts installed
    // beside it. The value is empty when the module has no usable file.
    request.package_directory = package_directory(module);
    ProgressScope shown(progress_mode_here(progress));
    auto outcome = optimize_model(request);
    if (!outcome) return raise_error(outcome.error());
    // Cached figures leave measured empty (None). Otherwise measured is True for measured figures
    // and False for estimated ones. The context is passed on only for estimated figures.
    std::optional<bool> measured;
    if (outcome->figures != FigureSource::Cached)
      measured = outcome->figures == FigureSource::Measured;
    return new_optimization_result(
        request.model_path, outcome->output_path, outcome->result, measured,
        ResultNotes{outcome->basis, outcome->notes,
                    outcome->figures == FigureSource::Estimated ? outcome->context : std::nullopt});
  });
}

}  // namespace bc::py
