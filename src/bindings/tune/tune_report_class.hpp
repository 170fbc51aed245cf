#pragma once
// The Python class around a TuneReport.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "tuner/tune_report.hpp"

namespace bc::py {

PyTypeObject* create_tune_report_type();
// A new instance; nullptr with a Python error set on failure.
PyObject* new_tune_report(TuneReport report);

}  // namespace bc::py
