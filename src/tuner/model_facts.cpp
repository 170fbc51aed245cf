#include "tuner/model_facts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "model/gguf_reader.hpp"
#include "model/model_description.hpp"

namespace bc {
namespace {

std::optional<uint32_t> small(const std::optional<uint64_t>& v) {
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace

std::optional<std::string_view> llama_file_type_name(uint64_t code) {
  static constexpr std::pair<uint64_t, std::string_view> kNames[] = {
      {0, "F32"},     {1, "F16"},     {2, "Q4_0"},    {3, "Q4_1"},    {7, "Q8_0"},
      {8, "Q5_0"},    {9, "Q5_1"},    {10, "Q2_K"},   {11, "Q3_K_S"}, {12, "Q3_K_M"},
      {13, "Q3_K_L"}, {14, "Q4_K_S"}, {15, "Q4_K_M"}, {16, "Q5_K_S"}, {17, "Q5_K_M"},
      {18, "Q6_K"},   {21, "Q2_K_S"}, {32, "BF16"},
  };
  for (const auto& [c, name] : kNames)
    if (c == code) return name;
  return std::nullopt;
}

Expected<ModelFacts> read_model_facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail("model file not found: " + path + " (" + system_error_text(errno) + ")");
  if (!S_ISREG(st.st_mode)) return fail("model path is not a regular file: " + path);
  const std::string extension = model_file_extension(path);
  ModelFacts facts;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  facts.path = ec ? path : absolute.lexically_normal().string();
  facts.file_bytes = static_cast<uint64_t>(st.st_size);
  if (extension == "onnx") {
    facts.format = ModelFormat::Onnx;
    return facts;
  }
  if (extension != "gguf")
    return fail("cannot tell the model's format from '" + path +
                "'; expected a .gguf or .onnx file");
  facts.format = ModelFormat::Gguf;
  auto meta = read_gguf(path);
  if (!meta) return fail_with(meta.error(), "read " + path);
  if (meta->file_type)
    if (auto name = llama_file_type_name(*meta->file_type)) facts.file_type = std::string(*name);
  facts.layer_count = small(meta->block_count);
  facts.hidden_size = small(meta->embedding_length);
  facts.head_count = small(meta->head_count);
  facts.head_count_kv = small(meta->head_count_kv);
  return facts;
}

}  // namespace bc
