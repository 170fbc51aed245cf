#pragma once
// Where error values become Python exceptions.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>

#include "core/cancellation.hpp"
#include "core/error.hpp"

namespace bc::py {

// RuntimeError carrying the whole chain joined by ": ". Returns nullptr.
// An exception already raised by a signal handler while a child ran (the
// KeyboardInterrupt that ended it) stands instead.
PyObject* raise_error(const Error& error);

// The cancellation check of every call: runs the interpreter's signal
// handlers, on the thread that holds the interpreter lock only, and says
// whether one raised (Ctrl-C raises KeyboardInterrupt).
bool python_signal_raised();

// The module's internal-fault exception (derives from BaseException, so that
// ordinary `except Exception` handlers do not swallow a broken invariant).
PyObject* internal_fault_type();
// Each extension module makes its own, named after itself (create_module).
bool create_internal_fault_type(const char* qualified_name);

// Runs a binding body; a C++ exception escaping it (a broken invariant or
// an allocation failure) becomes a Python exception instead of terminating
// the interpreter. While the body waits on a child, Ctrl-C ends the child
// and the call, and the exception its handler raised is what the caller
// gets, whatever the body returned.
template <class Body>
PyObject* guarded(Body&& body) {
  CancellationScope interruptible(&python_signal_raised);
  try {
    PyObject* result = body();
    if (result != nullptr && PyErr_Occurred()) {
      Py_DECREF(result);
      return nullptr;
    }
    return result;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(internal_fault_type(), e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(internal_fault_type(), "unknown internal fault");
    return nullptr;
  }
}

}  // namespace bc::py
