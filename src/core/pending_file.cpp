/*
 * Writes a file so that it appears whole or not at all. `create` reserves an empty, uniquely named
 * temporary file beside the destination and closes it. The writer then reopens it by `path()`, and
 * `publish` renames it over the destination. Until publishing succeeds, the holder's destructor
 * unlinks the temporary file. `write_file_atomically` runs that sequence: create, open with
 * truncation, `write_all`, close, publish.
 */
#include "core/pending_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

namespace bc {
namespace fs = std::filesystem;

namespace {

// Long enough to tell whose file it is, short enough that the temporary name
// stays within NAME_MAX however long the destination's name is.
constexpr size_t kNamePrefixBytes = 160;

std::unexpected<Error> system_failure(int errnum) { return fail(system_error_text(errnum)); }

// The process id, a counter shared by all threads and 24 random bits per thread keep names apart
// across processes, threads and calls.
std::string unique_part() {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char tail[32];
  std::snprintf(tail, sizeof tail, "%06x", static_cast<unsigned>(random() & 0xFFFFFF));
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + tail;
}

Status write_all(int fd, std::string_view bytes) {
  return bc::write_all(bytes,
                       [fd](const char* data, size_t size) { return ::write(fd, data, size); });
}

}  // namespace

Expected<PendingFile> PendingFile::create(const fs::path& destination) {
  struct stat st {};
  // A directory destination is refused before any temporary file is made.
  if (::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return system_failure(EISDIR);
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  const std::string name = destination.filename().string().substr(0, kNamePrefixBytes);
  // Starting at EEXIST enters the loop. Only a name collision retries, at most 100 times; any
  // other error ends it at once.
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    fs::path temp = folder / ("." + name + "." + unique_part() + ".partial");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      ::close(fd);
      return PendingFile(destination, std::move(temp));
    }
    err = errno;
  }
  return system_failure(err);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : destination_(std::move(other.destination_)), temp_(std::move(other.temp_)) {
  // Emptied so the moved-from destructor does not unlink the file now held by the new object.
  other.temp_.clear();
}

PendingFile::~PendingFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status PendingFile::publish(Publish mode) {
  if (temp_.empty()) return system_failure(ENOENT);
  if (mode == Publish::NoClobber) {
    if (Status moved = rename_no_clobber(temp_, destination_); !moved) return moved;
  } else if (::rename(temp_.c_str(), destination_.c_str()) != 0) {
    return system_failure(errno);
  }
  // Cleared only on success, so a failed rename leaves the destructor to remove the temporary
  // file.
  temp_.clear();
  return {};
}

Status rename_no_clobber(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // File systems without RENAME_NOREPLACE still refuse a link over a name.
  if (err == EINVAL || err == ENOSYS) {
    // `link` fails with EEXIST when `to` exists. On success both names briefly refer to one file,
    // until `from` is unlinked.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    err = errno;
  }
  return system_failure(err);
}

Status write_file_atomically(const std::string& path, std::string_view bytes) {
  auto pending = PendingFile::create(path);
  if (!pending) return std::unexpected(pending.error());
  int fd = ::open(pending->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return system_failure(errno);
  Status written = write_all(fd, bytes);
  // A close error is reported only when the write succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && written) written = system_failure(errno);
  if (!written) return written;
  return pending->publish();
}

Status write_all(std::string_view bytes, const WriteSome& write_some) {
  while (!bytes.empty()) {
    ssize_t n = write_some(bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    // Nothing taken and no error: asking again would spin forever.
    if (n == 0) return fail(system_error_text(ENOSPC));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace bc
