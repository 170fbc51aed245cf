/*
 * Returns the llama.cpp programs that find_llama_cpp_programs reports, as a Python list of dicts.
 * llama_cpp_programs takes no arguments, runs the search inside guarded and converts each program
 * through program_dict. A failed allocation or insertion abandons the partial list, which PyRef
 * releases.
 */
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/errors.hpp"
#include "bindings/py_ref.hpp"
#include "bindings/tune/tune_functions.hpp"
#include "tuner/llama_cpp_build.hpp"

namespace bc::py {
namespace {

// Bytes that are not valid UTF-8, as a path on disk may hold, become U+FFFD instead of raising
// UnicodeDecodeError.
PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* program_dict(const LlamaCppProgram& p) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Each pair points at a string member of p, so the loop fills all three keys from one body
  // without copying the strings first.
  for (auto [key, value] :
       {std::pair{"name", &p.name}, std::pair{"path", &p.path}, std::pair{"version", &p.version}}) {
    PyRef item(text(*value));
    if (!item || PyDict_SetItemString(dict.get(), key, item.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* llama_cpp_programs(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature sig{"llama_cpp_programs", {}, 0};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    const std::vector<LlamaCppProgram> programs = find_llama_cpp_programs();
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const LlamaCppProgram& p : programs) {
      PyRef item(program_dict(p));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

}  // namespace bc::py
