// export_ollama and the two conversions: each hands its converted
// arguments to the C++ operation and returns its text as a str.

#include "bindings/arguments.hpp"
#include "bindings/classes.hpp"
#include "bindings/errors.hpp"
#include "bindings/functions.hpp"
#include "bindings/package_directory.hpp"
#include "core/line_sink.hpp"
#include "export/ollama_export.hpp"
#include "runtime/conversion.hpp"

namespace bc::py {
namespace {

// Success text is decoded with "replace", so bytes that are not UTF-8 become U+FFFD instead of
// raising; an error becomes RuntimeError through raise_error.
PyObject* text_result(const Expected<std::string>& text) {
  if (!text) return raise_error(text.error());
  return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace");
}

using Conversion = Expected<std::string> (*)(const std::string&, const std::string&,
                                             const std::optional<std::filesystem::path>&);

// Shared by both conversions; `function` only names the Signature, which is why that Signature is
// built per call rather than kept static.
PyObject* convert(PyObject* module, const char* function, Conversion conversion,
                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{function, {"input_path", "output_path"}, 2};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  std::string input, output;
  // Short-circuits, so output_path is not converted once input_path has failed.
  if (!convert_str(bound[0], "input_path", input) || !convert_str(bound[1], "output_path", output))
    return nullptr;
  // The conversion runs inside guarded, so C++ exceptions and Ctrl-C while a child runs become
  // Python exceptions.
  return guarded([&] { return text_result(conversion(input, output, package_directory(module))); });
}

}  // namespace

PyObject* export_ollama(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Signature sig{"export_ollama", {"result", "output_dir"}, 2};
  std::vector<PyObject*> bound;
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  // The view holds pointers into the bound result object, which the caller's argument array keeps
  // alive for the whole call.
  OptimizationResultView view;
  std::string output_dir;
  if (!view_optimization_result(bound[0], "result", view) ||
      !convert_str(bound[1], "output_dir", output_dir))
    return nullptr;
  return guarded([&]() -> PyObject* {
    const BundleSource source = bundle_source(*view.model_path, *view.output_path);
    // The warning is only printed; the export goes on with the chosen path.
    if (source.warning) stderr_sink().write_line("[brindlecove] Warning: " + *source.warning);
    auto manifest =
        export_ollama_bundle(*view.result, source.path, output_dir, package_directory(module));
    if (!manifest) return raise_error(manifest.error());
    return text_result(manifest_json_text(*manifest));
  });
}

PyObject* convert_gguf_to_onnx(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  // The bc:: qualification selects the C++ operation, not this binding of the same name in bc::py.
  return convert(module, "convert_gguf_to_onnx", &bc::convert_gguf_to_onnx, args, nargs, kwnames);
}

PyObject* convert_onnx_to_gguf(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return convert(module, "convert_onnx_to_gguf", &bc::convert_onnx_to_gguf, args, nargs, kwnames);
}

}  // namespace bc::py
