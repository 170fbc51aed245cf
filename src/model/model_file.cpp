/*
 * Wraps a read-only descriptor of a regular file whose size is fixed when it is opened, and serves
 * reads at any offset through pread, so no file position is shared between reads. open is the only
 * way to make one. The move constructor hands the descriptor over and leaves -1 behind, so only
 * one destructor closes it.
 */
#include "model/model_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace bc {

Expected<ModelFile> ModelFile::open(const std::string& path) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer; the type check below then refuses
  // it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(system_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(system_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail(system_error_text(EISDIR));
    return fail("not a regular file");
  }
  return ModelFile(fd, static_cast<uint64_t>(st.st_size));
}

ModelFile::ModelFile(ModelFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ModelFile::~ModelFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status ModelFile::read_at(uint64_t offset, void* dst, size_t n) const {
  if (offset >= size_) return {};
  // An offset at or past the opened size reads nothing and succeeds; otherwise n is clipped to the
  // recorded size, so size 100, offset 90 and n 32 read 10 bytes.
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  auto* out = static_cast<uint8_t*>(dst);
  while (n > 0) {
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(system_error_text(errno));
    if (got == 0) {
      struct stat st {};
      std::string now = ::fstat(fd_, &st) == 0 ? std::to_string(st.st_size) : "fewer";
      return fail("the file shrank while it was read (from " + std::to_string(size_) + " to " +
                  now + " bytes)");
    }
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace bc
