/*
 * Wraps one optimisation outcome as a read-only Python OptimizationResult.
 * create_optimization_result_type makes the type and sets g_type, and new_optimization_result
 * builds instances around a Held stored inside the object. The getters read Held's fields, and
 * view_optimization_result gives other bindings pointers into a Held. Those pointers are valid
 * only as long as the Python object is alive.
 */
#include <cstring>
#include <new>
#include <string>

#include "bindings/arguments.hpp"
#include "bindings/classes.hpp"
#include "bindings/errors.hpp"
#include "core/json_forms.hpp"
#include "core/text.hpp"

namespace bc::py {
namespace {

// Per-instance data. model_path has no getter and is read only through view_optimization_result.
// measured is empty for cached figures.
struct Held {
  std::string model_path;
  std::optional<std::string> output_path;
  OptimizationResult result;
  std::optional<bool> measured;
  ResultNotes notes;
};

struct PyOptimizationResult {
  PyObject_HEAD Held held;
};

// Set by create_optimization_result_type. Both new_optimization_result and
// view_optimization_result dereference it, so the type must be created first.
PyTypeObject* g_type = nullptr;

const Held& held_of(PyObject* self) { return reinterpret_cast<PyOptimizationResult*>(self)->held; }

// Built from an explicit length without a replace handler, so invalid UTF-8 raises
// UnicodeDecodeError instead of being substituted.
PyObject* make_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyOptimizationResult*>(self)->held.~Held();
  type->tp_free(self);
  Py_DECREF(type);
}

// For example, a result could read OptimizationResult(runtime=LlamaCpp, quant=Q4_K_M, tps=42.5),
// with tokens per second shown to one decimal place.
PyObject* repr(PyObject* self) {
  const auto& r = held_of(self).result;
  std::string text = "OptimizationResult(runtime=" + std::string(name(r.config.runtime)) +
                     ", quant=" + std::string(name(r.config.quantization)) +
                     ", tps=" + format_fixed(r.metrics.tokens_per_sec, 1) + ")";
  return make_str(text);
}

// Serialises only held.result. output_path, measured, the prediction basis, notes and context do
// not appear in this JSON.
PyObject* to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"to_json", {}, 0};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&] { return make_str(to_json_compact(held_of(self).result)); });
}

PyObject* get_runtime(PyObject* self, void*) {
  return make_str(name(held_of(self).result.config.runtime));
}
PyObject* get_quantization(PyObject* self, void*) {
  return make_str(name(held_of(self).result.config.quantization));
}
PyObject* get_threads(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(held_of(self).result.config.threads);
}
PyObject* get_gpu_layers(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(held_of(self).result.config.gpu_layers);
}
PyObject* get_tokens_per_sec(PyObject* self, void*) {
  return PyFloat_FromDouble(held_of(self).result.metrics.tokens_per_sec);
}
PyObject* get_latency_ms(PyObject* self, void*) {
  return PyFloat_FromDouble(held_of(self).result.metrics.latency_ms);
}
PyObject* get_peak_memory_mb(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(held_of(self).result.metrics.peak_memory_mb);
}
PyObject* get_output_path(PyObject* self, void*) {
  const auto& out = held_of(self).output_path;
  if (!out) Py_RETURN_NONE;
  return make_str(*out);
}

// Tri-state: None for cached figures, True for measured ones, False for the estimate.
PyObject* get_measured(PyObject* self, void*) {
  const auto& measured = held_of(self).measured;
  if (!measured) Py_RETURN_NONE;
  return PyBool_FromLong(*measured ? 1 : 0);
}

PyObject* get_prediction(PyObject* self, void*) {
  const auto& basis = held_of(self).notes.basis;
  if (!basis) Py_RETURN_NONE;
  return make_str(*basis);
}

// An empty notes vector gives (). If an item fails, dropping the tuple also releases the items
// already stored in it.
PyObject* get_notes(PyObject* self, void*) {
  const auto& notes = held_of(self).notes.notes;
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(notes.size()));
  if (tuple == nullptr) return nullptr;
  for (size_t i = 0; i < notes.size(); ++i) {
    PyObject* item = make_str(notes[i]);
    if (item == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
  }
  return tuple;
}

PyObject* get_context(PyObject* self, void*) {
  const auto& context = held_of(self).notes.context;
  if (!context) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*context);
}

PyMethodDef methods[] = {
    {"to_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_json)),
     METH_FASTCALL | METH_KEYWORDS, "to_json($self)\n--\n\nSerialize the result to a JSON string."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef getset[] = {
    {"runtime", get_runtime, nullptr,
     "Runtime name (e.g. `\"LlamaCpp\"`, `\"OnnxRuntime\"`, `\"TensorRT\"`).", nullptr},
    {"quantization", get_quantization, nullptr,
     "Quantization strategy name (e.g. `\"Q4_K_M\"`, `\"F16\"`).", nullptr},
    {"threads", get_threads, nullptr, "Number of CPU threads used by the selected configuration.",
     nullptr},
    {"gpu_layers", get_gpu_layers, nullptr,
     "Number of transformer layers offloaded to the GPU (0 = CPU-only).", nullptr},
    {"tokens_per_sec", get_tokens_per_sec, nullptr, "Sustained throughput in tokens per second.",
     nullptr},
    {"latency_ms", get_latency_ms, nullptr, "End-to-end inference latency in milliseconds.",
     nullptr},
    {"peak_memory_mb", get_peak_memory_mb, nullptr,
     "Peak memory usage during the benchmark run, in megabytes.", nullptr},
    {"output_path", get_output_path, nullptr,
     "Path to the re-quantized output model, or `None` if `llama-quantize`\n"
     "was not available and quantization was skipped.",
     nullptr},
    {"measured", get_measured, nullptr,
     "`True` when a tool ran this configuration and the figures are what it\n"
     "measured; `False` when they are the hardware-aware estimate; `None` when\n"
     "they come from the result cache, which does not record which.",
     nullptr},
    {"prediction", get_prediction, nullptr,
     "For predicted figures, what the prediction stands on: `\"from the probe\"`\n"
     "(this machine's measured speed) or `\"calibrated from N runs\"` (runs\n"
     "measured on this machine); `None` for measured or cached figures.",
     nullptr},
    {"notes", get_notes, nullptr,
     "What to know about the answer, as a tuple of lines: a runtime that is not\n"
     "installed and what to install.",
     nullptr},
    {"context", get_context, nullptr,
     "The context, in tokens, the peak memory is planned at (predicted figures)\n"
     "or was measured at (llama-cli's run); `None` when neither is known.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

const char doc[] =
    "Python-facing wrapper around [`OptimizationResult`].\n\n"
    "Returned by `optimize()`. Contains both the benchmark result and the path\n"
    "to the re-quantized model produced by `llama-quantize`.";

}  // namespace

PyTypeObject* create_optimization_result_type() {
  g_type = make_wrapper_type("brindlecove._brindlecove.OptimizationResult",
                             sizeof(PyOptimizationResult), doc, dealloc, repr, methods, getset);
  return g_type;
}

// The arguments are moved into a local Held before allocation. If tp_alloc fails, that Held is
// destroyed normally on return. Otherwise it is move-constructed into the object's memory.
PyObject* new_optimization_result(std::string model_path, std::optional<std::string> output_path,
                                  const OptimizationResult& result, std::optional<bool> measured,
                                  ResultNotes notes) {
  Held held{std::move(model_path), std::move(output_path), result, measured, std::move(notes)};
  PyObject* obj = g_type->tp_alloc(g_type, 0);
  if (obj == nullptr) return nullptr;
  new (&reinterpret_cast<PyOptimizationResult*>(obj)->held) Held(std::move(held));
  return obj;
}

bool view_optimization_result(PyObject* obj, const char* argument_name,
                              OptimizationResultView& out) {
  // The message uses the text after the last dot of tp_name. For example,
  // brindlecove._plan.MemoryPlan is reported as MemoryPlan, and a name with no dot, such as dict,
  // is shown whole.
  if (!PyObject_TypeCheck(obj, g_type)) {
    const char* full = Py_TYPE(obj)->tp_name;
    const char* dot = std::strrchr(full, '.');
    PyErr_Format(PyExc_TypeError, "argument '%s': must be OptimizationResult, not %s",
                 argument_name, dot ? dot + 1 : full);
    return false;
  }
  const Held& h = held_of(obj);
  // These are pointers into the held object, not copies, so the caller must keep obj alive while
  // it uses out.
  out = {&h.model_path, &h.output_path, &h.result};
  return true;
}

}  // namespace bc::py
