#include "core/small_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/text.hpp"

namespace bc {
namespace {

// Everything up to end of file, or nullopt when there is more than `limit`
// bytes (the file may have grown since it was measured) or a read fails.
std::optional<std::string> read_at_most(int fd, size_t limit) {
  std::string data(limit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return std::nullopt;
  data.resize(got);
  return data;
}

}  // namespace

std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(suggested > 0 ? static_cast<size_t>(suggested) : 512);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::optional<std::string> user_data_path(std::string_view folder, std::string_view file) {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / ".quarlent" / folder / file).string();
}

Expected<std::optional<std::string>> read_bounded_file(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // No file, or no directory for one: nothing was stored.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return fail(system_error_text(errno));
  }
  struct stat st {};
  Expected<std::optional<std::string>> data = std::nullopt;
  if (::fstat(fd, &st) != 0) {
    data = fail(system_error_text(errno));
  } else if (!S_ISREG(st.st_mode)) {
    data = fail("not a regular file");
  } else if (static_cast<uint64_t>(st.st_size) > limit) {
    data = fail("larger than " + std::to_string(limit) + " bytes");
  } else if (auto bytes = read_at_most(fd, limit)) {
    // Our writers replace a file by rename and never change one in place,
    // but another program may: a read that spans its rewrite can splice the
    // old text to the new, which may even parse. The text counts only when a
    // second read gives it again.
    std::optional<std::string> again;
    if (::lseek(fd, 0, SEEK_SET) == 0) again = read_at_most(fd, limit);
    if (again && *again == *bytes) {
      data = std::move(*bytes);
    } else {
      data = fail("changed while it was read");
    }
  } else {
    data = fail("could not be read whole (larger than " + std::to_string(limit) +
                " bytes, or a read failed)");
  }
  ::close(fd);
  return data;
}

std::optional<std::string> read_regular_file(const std::string& path, size_t limit) {
  auto bytes = read_bounded_file(path, limit);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

}  // namespace bc
