/*
 * Builds ModelFacts from a path. stat checks that the path exists and is a regular file, and gives
 * its size. The extension picks the format. An ONNX model then gets its external weight bytes. A
 * GGUF model gets its parsed header, its file type in upper case and its block count as the layer
 * count.
 */
#include "tuner/model_facts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/text.hpp"
#include "model/gguf_reader.hpp"
#include "model/model_description.hpp"
#include "model/onnx_weights.hpp"

namespace bc {
namespace {

// A count above UINT32_MAX becomes absent instead of being truncated.
std::optional<uint32_t> small(const std::optional<uint64_t>& v) {
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace

Expected<ModelFacts> read_model_facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail("model file not found: " + path + " (" + system_error_text(errno) + ")");
  if (!S_ISREG(st.st_mode)) return fail("model path is not a regular file: " + path);
  const std::string extension = model_file_extension(path);
  ModelFacts facts;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // If the absolute path cannot be formed, the path is kept as given.
  facts.path = ec ? path : absolute.lexically_normal().string();
  facts.file_bytes = static_cast<uint64_t>(st.st_size);
  if (extension == "onnx") {
    facts.format = ModelFormat::Onnx;
    // Large ONNX models keep their weights in files beside the graph; what
    // fits is a question of those bytes too. An unreadable graph is the
    // runner's to report.
    if (auto weights = read_onnx_weights(path)) facts.external_bytes = weights->external_bytes;
    return facts;
  }
  if (extension != "gguf")
    return fail("cannot tell the model's format from '" + path +
                "'; expected a .gguf or .onnx file");
  facts.format = ModelFormat::Gguf;
  auto meta = read_gguf(path);
  // For GGUF an unreadable header is an error. For ONNX, unreadable weights only leave
  // external_bytes at zero.
  if (!meta) return fail_with(meta.error(), "read " + path);
  if (auto type = file_quantization(*meta)) facts.file_type = upper_ascii(*type);
  facts.layer_count = small(meta->block_count);
  // The header is moved in last, after file_type and layer_count have been read from it.
  facts.header = std::move(*meta);
  return facts;
}

}  // namespace bc
