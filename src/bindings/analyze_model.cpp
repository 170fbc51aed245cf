/*
 * Turns a model file's inspected description into a Python dict for the analyze_model binding. The
 * argument is bound and converted first; inspect_model then runs inside guarded, and each of its
 * warnings goes to stderr. model_dict then fills a fresh dict key by key through put. An absent
 * optional field becomes None, numbers become int or float, and text is decoded with replacement.
 * If any insertion fails, the dict is dropped and nullptr is returned with the Python error that
 * failure set.
 */
#include "bindings/arguments.hpp"
#include "bindings/errors.hpp"
#include "bindings/functions.hpp"
#include "bindings/py_ref.hpp"
#include "core/line_sink.hpp"
#include "model/model_description.hpp"

namespace bc::py {
namespace {

// Each to_py overload returns a new reference, None for an empty optional, and picks int, float or
// str by the field's C++ type.
PyObject* to_py(const std::optional<uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}
PyObject* to_py(const std::optional<uint32_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*v);
}
PyObject* to_py(const std::optional<double>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}
PyObject* to_py(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  // Metadata text is not guaranteed to be UTF-8; never fail on it.
  return PyUnicode_DecodeUTF8(v->data(), static_cast<Py_ssize_t>(v->size()), "replace");
}

// put owns `value`, so the reference is released whether or not insertion succeeds. A null value
// (a failed constructor) returns false with that constructor's error still pending. The dict takes
// its own reference.
bool put(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* model_dict(const ModelIr& ir) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The && chain stops at the first failed put, so the values of later keys are never created.
  bool ok = put(d, "format", PyUnicode_FromString(std::string(name(ir.format)).c_str())) &&
            put(d, "param_count", to_py(ir.param_count)) &&
            put(d, "architecture", to_py(ir.architecture)) &&
            put(d, "context_length", to_py(ir.context_length)) &&
            put(d, "layer_count", to_py(ir.layer_count)) &&
            put(d, "hidden_size", to_py(ir.hidden_size)) &&
            put(d, "attention_head_count", to_py(ir.attention_head_count)) &&
            put(d, "attention_head_count_kv", to_py(ir.attention_head_count_kv)) &&
            put(d, "feed_forward_length", to_py(ir.feed_forward_length)) &&
            put(d, "kv_cache_size_mb", to_py(ir.kv_cache_size_mb)) &&
            put(d, "memory_footprint_mb", to_py(ir.memory_footprint_mb)) &&
            put(d, "flops_per_token", to_py(ir.flops_per_token));
  // On failure PyRef releases the partly filled dict.
  return ok ? dict.release() : nullptr;
}

}  // namespace

PyObject* analyze_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built once; "model_path" is the single name and is required.
  static const Signature sig{"analyze_model", {"model_path"}, 1};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  std::string model_path;
  if (!convert_str(bound[0], "model_path", model_path)) return nullptr;
  // Argument conversion happens outside guarded; only the inspection and dict building run under
  // it.
  return guarded([&]() -> PyObject* {
    auto ir = inspect_model(model_path);
    // raise_error sets RuntimeError and returns nullptr.
    if (!ir) return raise_error(ir.error());
    for (const std::string& w : ir->warnings) {
      // Warnings are printed only when inspection succeeded, before the dict is built.
      stderr_sink().write_line("[brindlecove] Warning: " + w);
    }
    return model_dict(*ir);
  });
}

}  // namespace bc::py
