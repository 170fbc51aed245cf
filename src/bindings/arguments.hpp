#pragma once
// The one argument mechanism of every exported function: positional and
// keyword binding with CPython's own wording, then per-argument conversion
// whose failures read "argument 'NAME': ...".

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace bc::py {

struct Signature {
  const char* function;            // e.g. "optimize"
  std::vector<const char*> names;  // in signature order
  size_t required;                 // leading names that have no default
  // Names after the first `positional` are keyword-only (after "*").
  size_t positional = SIZE_MAX;
};

// Binds vectorcall arguments to the signature. `out` receives one borrowed
// reference per name, nullptr where the argument was not given. Returns
// false with a TypeError set on a binding fault.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::vector<PyObject*>& out);

// Converters. Each returns false with TypeError set; `name` is the
// argument's name for the message. None counts as absent for the optional
// forms.
bool convert_str(PyObject* obj, const char* name, std::string& out);
bool convert_optional_str(PyObject* obj, const char* name, std::optional<std::string>& out);
bool convert_optional_float(PyObject* obj, const char* name, std::optional<double>& out);
bool convert_bool(PyObject* obj, const char* name, bool& out);
// An int (not a bool) from 0 to 2**32 - 1; ValueError outside that range.
// Absent (nullptr) leaves `out` as it is.
bool convert_u32(PyObject* obj, const char* name, uint32_t& out);
// None, or a list or tuple of such ints / of str.
bool convert_optional_u32_list(PyObject* obj, const char* name,
                               std::optional<std::vector<uint32_t>>& out);
bool convert_optional_str_list(PyObject* obj, const char* name,
                               std::optional<std::vector<std::string>>& out);
// None, a str (one item), or a list or tuple of str.
bool convert_optional_str_or_list(PyObject* obj, const char* name,
                                  std::optional<std::vector<std::string>>& out);

}  // namespace bc::py
