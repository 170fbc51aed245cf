#include "bindings/package_directory.hpp"

#include "bindings/py_ref.hpp"

namespace bc::py {

std::optional<std::filesystem::path> package_directory(PyObject* module) {
  if (module == nullptr || !PyModule_Check(module)) return std::nullopt;
  PyRef file(PyModule_GetFilenameObject(module));
  if (!file) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The file system's own bytes: a path that is not UTF-8 must survive.
  PyRef bytes(PyUnicode_EncodeFSDefault(file.get()));
  if (!bytes) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::filesystem::path path(std::string(PyBytes_AS_STRING(bytes.get()),
                                         static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))));
  if (!path.has_parent_path()) return std::nullopt;
  return path.parent_path();
}

}  // namespace bc::py
