#include "optimizer/quantized_files.hpp"

#include <stdlib.h>

#include <system_error>

#include "core/text.hpp"
#include "runtime/requantize.hpp"

namespace bc {

namespace fs = std::filesystem;

Expected<ScratchDir> ScratchDir::create(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail("find the temporary directory: " + ec.message());
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail("create a temporary directory in " + base.string() + ": " +
                system_error_text(errno));
  return ScratchDir(fs::path(pattern));
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

QuantizeFn llama_quantize_quietly() {
  return [](const std::string& source, const std::string& destination, QuantizationStrategy q) {
    return requantize_model(source, destination, q, /*show_progress=*/false);
  };
}

QuantizedFiles prepare_quantized_files(const ModelProfile& model,
                                       const std::vector<RuntimeConfig>& grid,
                                       const QuantizeFn& quantize) {
  QuantizedFiles files;
  for (const RuntimeConfig& c : grid) {
    if (c.runtime != RuntimeKind::LlamaCpp) continue;
    const QuantizationStrategy q = c.quantization;
    if (files.paths.contains(q) || files.unmeasurable.contains(q)) continue;

    auto refusal = requantize_refusal(model.file_type, q);
    const std::string wanted = upper_ascii(llama_quantize_type(q));
    if (refusal && model.file_type && upper_ascii(*model.file_type) == wanted) {
      files.paths[q] = model.model_path;
      continue;
    }
    if (refusal) {
      files.unmeasurable[q] = *refusal;
      continue;
    }
    if (!files.scratch) {
      auto made = ScratchDir::create("brindlecove-quant-");
      if (!made) {
        files.unmeasurable[q] = made.error().full_message();
        continue;
      }
      files.scratch.emplace(std::move(*made));
    }
    const std::string destination = (files.scratch->path() / ("model-" + wanted + ".gguf")).string();
    if (Status made = quantize(model.model_path, destination, q); made) {
      files.paths[q] = destination;
    } else {
      files.unmeasurable[q] = "no " + wanted + " file could be made: " + made.error().full_message();
    }
  }
  return files;
}

}  // namespace bc
