// brindlecove._launch: the commands that start a model on a distributed
// engine (vLLM with Ray, llama.cpp with RPC servers), a module of its own
// beside the eight names of brindlecove._brindlecove. One function,
// launch(), and the read-only LaunchPlan it returns.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "bindings/arguments.hpp"
#include "bindings/classes.hpp"
#include "bindings/errors.hpp"
#include "bindings/launch/json_objects.hpp"
#include "bindings/module_names.hpp"
#include "bindings/py_ref.hpp"
#include "core/line_sink.hpp"
#include "launch/launch_json.hpp"
#include "launch/launch_model.hpp"

namespace bc::py {
namespace {

constexpr char kModuleDoc[] =
    "The commands that start a model on a distributed engine, with what each GPU holds.";

constexpr char kLaunchDoc[] =
    "launch(model_path, engine=\"vllm\", gpu=None, nodes=None, gpus_per_node=None, "
    "context=None, rpc=None, head_address=None, gpu_memory_utilization=0.9, "
    "quantization=None)\n--\n\n"
    "The commands that start the model on several GPUs or hosts, planned from its\n"
    "GGUF header, with the memory each GPU or device then holds.\n\n"
    "engine=\"vllm\": `nodes` nodes (pipeline stages, joined by Ray) of `gpus_per_node`\n"
    "GPUs each (tensor parallel); both default to 1. gpu names the GPU model (\"4090\")\n"
    "or its memory (\"24GiB\"); None uses the detected one. context is vLLM's\n"
    "--max-model-len (default: the model's trained length, or the longest context\n"
    "that fits when that one does not); head_address the head node's address\n"
    "(default: the placeholder HEAD_IP). A split vLLM refuses, or one that does not\n"
    "fit gpu_memory_utilization of every GPU, raises with the reason.\n\n"
    "engine=\"llama.cpp\": rpc lists the servers as \"HOST:PORT=SIZE\" (each server's\n"
    "memory given by hand); gpu is a GPU of the host holding the model (\"cpu\" for\n"
    "none); the layers are split as the split plan recommends. context defaults to the\n"
    "trained length, at most 4096.\n\n"
    "quantization names one of the plan's weight types; default: the file's own.\n"
    "Raises ValueError for an argument out of range and RuntimeError for a file that\n"
    "cannot be planned or a cluster that cannot take the model.";

// The Python object is a header followed by a LaunchPlan. In this file launch() constructs that
// LaunchPlan in place and dealloc destroys it.
struct PyLaunchPlan {
  PyObject_HEAD LaunchPlan record;
};

// Created by init(). launch() allocates every LaunchPlan object with it, so it must be set before
// launch() can run.
PyTypeObject* g_type = nullptr;

const LaunchPlan& record_of(PyObject* self) {
  return reinterpret_cast<PyLaunchPlan*>(self)->record;
}

// Decoding with "replace" turns invalid UTF-8 in a model name or a command line into U+FFFD
// instead of raising.
PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// The record was built with placement new, so its destructor is called by hand before the memory
// is freed. The type reference that the instance holds is dropped last, after tp_free no longer
// needs the type.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyLaunchPlan*>(self)->record.~LaunchPlan();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* repr(PyObject* self) {
  return guarded([&] { return text(launch_summary(record_of(self))); });
}

// The signature has no parameters, but bind_arguments still runs, so any positional or keyword
// argument is refused.
PyObject* to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"to_json", {}, 0};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&] { return text(launch_plan_to_json(record_of(self))); });
}

// Applies form to each item to build one JSON array, then converts the whole array at once. Each
// dict therefore carries exactly the fields the form function writes, for example command_json for
// a command.
template <class Item, class Form>
PyObject* list_of(const std::vector<Item>& items, Form form) {
  OrderedJson all = OrderedJson::array();
  for (const Item& i : items) all.push_back(form(i));
  return python_value(all);
}

PyObject* get_engine(PyObject* self, void*) { return text(record_of(self).engine); }
PyObject* get_model(PyObject* self, void*) { return text(record_of(self).model); }
PyObject* get_quantization(PyObject* self, void*) { return text(record_of(self).quantization); }
PyObject* get_context(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(record_of(self).context);
}
// max_context is optional: an empty value becomes None, otherwise the value becomes an int.
PyObject* get_max_context(PyObject* self, void*) {
  const auto& m = record_of(self).max_context;
  if (!m) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*m);
}
PyObject* get_commands(PyObject* self, void*) {
  return guarded([&] { return list_of(record_of(self).commands, command_json); });
}
PyObject* get_per_device(PyObject* self, void*) {
  return guarded([&] { return list_of(record_of(self).per_device, device_memory_json); });
}
PyObject* get_warnings(PyObject* self, void*) {
  // The warnings vector becomes a JSON array of strings and then a Python list, so an empty vector
  // gives [].
  return guarded([&] { return python_value(OrderedJson(record_of(self).warnings)); });
}

PyMethodDef methods[] = {{"to_json", BC_FASTCALL(to_json), METH_FASTCALL | METH_KEYWORDS,
                          "to_json($self)\n--\n\nThe whole launch plan as compact JSON."},
                         {nullptr, nullptr, 0, nullptr}};

PyGetSetDef getset[] = {
    {"engine", get_engine, nullptr, "\"vllm\" or \"llama.cpp\".", nullptr},
    {"model", get_model, nullptr, "The model as the commands name it.", nullptr},
    {"quantization", get_quantization, nullptr, "The weights' type the figures are for.", nullptr},
    {"context", get_context, nullptr, "The context the commands set (tokens).", nullptr},
    {"max_context", get_max_context, nullptr,
     "The longest context every device still holds, or None.", nullptr},
    {"commands", get_commands, nullptr,
     "The commands in the order to run them: dicts of host (None: the host with the\n"
     "model), argv, purpose and line (argv quoted for a POSIX shell).",
     nullptr},
    {"per_device", get_per_device, nullptr,
     "What each device holds: dicts of device, host, count (the identical GPUs the row\n"
     "stands for), layers, weight, KV and runtime bytes, total, limit and fits.",
     nullptr},
    {"warnings", get_warnings, nullptr, "What to read before running the commands.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// A count argument that may be None.
bool convert_optional_u32(PyObject* obj, const char* name, std::optional<uint32_t>& out) {
  // An absent argument (nullptr) and None both leave out untouched, so the request keeps its own
  // default. For example, nodes=None leaves r.nodes empty.
  if (obj == nullptr || obj == Py_None) return true;
  uint32_t v = 0;
  if (!convert_u32(obj, name, v)) return false;
  out = v;
  return true;
}

// Binds the ten parameters and converts each one into a LaunchRequest. Only model_path is
// converted without an absence check. The request is then checked and planned under guarded, and
// the result is wrapped as a LaunchPlan.
PyObject* launch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"launch",
                             {"model_path", "engine", "gpu", "nodes", "gpus_per_node", "context",
                              "rpc", "head_address", "gpu_memory_utilization", "quantization"},
                             1};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  LaunchRequest r;
  // context, rpc and the utilization are converted into locals first and copied into r only when
  // given. When omitted, r keeps its own defaults.
  std::optional<uint32_t> context;
  std::optional<std::vector<std::string>> rpc;
  std::optional<double> utilization;
  if (!convert_str(bound[0], "model_path", r.model_path)) return nullptr;
  // engine is assigned only when passed, so the request's own default engine stands otherwise.
  if (bound[1] && !convert_str(bound[1], "engine", r.engine)) return nullptr;
  if (bound[2] && !convert_optional_str(bound[2], "gpu", r.gpu)) return nullptr;
  if (!convert_optional_u32(bound[3], "nodes", r.nodes)) return nullptr;
  if (!convert_optional_u32(bound[4], "gpus_per_node", r.gpus_per_node)) return nullptr;
  if (!convert_optional_u32(bound[5], "context", context)) return nullptr;
  if (!convert_optional_str_list(bound[6], "rpc", rpc)) return nullptr;
  if (bound[7] && !convert_optional_str(bound[7], "head_address", r.head_address)) return nullptr;
  // None for gpu_memory_utilization is skipped here along with absence, so the request keeps its
  // default fraction instead of receiving an empty value.
  if (bound[8] && bound[8] != Py_None &&
      !convert_optional_float(bound[8], "gpu_memory_utilization", utilization))
    return nullptr;
  if (bound[9] && !convert_optional_str(bound[9], "quantization", r.quantization)) return nullptr;
  if (context) r.context = *context;
  if (rpc) r.rpc = std::move(*rpc);
  if (utilization) r.gpu_memory_utilization = *utilization;
  return guarded([&]() -> PyObject* {
    // A request that is out of range becomes a ValueError carrying the full message. Failures in
    // planning itself go through raise_error instead.
    if (auto s = check_launch_request(r); !s) {
      PyErr_SetString(PyExc_ValueError, s.error().full_message().c_str());
      return nullptr;
    }
    // Messages produced while planning are written to stderr as lines.
    auto p = launch_for_model(r, stderr_sink());
    if (!p) return raise_error(p.error());
    // PyObject_New runs no constructor, so the LaunchPlan is moved into the raw memory with
    // placement new. If allocation fails, nothing has been constructed and Python's error is
    // returned as set.
    auto* obj = PyObject_New(PyLaunchPlan, g_type);
    if (obj == nullptr) return nullptr;
    new (&obj->record) LaunchPlan(std::move(*p));
    return reinterpret_cast<PyObject*>(obj);
  });
}

PyMethodDef functions[] = {
    {"launch", BC_FASTCALL(launch), METH_FASTCALL | METH_KEYWORDS, kLaunchDoc},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = module_definition("_launch", kModuleDoc);

// The order is fixed: create the module (with its InternalFault type), then the wrapper type, then
// the launch function, then the class. Any failure returns nullptr and the PyRef releases the
// partly built module.
PyObject* init() {
  PyRef module(create_module(module_def));
  if (!module) return nullptr;
  g_type = make_wrapper_type("brindlecove._launch.LaunchPlan", sizeof(PyLaunchPlan),
                             "Commands that start a model on a distributed engine; made by "
                             "launch().",
                             dealloc, repr, methods, getset);
  if (g_type == nullptr) return nullptr;
  if (!add_public_function(module.get(), functions[0])) return nullptr;
  // g_type keeps a reference of its own for launch().
  Py_INCREF(g_type);
  // add_public_class steals one reference to g_type. The extra reference taken just above is the
  // one launch() keeps using.
  if (!add_public_class(module.get(), "LaunchPlan", g_type)) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace bc::py

// The name of the entry point has to be PyInit_ followed by the module name _launch.
PyMODINIT_FUNC PyInit__launch(void) { return bc::py::init(); }
