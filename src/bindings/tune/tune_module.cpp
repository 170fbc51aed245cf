// brindlecove._tune: the class and the functions, added in a fixed order,
// each name appended to __all__. Nothing else runs at import time.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/module_names.hpp"
#include "bindings/py_ref.hpp"
#include "bindings/tune/tune_docstrings.hpp"
#include "bindings/tune/tune_functions.hpp"
#include "bindings/tune/tune_report_class.hpp"

namespace bc::py {
namespace {

// The table ends in a null sentinel, and init registers rows by index, so reordering rows changes
// which function each add_public_function call adds.
PyMethodDef functions[] = {
    {"tune", BC_FASTCALL(tune), METH_FASTCALL | METH_KEYWORDS, doc::kTune},
    {"llama_cpp_programs", BC_FASTCALL(llama_cpp_programs), METH_FASTCALL | METH_KEYWORDS,
     doc::kLlamaCppPrograms},
    {"rpc_devices", BC_FASTCALL(rpc_devices), METH_FASTCALL | METH_KEYWORDS, doc::kRpcDevices},
    {"rpc_links", BC_FASTCALL(rpc_links), METH_FASTCALL | METH_KEYWORDS, doc::kRpcLinks},
    {nullptr, nullptr, 0, nullptr}};

// Built during static initialization from the module name and docstring; create_module uses it, so
// it has to outlive the module.
PyModuleDef module_def = module_definition("_tune", doc::kTuneModule);

PyObject* init() {
  PyRef module(create_module(module_def));
  // Failure at any step returns null, and PyRef releases the half-built module; TuneReport goes in
  // right after tune because the adds run in the order written.
  if (!module || !add_public_function(module.get(), functions[0]) ||
      !add_public_class(module.get(), "TuneReport", create_tune_report_type()) ||
      !add_public_function(module.get(), functions[1]) ||
      !add_public_function(module.get(), functions[2]) ||
      !add_public_function(module.get(), functions[3]))
    return nullptr;
  return module.release();
}

}  // namespace
}  // namespace bc::py

PyMODINIT_FUNC PyInit__tune(void) { return bc::py::init(); }
