/*
 * Wraps a C++ TuneReport in a Python object that Python code cannot construct.
 * create_tune_report_type builds the type and stores it in g_type, and new_tune_report must run
 * only after that: it moves a report into memory from tp_alloc with placement new. The text
 * methods take no arguments and render the report as Markdown, CSV, JSON, a command line or a
 * Modelfile. Every attribute except wall_seconds re-parses the report's own JSON through Python's
 * json module on each read, so the attributes always agree with to_json(). dealloc runs the
 * report's destructor by hand before it frees the memory.
 */
#include "bindings/tune/tune_report_class.hpp"

#include <new>
#include <string>

#include "bindings/arguments.hpp"
#include "bindings/classes.hpp"
#include "bindings/errors.hpp"
#include "bindings/py_ref.hpp"
#include "bindings/python_drawing.hpp"
#include "bindings/tune/tune_docstrings.hpp"
#include "core/text.hpp"

namespace bc::py {
namespace {

// The report sits inline after the Python object header. tp_alloc and tp_free run no C++
// constructors or destructors, so new_tune_report builds it with placement new and dealloc
// destroys it explicitly.
struct PyTuneReport {
  PyObject_HEAD TuneReport report;
};

// Set by create_tune_report_type. new_tune_report dereferences it, so the type must be created
// before any instance.
PyTypeObject* g_type = nullptr;

const TuneReport& report_of(PyObject* self) {
  return reinterpret_cast<PyTuneReport*>(self)->report;
}

PyObject* make_str(std::string_view s) {
  // The "replace" error handler turns invalid UTF-8 bytes into replacement characters instead of
  // raising, so a path or name holding stray bytes still comes out as a str.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* optional_str(const std::optional<std::string>& s) {
  // An absent string becomes None, returned with its own new reference, rather than an empty str.
  if (!s) Py_RETURN_NONE;
  return make_str(*s);
}

void dealloc(PyObject* self) {
  // The type is read before tp_free, because self can no longer be touched afterwards.
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyTuneReport*>(self)->report.~TuneReport();
  type->tp_free(self);
  // Each instance of a heap type made by PyType_FromSpec holds a reference to its type, so that
  // reference is dropped once the memory is gone.
  Py_DECREF(type);
}

PyObject* repr(PyObject* self) {
  const TuneReport& r = report_of(self);
  std::string text = "TuneReport(best=";
  if (r.best) {
    // best is an index into rows. The text shows that row's quantization, threads, GPU layers and
    // mean generation speed to one decimal, for example "TuneReport(best=X threads=8 gpu_layers=0,
    // 42.3 t/s, rows=12)".
    const TuneRow& row = r.rows[*r.best];
    text += row.candidate.quantization + " threads=" + std::to_string(row.candidate.threads) +
            " gpu_layers=" + std::to_string(row.candidate.gpu_layers) + ", " +
            format_fixed(row.measurement->generation.mean, 1) + " t/s";
  } else {
    text += "None";
  }
  text += ", rows=" + std::to_string(r.rows.size()) + ")";
  return make_str(text);
}

// The report's JSON as Python objects; the attributes are parts of it, so
// they read exactly like to_json().
PyObject* json_member(PyObject* self, const char* key) {
  // Every call imports json, serialises the whole report and parses it back. Each attribute read
  // therefore costs a full round trip and returns a fresh object, and changing that object leaves
  // the report as it was.
  return guarded([&]() -> PyObject* {
    PyRef json(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    PyRef text(make_str(report_json(report_of(self))));
    if (!text) return nullptr;
    PyRef parsed(PyObject_CallMethod(json.get(), "loads", "O", text.get()));
    if (!parsed) return nullptr;
    // PyDict_GetItemString hands back a borrowed reference that parsed owns, so Py_NewRef takes a
    // reference of our own before parsed is released.
    PyObject* item = PyDict_GetItemString(parsed.get(), key);
    if (item == nullptr) {
      // When the parsed JSON lacks the key, a KeyError naming the key is raised.
      PyErr_Format(PyExc_KeyError, "%s", key);
      return nullptr;
    }
    return Py_NewRef(item);
  });
}

// A method without arguments that returns the report rendered one way.
template <class Render>
PyObject* text_method(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Render render) {
  // The signature lists no parameters. When bind_arguments fails, the method returns nullptr and
  // renders nothing.
  const Signature sig{method, {}, 0};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* { return render(report_of(self)); });
}

PyObject* to_markdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return text_method("to_markdown", self, args, nargs, kw,
                     [](const TuneReport& r) { return make_str(report_markdown(r)); });
}
PyObject* to_csv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return text_method("to_csv", self, args, nargs, kw,
                     [](const TuneReport& r) { return make_str(report_csv(r)); });
}
PyObject* to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return text_method("to_json", self, args, nargs, kw,
                     [](const TuneReport& r) { return make_str(report_json(r)); });
}
PyObject* command_line(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return text_method("command_line", self, args, nargs, kw,
                     [](const TuneReport& r) { return optional_str(winner_command_line(r)); });
}
PyObject* modelfile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return text_method("modelfile", self, args, nargs, kw, [](const TuneReport& r) -> PyObject* {
    auto text = winner_modelfile(r);
    // A failed Modelfile render is raised as a Python error. A successful render may still hold no
    // text, and that case becomes None.
    if (!text) return raise_error(text.error());
    return optional_str(*text);
  });
}

PyObject* get_rows(PyObject* self, void*) { return json_member(self, "rows"); }
PyObject* get_hardware(PyObject* self, void*) { return json_member(self, "hardware"); }
PyObject* get_settings(PyObject* self, void*) { return json_member(self, "settings"); }
PyObject* get_tool(PyObject* self, void*) { return json_member(self, "tool"); }
PyObject* get_model(PyObject* self, void*) { return json_member(self, "model"); }
PyObject* get_best_reason(PyObject* self, void*) { return json_member(self, "best_reason"); }
PyObject* get_best(PyObject* self, void*) {
  const TuneReport& r = report_of(self);
  if (!r.best) Py_RETURN_NONE;
  // The index comes from the C++ report and is applied to the parsed rows list. The result is
  // equal to the matching element of the rows attribute, but it is a separate object.
  PyRef rows(json_member(self, "rows"));
  if (!rows) return nullptr;
  return Py_NewRef(PyList_GET_ITEM(rows.get(), static_cast<Py_ssize_t>(*r.best)));
}
// Read straight from the report, with no JSON round trip.
PyObject* get_wall_seconds(PyObject* self, void*) {
  return PyFloat_FromDouble(report_of(self).wall_seconds);
}

PyObject* plot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Passes every argument, path included, unbound to draw_with under the names "plot_tune" and
  // "plot".
  return draw_with("plot_tune", "plot", self, args, nargs, kwnames);
}

// Fast-call functions have a different signature from PyCFunction. Casting through a plain
// function pointer type keeps the compiler from warning about the function cast, and the
// METH_FASTCALL | METH_KEYWORDS flags tell Python the real signature.
#define BC_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The table ends at the null sentinel. The "name($self)\n--\n\n" prefix of each docstring is the
// text signature that Python's inspect module reads.
PyMethodDef methods[] = {
    {"to_markdown", BC_FASTCALL(to_markdown), METH_FASTCALL | METH_KEYWORDS,
     "to_markdown($self)\n--\n\nThe report as Markdown: its header, then one table row per "
     "configuration."},
    {"to_csv", BC_FASTCALL(to_csv), METH_FASTCALL | METH_KEYWORDS,
     "to_csv($self)\n--\n\nThe rows as plain CSV under one header row; the model, tools, "
     "hardware and settings are in to_markdown() and to_json()."},
    {"to_json", BC_FASTCALL(to_json), METH_FASTCALL | METH_KEYWORDS,
     "to_json($self)\n--\n\nThe report as compact JSON."},
    {"command_line", BC_FASTCALL(command_line), METH_FASTCALL | METH_KEYWORDS,
     "command_line($self)\n--\n\nThe winner's llama.cpp command line (after the llama-quantize "
     "line that makes its file when it was not kept), or None."},
    {"modelfile", BC_FASTCALL(modelfile), METH_FASTCALL | METH_KEYWORDS,
     "modelfile($self)\n--\n\nFROM and PARAMETER lines of an Ollama Modelfile for the winner, "
     "or None. RuntimeError when the file's path holds a line break or a double quote, which "
     "a Modelfile cannot carry."},
    {"plot", BC_FASTCALL(plot), METH_FASTCALL | METH_KEYWORDS,
     "plot($self, path)\n--\n\nDraws generation tokens/s against peak memory for every measured "
     "row into path\n(.svg or .png), with error bars from the repetitions, the Pareto front, the "
     "winner\nmarked and the latency limit as a line. Returns the matplotlib Figure.\nNeeds "
     "matplotlib: pip install brindlecove[plot]."},
    {nullptr, nullptr, 0, nullptr}};

// Every setter is nullptr, so each attribute is read-only and assigning to one raises.
PyGetSetDef getset[] = {
    {"rows", get_rows, nullptr, "Every configuration, in the order they were chosen.", nullptr},
    {"best", get_best, nullptr,
     "The winning row: the fastest full measurement within the budgets, or None.", nullptr},
    {"best_reason", get_best_reason, nullptr, "Why there is no winner, or None.", nullptr},
    {"model", get_model, nullptr, "The model file: path, format and own type.", nullptr},
    {"tool", get_tool, nullptr, "The measuring tool, its version and the llama-quantize used.",
     nullptr},
    {"hardware", get_hardware, nullptr, "The machine the figures belong to.", nullptr},
    {"settings", get_settings, nullptr, "Token counts, repetitions and budgets of the run.",
     nullptr},
    {"wall_seconds", get_wall_seconds, nullptr, "How long the call took.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Must run before any call to new_tune_report. If PyType_FromSpec fails, the result is nullptr.
PyTypeObject* create_tune_report_type() {
  g_type = make_wrapper_type("brindlecove._tune.TuneReport", sizeof(PyTuneReport), doc::kTuneReport,
                             dealloc, repr, methods, getset);
  return g_type;
}

PyObject* new_tune_report(TuneReport report) {
  // Between tp_alloc and the placement new, the report field is raw memory.
  PyObject* obj = g_type->tp_alloc(g_type, 0);
  if (obj == nullptr) return nullptr;
  new (&reinterpret_cast<PyTuneReport*>(obj)->report) TuneReport(std::move(report));
  return obj;
}

}  // namespace bc::py
