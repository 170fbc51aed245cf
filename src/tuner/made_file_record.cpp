/*
 * Records which source model a made file came from, keyed by the made file's absolute path.
 * record_made_file stats both files and writes their identities (path, device, inode, size,
 * nanosecond mtime) and the type as JSON. It writes this atomically to a cache file named by the
 * SHA-256 of the path. proven_made_file rebuilds both identities and accepts the file only when
 * the stored record equals them and the type exactly. So a change to either file's inode, size or
 * mtime voids the record. A GGUF file must also declare that type in its header.
 */
#include "tuner/made_file_record.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "core/json_forms.hpp"
#include "core/pending_file.hpp"
#include "core/text.hpp"
#include "optimizer/cache.hpp"
#include "tuner/model_facts.hpp"

namespace bc {
namespace {

// A record of another format name or version is rejected by read_made_file_record, not converted.
constexpr char kFormatName[] = "brindlecove-made-file";
constexpr uint64_t kFormatVersion = 1;
// Two paths of at most PATH_MAX bytes, each escaped to six at worst.
constexpr size_t kMaxRecordBytes = 64 * 1024;

OrderedJson identity_json(const FileIdentity& f) {
  OrderedJson v = OrderedJson::object();
  v["path"] = f.path;
  v["device"] = f.device;
  v["inode"] = f.inode;
  v["size"] = f.size;
  v["mtime_ns"] = f.mtime_ns;
  return v;
}

Expected<const OrderedJson*> member(const OrderedJson& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return fail(std::string("no `") + key + "`");
  return &*it;
}

Expected<uint64_t> whole(const OrderedJson& v, const char* key) {
  auto m = member(v, key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_number_unsigned()) return fail(std::string("`") + key + "` is not a whole number");
  return (*m)->get<uint64_t>();
}

Expected<std::string> text(const OrderedJson& v, const char* key) {
  auto m = member(v, key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_string()) return fail(std::string("`") + key + "` is not text");
  return (*m)->get<std::string>();
}

// All four members are read before any check, but the first failure in path, device, inode, size
// order is the one reported.
Expected<FileIdentity> read_identity(const OrderedJson& v, const char* key) {
  auto m = member(v, key);
  if (!m) return std::unexpected(m.error());
  const OrderedJson& o = **m;
  if (!o.is_object()) return fail(std::string("`") + key + "` is not an object");
  auto path = text(o, "path");
  auto device = whole(o, "device");
  auto inode = whole(o, "inode");
  auto size = whole(o, "size");
  if (!path) return std::unexpected(path.error());
  if (!device) return std::unexpected(device.error());
  if (!inode) return std::unexpected(inode.error());
  if (!size) return std::unexpected(size.error());
  auto mtime = member(o, "mtime_ns");
  if (!mtime) return std::unexpected(mtime.error());
  // Negative integers pass, since file_identity builds mtime_ns as int64_t. Unsigned values above
  // INT64_MAX are refused before get<int64_t>.
  if (!(*mtime)->is_number_integer() ||
      ((*mtime)->is_number_unsigned() && (*mtime)->get<uint64_t>() > INT64_MAX))
    return fail("`mtime_ns` is not a 64-bit whole number");
  return FileIdentity{*path, *device, *inode, *size, (*mtime)->get<int64_t>()};
}

// Falls back to the path as given when no absolute form can be made. lexically_normal removes "."
// and ".." without touching the disk, so symlinks stay as written.
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  // Only a regular file has an identity; a directory or a missing path gives nullopt.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // mtime_ns joins seconds and nanoseconds: 12 s and 5 ns give 12000000005.
  return FileIdentity{absolute_path(path), static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                      int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string made_file_record_json(const MadeFileRecord& record) {
  OrderedJson v = OrderedJson::object();
  v["format"] = kFormatName;
  v["version"] = kFormatVersion;
  v["file"] = identity_json(record.file);
  v["source"] = identity_json(record.source);
  v["type"] = record.type;
  return write_json(v);
}

Expected<MadeFileRecord> read_made_file_record(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return fail("the record is not UTF-8 text");
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("the record is not an object");
  auto format = text(*parsed, "format");
  if (!format) return std::unexpected(format.error());
  if (*format != kFormatName) return fail("the record is of format '" + *format + "'");
  auto version = whole(*parsed, "version");
  if (!version) return std::unexpected(version.error());
  if (*version != kFormatVersion)
    return fail("the record is of version " + std::to_string(*version));
  auto file = read_identity(*parsed, "file");
  if (!file) return std::unexpected(file.error());
  auto source = read_identity(*parsed, "source");
  if (!source) return std::unexpected(source.error());
  auto type = text(*parsed, "type");
  if (!type) return std::unexpected(type.error());
  return MadeFileRecord{*file, *source, *type};
}

// Hashing the path gives each made file one fixed record name in the cache folder, whatever
// characters the path holds.
std::optional<std::string> made_file_record_path(const std::string& absolute_file_path) {
  auto digest = sha256_hex(absolute_file_path);
  if (!digest) return std::nullopt;
  return user_data_path("cache", "made-" + *digest + ".json");
}

Status record_made_file(const std::string& file, const std::string& source,
                        const std::string& type) {
  auto made = file_identity(file);
  auto from = file_identity(source);
  // Both files are looked at when this is called, so the record holds their state at that moment.
  if (!made || !from) return fail("'" + file + "' or its model can no longer be looked at");
  auto path = made_file_record_path(made->path);
  if (!path) return fail("could not resolve cache directory");
  std::error_code ec;
  // The cache folder may not exist yet; a failure to create it is reported with the system's error
  // text.
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  if (ec) return fail(system_error_text(ec.value()));
  return write_file_atomically(*path, made_file_record_json({*made, *from, type}));
}

bool proven_made_file(const std::string& file, const ModelFacts& model, const std::string& type) {
  auto made = file_identity(file);
  auto from = file_identity(model.path);
  if (!made || !from) return false;
  auto path = made_file_record_path(made->path);
  if (!path) return false;
  // Any failure to read the record gives false.
  auto bytes = read_regular_file(*path, kMaxRecordBytes);
  if (!bytes) return false;
  auto record = read_made_file_record(*bytes);
  // The comparison covers both identities and the type, so a rewritten model, a touched file or a
  // different type all give false.
  if (!record || *record != MadeFileRecord{*made, *from, type}) return false;
  // The record vouches for the bytes; the header is asked all the same, so
  // that a record gone wrong never puts another type under this name.
  if (model.format != ModelFormat::Gguf) return true;
  auto facts = read_model_facts(file);
  // The header's file type must equal the recorded type in upper case; a header that cannot be
  // read gives false.
  return facts && facts->file_type == upper_ascii(type);
}

}  // namespace bc
