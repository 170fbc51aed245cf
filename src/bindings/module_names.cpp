/*
 * Sets up the package's extension modules. Each module first gets its own InternalFault exception
 * type. Names are then published by appending them to __all__ before setting the attribute, so
 * __all__ lists names in the order they were added.
 */
#include "bindings/module_names.hpp"

#include <string>

#include "bindings/errors.hpp"
#include "bindings/py_ref.hpp"

namespace bc::py {

PyModuleDef module_definition(const char* name, const char* doc) {
  return {PyModuleDef_HEAD_INIT, name, doc, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
}

PyObject* create_module(PyModuleDef& def) {
  // For example, a definition named "_launch" gives the type brindlecove._launch.InternalFault.
  const std::string fault = std::string("brindlecove.") + def.m_name + ".InternalFault";
  if (!create_internal_fault_type(fault.c_str())) return nullptr;
  return PyModule_Create(&def);
}

bool add_public(PyObject* module, const char* name, PyObject* value) {
  PyRef owned(value);
  if (!owned) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  PyRef all_ref(all);
  // A missing __all__ on first use is not an error: the lookup's exception is cleared and a new
  // empty list is attached instead.
  if (all == nullptr) {
    PyErr_Clear();
    all_ref = PyRef(PyList_New(0));
    if (!all_ref || PyModule_AddObjectRef(module, "__all__", all_ref.get()) < 0) return false;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all_ref.get(), text.get()) < 0) return false;
  return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

bool add_public_function(PyObject* module, PyMethodDef& def) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  return add_public(module, def.ml_name, PyCFunction_NewEx(&def, module, module_name.get()));
}

bool add_public_class(PyObject* module, const char* name, PyTypeObject* type) {
  return add_public(module, name, reinterpret_cast<PyObject*>(type));
}

}  // namespace bc::py
