#pragma once
// The directory of the package that holds this extension module, where its
// runner scripts are installed beside it. The layers below cannot ask Python
// for it, so the bindings find it and hand it down as a value.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>
#include <optional>

namespace bc::py {

// The parent directory of `module.__file__`; nullopt (and no Python error
// left set) when the module has no usable __file__.
std::optional<std::filesystem::path> package_directory(PyObject* module);

}  // namespace bc::py
