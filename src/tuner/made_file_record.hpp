#pragma once
// The proof that a quantized file kept by an earlier tune run is ours: when
// a run keeps a file it writes a record naming the file and the model it was
// made from, each as it was then (device, inode, size, modification time),
// and the type. A later run reuses a file only when a record matches both
// files as they are now and, for GGUF, the file's own header says that type.
// A file of the same name that a user put there is never taken for ours.
// The records live beside the caches (~/.quarlent/cache/made-*.json), one
// per kept file, so the user's folders hold nothing but the files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "tuner/memory_check.hpp"

namespace bc {

struct FileIdentity {
  std::string path;  // absolute
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct MadeFileRecord {
  FileIdentity file;
  FileIdentity source;
  std::string type;  // the tuner's quantization name ("Q4_0", "Int8")
  bool operator==(const MadeFileRecord&) const = default;
};

// The file as it is now (links followed); absent when it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::string& path);

// Compact JSON, no trailing line feed.
std::string made_file_record_json(const MadeFileRecord& record);
// Strict: every member present with its type, the format's name and version
// exact.
[[nodiscard]] Expected<MadeFileRecord> read_made_file_record(std::string_view text);

// ~/.quarlent/cache/made-<SHA-256 of the file's absolute path>.json; absent
// without a home directory.
std::optional<std::string> made_file_record_path(const std::string& absolute_file_path);

// Records `file` as made of `type` from `source` (both as they are now).
[[nodiscard]] Status record_made_file(const std::string& file, const std::string& source,
                                      const std::string& type);

// Whether `file` is one we made of `type` from the model, unchanged since.
bool proven_made_file(const std::string& file, const ModelFacts& model, const std::string& type);

}  // namespace bc
