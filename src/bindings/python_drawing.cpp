/*
 * Forwards a native object's plotting method to Python by binding its one path argument, importing
 * brindlecove.plots on each call, looking up the named function and calling it with self and path;
 * any import, lookup or call failure returns null with that exception still set.
 */
#include "bindings/python_drawing.hpp"

#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/py_ref.hpp"

namespace bc::py {

PyObject* draw_with(const char* function, const char* method, PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{method, {"path"}, 1};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  PyRef plots(PyImport_ImportModule("brindlecove.plots"));
  if (!plots) return nullptr;
  PyRef draw(PyObject_GetAttrString(plots.get(), function));
  if (!draw) return nullptr;
  return PyObject_CallFunctionObjArgs(draw.get(), self, bound[0], nullptr);
}

}  // namespace bc::py
