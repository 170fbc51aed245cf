// The module entry: the two classes and six functions, added in a fixed
// order, each name appended to __all__ as it is added. Nothing else runs at
// import time.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/classes.hpp"
#include "bindings/docstrings.hpp"
#include "bindings/functions.hpp"
#include "bindings/module_names.hpp"
#include "bindings/py_ref.hpp"

namespace bc::py {
namespace {

PyMethodDef functions[] = {
    {"profile_hardware", BC_FASTCALL(profile_hardware), METH_FASTCALL | METH_KEYWORDS,
     doc::kProfileHardware},
    {"optimize", BC_FASTCALL(optimize), METH_FASTCALL | METH_KEYWORDS, doc::kOptimize},
    {"export_ollama", BC_FASTCALL(export_ollama), METH_FASTCALL | METH_KEYWORDS,
     doc::kExportOllama},
    {"analyze_model", BC_FASTCALL(analyze_model), METH_FASTCALL | METH_KEYWORDS,
     doc::kAnalyzeModel},
    {"convert_gguf_to_onnx", BC_FASTCALL(convert_gguf_to_onnx), METH_FASTCALL | METH_KEYWORDS,
     doc::kConvertGgufToOnnx},
    {"convert_onnx_to_gguf", BC_FASTCALL(convert_onnx_to_gguf), METH_FASTCALL | METH_KEYWORDS,
     doc::kConvertOnnxToGguf},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = module_definition("_brindlecove", doc::kModule);

PyObject* init() {
  PyRef module(create_module(module_def));
  if (!module) return nullptr;
  if (!add_public_class(module.get(), "HardwareProfile", create_hardware_profile_type()) ||
      !add_public_class(module.get(), "OptimizationResult", create_optimization_result_type()))
    return nullptr;
  for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) {
    if (!add_public_function(module.get(), *def)) return nullptr;
  }
  return module.release();
}

}  // namespace
}  // namespace bc::py

PyMODINIT_FUNC PyInit__brindlecove(void) { return bc::py::init(); }
