#pragma once
// The pictures are drawn in Python (brindlecove/plots.py, with matplotlib):
// a native class's plot() method hands itself to the function there.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace bc::py {

// Binds `path` (the method's one argument, named as in its docstring) and
// returns brindlecove.plots.<function>(self, path); an ImportError for a
// missing matplotlib reaches the caller as it is.
PyObject* draw_with(const char* function, const char* method, PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames);

}  // namespace bc::py
