// brindlecove._tune: the class and the function, added in a fixed order,
// each name appended to __all__. Nothing else runs at import time.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/errors.hpp"
#include "bindings/module_names.hpp"
#include "bindings/py_ref.hpp"
#include "bindings/tune/tune_docstrings.hpp"
#include "bindings/tune/tune_functions.hpp"
#include "bindings/tune/tune_report_class.hpp"

namespace bc::py {
namespace {

#define BC_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef functions[] = {{"tune", BC_FASTCALL(tune), METH_FASTCALL | METH_KEYWORDS, doc::kTune},
                           {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_tune",
                          doc::kTuneModule,
                          -1,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

PyObject* init() {
  if (!create_internal_fault_type("brindlecove._tune.InternalFault")) return nullptr;
  PyRef module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  PyRef module_name(PyModule_GetNameObject(module.get()));
  if (!module_name) return nullptr;
  // Bound to the module, so that a call finds the package from its file.
  if (!add_public(module.get(), "tune",
                  PyCFunction_NewEx(&functions[0], module.get(), module_name.get())))
    return nullptr;
  if (!add_public(module.get(), "TuneReport",
                  reinterpret_cast<PyObject*>(create_tune_report_type())))
    return nullptr;
  return module.release();
}

}  // namespace
}  // namespace bc::py

PyMODINIT_FUNC PyInit__tune(void) { return bc::py::init(); }
