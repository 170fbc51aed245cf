#pragma once
// A model file opened for reading with pread: never mapped, so a file that
// another process truncates while it is read gives an error instead of a
// SIGBUS, and never read past the size it had when it was opened, so a file
// that grows (or a device that never ends) cannot make a reader run on.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace bc {

class ModelFile {
 public:
  // Only regular files are accepted: pipes, devices and directories are
  // refused before a byte is read (a FIFO is opened without blocking).
  [[nodiscard]] static Expected<ModelFile> open(const std::string& path);
  ModelFile(ModelFile&& other) noexcept;
  ModelFile& operator=(ModelFile&&) = delete;
  ModelFile(const ModelFile&) = delete;
  ~ModelFile();

  // The size when the file was opened; nothing beyond it is ever read.
  uint64_t size() const { return size_; }

  // Reads min(n, size() - offset) bytes at `offset`. Fewer bytes than that
  // means the file shrank under us, which is an error, as is any I/O error.
  [[nodiscard]] Status read_at(uint64_t offset, void* dst, size_t n) const;

 private:
  ModelFile(int fd, uint64_t size) : fd_(fd), size_(size) {}

  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace bc
