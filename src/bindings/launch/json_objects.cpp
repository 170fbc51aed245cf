/*
 * Converts an ordered JSON value into the Python object json.loads would give for the same text.
 * Arrays and objects are built by recursion. Strings are decoded as UTF-8, with invalid bytes
 * replaced. On any failure the function returns nullptr and leaves the Python error set, and each
 * PyRef drops the containers built so far.
 */
#include "bindings/launch/json_objects.hpp"

#include <string>

#include "bindings/py_ref.hpp"

namespace bc::py {

PyObject* python_value(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::null:
      Py_RETURN_NONE;
    case OrderedJson::value_t::boolean:
      return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    // Unsigned and signed integers are handled in separate cases, so a value such as
    // 18446744073709551615 keeps its magnitude instead of wrapping negative.
    case OrderedJson::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(v.get<uint64_t>());
    case OrderedJson::value_t::number_integer:
      return PyLong_FromLongLong(v.get<int64_t>());
    case OrderedJson::value_t::number_float:
      return PyFloat_FromDouble(v.get<double>());
    case OrderedJson::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    }
    case OrderedJson::value_t::array: {
      PyRef list(PyList_New(0));
      if (!list) return nullptr;
      for (const OrderedJson& item : v) {
        PyRef value(python_value(item));
        if (!value || PyList_Append(list.get(), value.get()) < 0) return nullptr;
      }
      return list.release();
    }
    case OrderedJson::value_t::object: {
      PyRef dict(PyDict_New());
      if (!dict) return nullptr;
      // items() walks the keys in their stored order, and a Python dict keeps insertion order, so
      // the dict lists its keys as the JSON does.
      for (const auto& [key, item] : v.items()) {
        PyRef value(python_value(item));
        if (!value || PyDict_SetItemString(dict.get(), key.c_str(), value.get()) < 0)
          return nullptr;
      }
      return dict.release();
    }
    default:
      PyErr_SetString(PyExc_TypeError, "a JSON value without a Python form");
      return nullptr;
  }
}

}  // namespace bc::py
