/*
 * Places vectorcall arguments by name and converts each to a C++ value, setting a Python exception
 * and returning false on failure. bind_arguments fills positional slots first, then keyword slots
 * by name lookup. Only after that does it report surplus positionals, then missing required names,
 * each in CPython's wording. Each converter takes one borrowed object from the bound vector, and
 * the optional forms treat nullptr and None alike. The list converters build on convert_sequence,
 * which names each element "NAME[i]" so an inner failure points at its position.
 */
#include "bindings/arguments.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace bc::py {
namespace {

// Worked cases: {"a","b"} gives 'a' and 'b' with no comma; {"a","b","c"} gives ", " before 'b' and
// ", and " before 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  // CPython: 'a'; 'a' and 'b'; 'a', 'b', and 'c'
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

const char* type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

void conversion_error(const char* name, const char* expected, PyObject* obj) {
  // Heap types carry a dotted tp_name; the short name reads like CPython.
  const char* full = type_name(obj);
  // The text after the last dot is used, so a tp_name "pkg.Thing" reads "Thing"; a name without a
  // dot is used whole.
  const char* dot = std::strrchr(full, '.');
  PyErr_Format(PyExc_TypeError, "argument '%s': must be %s, not %s", name, expected,
               dot ? dot + 1 : full);
}

// Replaces the pending exception by "argument 'NAME': <its text>", raised as
// `type`, or as the pending exception's own type when `type` is null.
void prefix_pending_error(const char* name, PyObject* type, const char* fallback) {
  // PyErr_Fetch takes the three references and clears the indicator; each is released below after
  // the new error is set.
  PyObject *pending, *value, *tb;
  PyErr_Fetch(&pending, &value, &tb);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
  // If str() or the UTF-8 step failed, that secondary error is cleared so `fallback` is used and
  // PyErr_Format raises cleanly.
  if (utf8 == nullptr) PyErr_Clear();
  // `pending` is the fetched exception's type object, so passing it keeps the original class.
  PyObject* raise_as = type ? type : (pending ? pending : PyExc_TypeError);
  PyErr_Format(raise_as, "argument '%s': %s", name, utf8 ? utf8 : fallback);
  Py_XDECREF(text);
  Py_XDECREF(pending);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::vector<PyObject*>& out) {
  const size_t total = sig.names.size();
  // Signature's default SIZE_MAX makes every name positional; the min caps it at the name count.
  const size_t positional = std::min(sig.positional, total);
  out.assign(total, nullptr);
  // CPython looks at the keywords before it counts surplus positionals, so
  // f(1, 2, 3, x=4) reports the keyword first.
  const size_t placed = std::min(static_cast<size_t>(nargs), positional);
  // Positionals beyond `positional` are not placed; they are reported below, after the keywords
  // have been checked.
  for (size_t i = 0; i < placed; ++i) out[i] = args[i];

  // In vectorcall, keyword values follow the nargs positional values in `args`, in kwnames order,
  // hence args[nargs + k].
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* key_text = PyUnicode_AsUTF8(key);
    // AsUTF8 can fail (a key with a lone surrogate), leaving its own error set.
    if (key_text == nullptr) return false;
    size_t index = total;
    for (size_t j = 0; j < total; ++j) {
      if (std::strcmp(sig.names[j], key_text) == 0) {
        index = j;
        break;
      }
    }
    if (index == total) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", sig.function,
                   key_text);
      return false;
    }
    // Catches a keyword that names a slot already filled by a positional.
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                   key_text);
      return false;
    }
    out[index] = args[nargs + k];
  }

  if (static_cast<size_t>(nargs) > positional) {
    // fixed counts required names among the positional ones. Example: three positional names, one
    // required, nargs 4 gives "takes from 1 to 3 positional arguments but 4 were given".
    const size_t fixed = std::min(sig.required, positional);
    std::string takes;
    if (fixed == positional) {
      takes = std::to_string(positional);
    } else {
      takes = "from " + std::to_string(fixed) + " to " + std::to_string(positional);
    }
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given",
                 sig.function, takes.c_str(), positional == 1 && fixed == positional ? "" : "s",
                 nargs, nargs == 1 ? "was" : "were");
    return false;
  }

  std::vector<const char*> missing;
  // Only the leading `required` names are checked, and missing ones are listed in signature order.
  for (size_t j = 0; j < sig.required; ++j)
    if (out[j] == nullptr) missing.push_back(sig.names[j]);
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
                 sig.function, missing.size(), missing.size() == 1 ? "" : "s",
                 quoted_list(missing).c_str());
    return false;
  }
  return true;
}

bool convert_str(PyObject* obj, const char* name, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    conversion_error(name, "str", obj);
    return false;
  }
  Py_ssize_t size = 0;
  // The returned buffer belongs to the object; it is copied with its size, so embedded NULs
  // survive. Encoding fails on a lone surrogate.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    // A lone surrogate cannot be a path or a name we could pass on.
    prefix_pending_error(name, PyExc_TypeError, "invalid str");
    return false;
  }
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool convert_optional_str(PyObject* obj, const char* name, std::optional<std::string>& out) {
  // Reset first, so absence, None and every failure leave `out` empty.
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  // This check words the message "str or None"; convert_str's own check would say only "str".
  if (!PyUnicode_Check(obj)) {
    conversion_error(name, "str or None", obj);
    return false;
  }
  std::string value;
  if (!convert_str(obj, name, value)) return false;
  out = std::move(value);
  return true;
}

bool convert_optional_float(PyObject* obj, const char* name, std::optional<double>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  double v = PyFloat_AsDouble(obj);
  // -1.0 is also a valid result, so only a pending error marks failure.
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
      // OverflowError and friends keep their own type, with our prefix.
      prefix_pending_error(name, nullptr, "conversion failed");
      return false;
    }
    // A TypeError's own text is replaced by the uniform "must be real number or None" message.
    PyErr_Clear();
    conversion_error(name, "real number or None", obj);
    return false;
  }
  out = v;
  return true;
}

bool convert_bool(PyObject* obj, const char* name, bool& out) {
  // Only true bools pass here; an int such as 1 is refused with "must be bool".
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  // NumPy's scalar booleans are bools in all but type.
  const char* tn = type_name(obj);
  // The type is matched by name, so NumPy need not be imported; both spellings of the scalar type
  // are accepted.
  if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(obj);
    // A negative result means PyObject_IsTrue raised, and that error is kept.
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  conversion_error(name, "bool", obj);
  return false;
}

bool convert_u32(PyObject* obj, const char* name, uint32_t& out) {
  if (obj == nullptr) return true;
  // bool subclasses int in Python, so it is refused explicitly to keep True from reading as 1.
  if (PyBool_Check(obj) || !PyLong_Check(obj)) {
    conversion_error(name, "int", obj);
    return false;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // overflow covers values past long long; -1 and 2**32 both get "must be from 0 to 4294967295".
  if (overflow != 0 || v < 0 || v > static_cast<long long>(UINT32_MAX)) {
    PyErr_Format(PyExc_ValueError, "argument '%s': must be from 0 to %u", name, UINT32_MAX);
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

namespace {

// Walks a list or tuple; `item` converts one element under the name
// "NAME[i]".
template <class Item>
bool convert_sequence(PyObject* obj, const char* name, const char* expected, Item&& item) {
  // Only lists and tuples are accepted, so a str or a generator is refused before PySequence_Fast
  // could iterate it.
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    conversion_error(name, expected, obj);
    return false;
  }
  // The new reference is released at the end; an element's failure stops the loop with its error
  // left pending.
  PyObject* fast = PySequence_Fast(obj, name);
  if (fast == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    const std::string item_name = std::string(name) + "[" + std::to_string(i) + "]";
    ok = item(PySequence_Fast_GET_ITEM(fast, i), item_name.c_str());
  }
  Py_DECREF(fast);
  return ok;
}

}  // namespace

bool convert_optional_u32_list(PyObject* obj, const char* name,
                               std::optional<std::vector<uint32_t>>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  std::vector<uint32_t> values;
  // Values collect in a local vector, and `out` is assigned only when every element converted.
  if (!convert_sequence(obj, name, "list of int or None", [&](PyObject* item, const char* n) {
        uint32_t v = 0;
        if (!convert_u32(item, n, v)) return false;
        values.push_back(v);
        return true;
      }))
    return false;
  out = std::move(values);
  return true;
}

bool convert_optional_str_list(PyObject* obj, const char* name,
                               std::optional<std::vector<std::string>>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  std::vector<std::string> values;
  if (!convert_sequence(obj, name, "list of str or None", [&](PyObject* item, const char* n) {
        std::string v;
        if (!convert_str(item, n, v)) return false;
        values.push_back(std::move(v));
        return true;
      }))
    return false;
  out = std::move(values);
  return true;
}

bool convert_optional_str_or_list(PyObject* obj, const char* name,
                                  std::optional<std::vector<std::string>>& out) {
  // A single str becomes a one-item vector; everything else, including None and absence, goes to
  // the list form.
  if (obj != nullptr && PyUnicode_Check(obj)) {
    std::string v;
    if (!convert_str(obj, name, v)) return false;
    out = std::vector<std::string>{std::move(v)};
    return true;
  }
  return convert_optional_str_list(obj, name, out);
}

}  // namespace bc::py
