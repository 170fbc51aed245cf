/*
 * Declares the four vectorcall-style entry points that tune_module.cpp registers with
 * METH_FASTCALL | METH_KEYWORDS; each returns a new reference, or null with an exception set.
 */
#pragma once
// The functions of brindlecove._tune, vectorcall style.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace bc::py {

PyObject* tune(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* llama_cpp_programs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rpc_devices(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rpc_links(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace bc::py
