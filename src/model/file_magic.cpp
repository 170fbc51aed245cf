/*
 * Checks a file's start for GGUF's magic by reading at most its first four bytes.
 */
#include "model/file_magic.hpp"

#include <array>

#include "model/model_file.hpp"

namespace bc {

bool starts_with_gguf_magic(std::string_view first_bytes) {
  return first_bytes.starts_with("GGUF");
}

Expected<bool> file_has_gguf_magic(const std::string& path) {
  auto file = ModelFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::array<char, 4> magic{};
  // A file under four bytes reads only what it has, for example 2 bytes, and so many bytes cannot
  // hold the four-byte magic, so the answer is false.
  const size_t n = file->size() < magic.size() ? static_cast<size_t>(file->size()) : magic.size();
  if (auto s = file->read_at(0, magic.data(), n); !s) return std::unexpected(s.error());
  return starts_with_gguf_magic(std::string_view(magic.data(), n));
}

}  // namespace bc
