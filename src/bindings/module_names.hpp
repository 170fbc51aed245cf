#pragma once
// How every extension module of the package is set up and publishes a name:
// the module after an InternalFault type of its own, and each name appended
// to __all__ as it is added, so that the order of __all__ is the order of
// addition. Nothing else runs at import time.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace bc::py {

// A METH_FASTCALL | METH_KEYWORDS function as a method table holds it.
#define BC_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// A module without per-module state or slots. The module keeps a pointer to
// its definition, so the definition lives as long as the program.
PyModuleDef module_definition(const char* name, const char* doc);

// Makes brindlecove.<name>.InternalFault, then the module; nullptr with an
// exception set on failure.
PyObject* create_module(PyModuleDef& def);

// Appends `name` to __all__ (creating it on first use), then sets the
// attribute. Steals `value`; false with an exception set on failure.
bool add_public(PyObject* module, const char* name, PyObject* value);
// A function bound to the module, as PyModule_AddFunctions would bind it, so
// that a call can find the package directory from the module's file.
bool add_public_function(PyObject* module, PyMethodDef& def);
// Steals `type`, which may be nullptr after a failed creation.
bool add_public_class(PyObject* module, const char* name, PyTypeObject* type);

}  // namespace bc::py
