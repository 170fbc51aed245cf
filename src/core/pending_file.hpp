#pragma once
// A file appears whole or not at all. It is written under a unique
// temporary name in its destination's own folder (so that the final rename
// never crosses file systems) and renamed into place only when complete.
// Until then the destination, and whatever it held, is untouched; the
// temporary name goes with its holder, so a failed tool, an error on the way
// or a cancelled call leaves nothing behind. Two writers of one destination
// each have their own temporary name: the destination ends as one of their
// files, never a mix.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bc {

// What publishing does when the destination's name is taken.
enum class Publish {
  Replace,    // the new file takes its place
  NoClobber,  // the name is left alone and publishing fails
};

class PendingFile {
 public:
  // Reserves ".<name>.<unique>.partial" beside `destination`, created empty
  // (mode 0666 less the umask, as any new file). Fails when the folder is
  // missing or not writable, and when the destination is a directory. Every
  // error here is the system's text alone; the caller names the file.
  [[nodiscard]] static Expected<PendingFile> create(const std::filesystem::path& destination);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  // Removes the temporary file unless it was published.
  ~PendingFile();

  // Where the writer writes.
  const std::filesystem::path& path() const { return temp_; }
  const std::filesystem::path& destination() const { return destination_; }

  // Renames the temporary file to the destination. A failure (for
  // NoClobber a taken name: EEXIST's text) keeps the temporary file until
  // the holder goes.
  [[nodiscard]] Status publish(Publish mode = Publish::Replace);

 private:
  PendingFile(std::filesystem::path destination, std::filesystem::path temp)
      : destination_(std::move(destination)), temp_(std::move(temp)) {}
  std::filesystem::path destination_;
  std::filesystem::path temp_;  // empty once published or moved from
};

// Renames `from` to `to` only when `to` is free; both in one file system.
// A taken name fails with EEXIST's text.
[[nodiscard]] Status rename_no_clobber(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// `bytes` as the whole of the file at `path`, through a PendingFile.
// Hands `bytes` to `write_some`, a call like write(2), until it has taken
// them all, asking again after EINTR. A call that takes nothing and reports
// no error fails with ENOSPC rather than being asked forever.
using WriteSome = std::function<ssize_t(const char* data, size_t size)>;
[[nodiscard]] Status write_all(std::string_view bytes, const WriteSome& write_some);

[[nodiscard]] Status write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace bc
