#include "bindings/module_names.hpp"

#include "bindings/py_ref.hpp"

namespace bc::py {

bool add_public(PyObject* module, const char* name, PyObject* value) {
  PyRef owned(value);
  if (!owned) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  PyRef all_ref(all);
  if (all == nullptr) {
    PyErr_Clear();
    all_ref = PyRef(PyList_New(0));
    if (!all_ref || PyModule_AddObjectRef(module, "__all__", all_ref.get()) < 0) return false;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all_ref.get(), text.get()) < 0) return false;
  return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

}  // namespace bc::py
