// rpc_devices() and rpc_links(): what llama.cpp sees behind RPC servers,
// and what one hop to each costs a token.

#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/errors.hpp"
#include "bindings/py_ref.hpp"
#include "bindings/tune/tune_functions.hpp"
#include "plan/rpc_endpoint.hpp"
#include "runtime/rpc_devices.hpp"
#include "runtime/tool_helpers.hpp"
#include "tuner/link_probe.hpp"

namespace bc::py {
namespace {

// Decodes with replacement, so a host name or device description with bad UTF-8 still yields a
// str.
PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Sets each (key, new reference) pair; a null value is the error already set.
bool set_items(PyObject* dict, std::initializer_list<std::pair<const char*, PyObject*>> items) {
  bool ok = true;
  // Every value is adopted into a PyRef even after an earlier failure, so the remaining new
  // references are released and not leaked; ok short-circuits, so no insertion is tried after the
  // first failure.
  for (auto [key, value] : items) {
    PyRef owned(value);
    ok = ok && owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
  }
  return ok;
}

// A conversion that fails leaves a null in its pair; set_items then reports failure and the
// half-filled dict is dropped.
PyObject* device_dict(const SplitDevice& d) {
  PyRef dict(PyDict_New());
  if (!dict ||
      !set_items(dict.get(), {{"name", text(d.name)},
                              {"endpoint", text(d.endpoint)},
                              {"description", text(d.description)},
                              {"memory_bytes", PyLong_FromUnsignedLongLong(d.memory_bytes)},
                              {"free_bytes", PyLong_FromUnsignedLongLong(d.free_bytes)}}))
    return nullptr;
  return dict.release();
}

// The endpoint and the per-crossing cost come from c.link, and the two throughput figures from the
// probe itself.
PyObject* link_dict(const LinkProbe& c) {
  PyRef dict(PyDict_New());
  if (!dict ||
      !set_items(dict.get(),
                 {{"endpoint", text(c.link.endpoint)},
                  {"seconds_per_crossing", PyFloat_FromDouble(c.link.seconds_per_crossing)},
                  {"remote_tokens_per_sec", PyFloat_FromDouble(c.remote_tokens_per_sec)},
                  {"local_tokens_per_sec", PyFloat_FromDouble(c.local_tokens_per_sec)}}))
    return nullptr;
  return dict.release();
}

// Calls make on each element in order, so the list keeps the vector's order; make must return a
// new reference or null with an error set, and a null ends the loop with the partial list
// released. An empty vector gives an empty list.
template <class T, class Make>
PyObject* list_of(const std::vector<T>& items, Make make) {
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const T& item : items) {
    PyRef obj(make(item));
    if (!obj || PyList_Append(list.get(), obj.get()) < 0) return nullptr;
  }
  return list.release();
}

// Raises ValueError with the error's full message and returns null, so callers can write return
// value_error(...).
PyObject* value_error(const Error& e) {
  const std::string message = e.full_message();
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

}  // namespace

PyObject* rpc_devices(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"rpc_devices", {"rpc"}, 1};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  std::optional<std::vector<std::string>> items;
  if (!convert_optional_str_or_list(bound[0], "rpc", items)) return nullptr;
  // When items holds no value, parse_rpc_endpoints gets an empty list.
  auto endpoints = parse_rpc_endpoints(items.value_or(std::vector<std::string>{}));
  if (!endpoints) return value_error(endpoints.error());
  return guarded([&]() -> PyObject* {
    auto devices = bc::rpc_devices(*endpoints);
    if (!devices) {
      // If an exception is already pending, such as a KeyboardInterrupt raised while waiting on a
      // server, that exception is returned in place of the error value.
      if (PyErr_Occurred()) return nullptr;
      return raise_error(devices.error());
    }
    return list_of(*devices, device_dict);
  });
}

PyObject* rpc_links(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"rpc_links", {"rpc", "model_path", "threads", "gen_tokens"}, 2, 2};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  std::optional<std::vector<std::string>> items;
  LinkProbeRequest request;
  if (!convert_optional_str_or_list(bound[0], "rpc", items) ||
      !convert_str(bound[1], "model_path", request.model_file) ||
      !convert_u32(bound[2], "threads", request.threads) ||
      !convert_u32(bound[3], "gen_tokens", request.gen_tokens))
    return nullptr;
  auto endpoints = parse_rpc_endpoints(items.value_or(std::vector<std::string>{}));
  if (!endpoints) return value_error(endpoints.error());
  // An endpoint given with a memory size describes a device by hand and has no server to time, so
  // any such entry rejects the whole call before anything runs.
  for (const RpcEndpointArg& e : *endpoints) {
    if (e.memory_bytes)
      return value_error(
          Error("a link is measured on a real server, not '" + e.endpoint + "=...'"));
    request.endpoints.push_back(e.endpoint);
  }
  // Both counts are checked before llama-bench is looked up, so a bad value is reported even on a
  // host without the tool.
  if (request.threads == 0 || request.gen_tokens == 0)
    return value_error(Error("threads and gen_tokens must be at least 1"));
  return guarded([&]() -> PyObject* {
    auto bench = find_executable("llama-bench");
    if (!bench) return raise_error(Error("llama-bench not found on PATH: it measures the links"));
    request.llama_bench = *bench;
    auto links = probe_links(request);
    if (!links) {
      if (PyErr_Occurred()) return nullptr;
      return raise_error(links.error());
    }
    return list_of(*links, link_dict);
  });
}

}  // namespace bc::py
