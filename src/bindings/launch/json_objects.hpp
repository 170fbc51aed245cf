#pragma once
// JSON values as the Python objects json.loads would give, so that a
// record's dict and its to_json() share one list of fields.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/json_forms.hpp"

namespace bc::py {

// A new reference; nullptr with an exception set on failure.
PyObject* python_value(const OrderedJson& v);

}  // namespace bc::py
