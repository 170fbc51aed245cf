/*
 * Makes the per-quantization model files the measured fallback runs on. ScratchDir creates a fresh
 * temporary directory and deletes it with its contents when destroyed. file_maker picks, for a
 * format, the check that the measuring tool exists and the function that makes a file.
 * prepare_quantized_files walks a grid of configurations and makes at most one file per
 * quantization of one runtime, in a scratch directory it creates only on first need. The made
 * files live as long as the returned QuantizedFiles holds that scratch.
 */
#include "optimizer/quantized_files.hpp"

#include <stdlib.h>

#include <system_error>

#include "core/text.hpp"
#include "runtime/onnx_adapter.hpp"
#include "runtime/onnx_quantize.hpp"
#include "runtime/requantize.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {

namespace fs = std::filesystem;

Expected<ScratchDir> ScratchDir::create(const std::string& prefix,
                                        const std::optional<fs::path>& parent) {
  std::error_code ec;
  // With a parent given, the temporary directory is never queried and `ec` stays clear.
  fs::path base = parent ? *parent : fs::temp_directory_path(ec);
  if (ec) return fail("find the temporary directory: " + ec.message());
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp fills the trailing XXXXXX of `pattern` in place, so afterwards `pattern` holds the
  // created directory's path.
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail("create a temporary directory in " + base.string() + ": " +
                system_error_text(errno));
  return ScratchDir(fs::path(pattern));
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) {
  // An emptied path makes the moved-from destructor remove nothing, so the directory is deleted
  // exactly once.
  other.path_.clear();
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Removal errors are dropped so that destruction never throws.
  fs::remove_all(path_, ignored);
}

FileMaker file_maker(ModelFormat format,
                     const std::optional<std::filesystem::path>& package_directory) {
  if (format == ModelFormat::Onnx)
    return FileMaker{
        RuntimeKind::OnnxRuntime,
        [package_directory] { return usable_onnx_runner(package_directory).has_value(); },
        [package_directory](const std::string& source, const std::string& destination,
                            QuantizationStrategy q) {
          return quantize_onnx_model(source, destination, q, package_directory);
        }};
  // Every format other than ONNX gets the GGUF maker.
  return FileMaker{RuntimeKind::LlamaCpp, [] { return find_executable("llama-cli").has_value(); },
                   [](const std::string& source, const std::string& destination,
                      QuantizationStrategy q) -> Expected<std::string> {
                     if (Status made = requantize_model(source, destination, q,
                                                        /*show_progress=*/false);
                         !made)
                       return std::unexpected(made.error());
                     return destination;
                   }};
}

QuantizedFiles prepare_quantized_files(const ModelProfile& model,
                                       const std::vector<RuntimeConfig>& grid, RuntimeKind runtime,
                                       const QuantizeFn& quantize) {
  QuantizedFiles files;
  const bool gguf = model.format == ModelFormat::Gguf;
  std::optional<std::string> quantize_hung;
  for (const RuntimeConfig& c : grid) {
    if (c.runtime != runtime) continue;
    const QuantizationStrategy q = c.quantization;
    // Each quantization is decided by its first grid entry; later entries with the same
    // quantization are skipped.
    if (files.paths.contains(q) || files.unmeasurable.contains(q)) continue;

    // llama-quantize is told nothing about the file it reads, so the type
    // check happens here; the ONNX runner looks at the weights itself.
    const std::string wanted = gguf ? upper_ascii(llama_quantize_type(q)) : std::string(name(q));
    if (gguf) {
      auto refusal = requantize_refusal(model.file_type, q);
      // When the model already is the wanted type, the refusal is ignored and the original file is
      // measured. For example, a file type of "q4_k_m" is upper-cased to "Q4_K_M" for the
      // comparison.
      if (refusal && model.file_type && upper_ascii(*model.file_type) == wanted) {
        files.paths[q] = model.model_path;
        continue;
      }
      if (refusal) {
        files.unmeasurable[q] = *refusal;
        continue;
      }
    }
    // Once a tool run has timed out, no later quantization calls the tool at all.
    if (quantize_hung) {
      files.unmeasurable[q] = "no " + wanted + " file was made: the quantizing tool timed out " +
                              "on an earlier file (" + *quantize_hung + ")";
      continue;
    }
    // A failed creation is recorded for this quantization only; the next one tries to create the
    // directory again.
    if (!files.scratch) {
      auto made = ScratchDir::create("brindlecove-quant-");
      if (!made) {
        files.unmeasurable[q] = made.error().full_message();
        continue;
      }
      files.scratch.emplace(std::move(*made));
    }
    // Each file is named by its type, so distinct types never share a destination.
    const std::string destination =
        (files.scratch->path() / ("model-" + wanted + (gguf ? ".gguf" : ".onnx"))).string();
    if (auto made = quantize(model.model_path, destination, q)) {
      // The returned path may be the source itself when it already is that type.
      files.paths[q] = *made;
    } else {
      files.unmeasurable[q] =
          "no " + wanted + " file could be made: " + made.error().full_message();
      // Started again it would most likely wait out its bound again.
      if (made.error().timed_out()) quantize_hung = made.error().full_message();
    }
  }
  return files;
}

}  // namespace bc
