#pragma once
// How every extension module of the package publishes a name: appended to
// __all__ as it is added, so that the order of __all__ is the order of
// addition.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace bc::py {

// Appends `name` to __all__ (creating it on first use), then sets the
// attribute. Steals `value`; false with an exception set on failure.
bool add_public(PyObject* module, const char* name, PyObject* value);

}  // namespace bc::py
