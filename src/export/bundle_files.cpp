/*
 * Carries out the file steps of a bundle export and reports each failure with the system's own
 * error text. create_directory_tree climbs by recursion to the first ancestor that exists and then
 * makes each level on the way back down. replace_with_copy copies under a per-process temporary
 * name and renames it over the destination. write_whole_file opens the path itself and hands each
 * chunk to write_all, which loops until every byte is taken.
 */
#include "export/bundle_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace bc {
namespace {

// Turns a std::error_code into the same message text the other steps give, through its numeric
// value.
std::unexpected<Error> fail_code(const std::error_code& ec) {
  return fail(system_error_text(ec.value()));
}

}  // namespace

Status create_directory_tree(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // Made by hand rather than with create_directories, whose error for a
  // file in the way is its own (ENOTDIR) instead of what mkdir reports.
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  // errno is kept at once, because the recursive call and the later calls below may overwrite it.
  int err = errno;
  // ENOENT means an ancestor is missing. For a/b/c where only a exists, a/b is made first and then
  // a/b/c is tried once more.
  if (err == ENOENT) {
    const auto parent = dir.parent_path();
    // A root is its own parent and a single relative name has an empty parent, so the recursion
    // stops at either.
    if (!parent.empty() && parent != dir) {
      if (auto s = create_directory_tree(parent); !s) return s;
      if (::mkdir(dir.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  std::error_code ec;
  // A directory that is already there, or that was made meanwhile, counts as success; a file in
  // the way reports mkdir's own error.
  if (std::filesystem::is_directory(dir, ec)) return {};
  return fail(system_error_text(err));
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Equal paths count as the same file even when neither exists; a failed equivalent() gives
  // false.
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

Status replace_with_copy(const std::filesystem::path& source,
                         const std::filesystem::path& destination) {
  std::error_code ec;
  auto source_status = std::filesystem::status(source, ec);
  if (ec) return fail_code(ec);
  if (!std::filesystem::is_regular_file(source_status))
    return fail(system_error_text(std::filesystem::is_directory(source_status) ? EISDIR : EINVAL));

  // The temporary sits beside the destination, for example "model.gguf.partial-1234", and the pid
  // keeps two processes apart.
  std::filesystem::path temp = destination;
  temp += ".partial-" + std::to_string(::getpid());
  // copy_file with default options refuses to overwrite, so a leftover from an earlier run is
  // removed first; a failure here is ignored.
  std::filesystem::remove(temp, ec);
  Status status = [&]() -> Status {
    if (!std::filesystem::copy_file(source, temp, ec) || ec) return fail_code(ec);
    // The bits are set before the rename, so the destination appears with them already in place.
    std::filesystem::permissions(temp, source_status.permissions(),
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return fail_code(ec);
    std::filesystem::rename(temp, destination, ec);
    if (ec) return fail_code(ec);
    return {};
  }();
  // On any failure the temporary is removed, and the destination is changed only by a successful
  // rename.
  if (!status) std::filesystem::remove(temp, ec);
  return status;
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
    // A short write moves past the bytes taken and asks again for the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC shortens an existing file, O_CLOEXEC keeps the descriptor out of child processes, and
  // the mode is 0666 less the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_error_text(errno));
  Status written =
      write_all(bytes, [fd](const char* data, size_t size) { return ::write(fd, data, size); });
  // A close error is reported only when the writes succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && written) written = fail(system_error_text(errno));
  return written;
}

}  // namespace bc
