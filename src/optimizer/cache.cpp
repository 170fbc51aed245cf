#include "optimizer/cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/json_forms.hpp"
#include "core/text.hpp"

namespace bc {

std::optional<std::string> sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

namespace {

// Seventeen significant digits: the same double always gives the same text,
// and the text reads back as that double.
std::string limit_text(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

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

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// The entry appears whole or not at all: a crash or a second process never
// leaves a half-written file under the final name.
Status write_file_atomically(const std::string& path, std::string_view bytes) {
  // open() applies the umask to 0666 itself; changing the process-wide umask
  // to learn it would race with files other threads create meanwhile.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(system_error_text(errno));
  Status written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) written = fail(system_error_text(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0)
    written = fail(system_error_text(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}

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

namespace {

std::optional<std::string> key_text(const HardwareProfile& hardware, const std::string& model_path,
                                    std::optional<double> max_latency_ms) {
  struct stat st {};
  if (::stat(model_path.c_str(), &st) != 0) return std::nullopt;
  uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
  std::string text = std::to_string(mtime) + "_" +
                     std::to_string(static_cast<uint64_t>(st.st_size)) + "_" +
                     to_json_compact(hardware);
  if (max_latency_ms) text += "_max_latency_ms=" + limit_text(*max_latency_ms);
  return text;
}

std::optional<std::string> digest_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return sha256_hex(*text);
}

}  // namespace

uint64_t available_mb_bucket(uint64_t available_mb) { return available_mb / 1024 * 1024; }

std::optional<std::string> cache_key_text(const HardwareProfile& hardware,
                                          const std::string& model_path,
                                          std::optional<double> max_latency_ms) {
  HardwareProfile keyed = hardware;
  keyed.ram.available_mb = available_mb_bucket(hardware.ram.available_mb);
  return key_text(keyed, model_path, max_latency_ms);
}

std::optional<std::string> cache_key(const HardwareProfile& hardware, const std::string& model_path,
                                     std::optional<double> max_latency_ms) {
  return digest_of(cache_key_text(hardware, model_path, max_latency_ms));
}

std::optional<std::string> exact_ram_cache_key(const HardwareProfile& hardware,
                                               const std::string& model_path,
                                               std::optional<double> max_latency_ms) {
  return digest_of(key_text(hardware, model_path, max_latency_ms));
}

std::optional<std::string> cache_file_path(const std::string& key) {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / ".quarlent" / "cache" / (key + ".json")).string();
}

std::string cached_result_json(const CachedResult& entry) {
  OrderedJson v = OrderedJson::object();
  v["result"] = to_json_value(entry.result);
  v["model_path"] = entry.model_path;
  v["created_at"] = entry.created_at;
  return write_json(v);
}

Expected<CachedResult> read_cached_result(std::string_view text) {
  auto v = parse_json_strict(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return fail("invalid type: expected CachedResult object");
  auto r = v->find("result");
  auto p = v->find("model_path");
  auto c = v->find("created_at");
  if (r == v->end()) return fail("missing field `result`");
  if (p == v->end()) return fail("missing field `model_path`");
  if (c == v->end()) return fail("missing field `created_at`");
  auto result = optimization_result_from_value(*r);
  if (!result) return std::unexpected(result.error());
  if (!p->is_string()) return fail("invalid type for `model_path`");
  if (!c->is_number_unsigned() && !(c->is_number_integer() && c->get<int64_t>() >= 0))
    return fail("invalid type for `created_at`");
  return CachedResult{*result, p->get<std::string>(), c->get<uint64_t>()};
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
    data = std::move(*bytes);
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

Expected<std::optional<std::string>> read_cache_file(const std::string& path) {
  return read_bounded_file(path, kMaxCacheFileBytes);
}

namespace {

// The entry stored under one key. `found` says whether there was a file.
struct KeyLookup {
  CacheLookup lookup;
  bool found = false;
};

KeyLookup look_up_key(const std::optional<std::string>& key, std::optional<double> max_latency_ms) {
  if (!key) return {};
  auto path = cache_file_path(*key);
  if (!path) return {};
  auto unusable = [&](const std::string& reason) {
    return KeyLookup{{std::nullopt, "cache file '" + *path + "': " + reason}, true};
  };
  auto text = read_cache_file(*path);
  if (!text) return unusable(text.error().full_message());
  if (!*text) return {};
  if (!is_valid_utf8(**text)) return unusable("not valid UTF-8");
  auto entry = read_cached_result(**text);
  if (!entry) return unusable(entry.error().full_message());
  // The key already keeps results of different limits apart; this holds the
  // promise even for an entry edited or written by another version.
  if (max_latency_ms && !(entry->result.metrics.latency_ms <= *max_latency_ms)) return {{}, true};
  return {{entry->result, std::nullopt}, true};
}

}  // namespace

CacheLookup look_up_cache(const HardwareProfile& hardware, const ModelProfile& model,
                          std::optional<double> max_latency_ms) {
  KeyLookup current =
      look_up_key(cache_key(hardware, model.model_path, max_latency_ms), max_latency_ms);
  if (current.found) return current.lookup;
  return look_up_key(exact_ram_cache_key(hardware, model.model_path, max_latency_ms),
                     max_latency_ms)
      .lookup;
}

std::optional<OptimizationResult> lookup_cached_result(const HardwareProfile& hardware,
                                                       const ModelProfile& model,
                                                       std::optional<double> max_latency_ms) {
  return look_up_cache(hardware, model, max_latency_ms).hit;
}

Status store_cached_result(const HardwareProfile& hardware, const ModelProfile& model,
                           const OptimizationResult& result, std::optional<double> max_latency_ms) {
  auto key = cache_key(hardware, model.model_path, max_latency_ms);
  if (!key) return fail("could not compute cache key");
  auto path = cache_file_path(*key);
  if (!path) return fail("could not resolve cache directory");
  const std::filesystem::path directory = std::filesystem::path(*path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec)
    return fail_with(Error(system_error_text(ec.value())),
                     "create cache directory '" + directory.string() + "'");
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  CachedResult entry{result, decode_utf8_lossy(model.model_path),
                     seconds > 0 ? static_cast<uint64_t>(seconds) : 0};
  if (auto s = write_file_atomically(*path, cached_result_json(entry)); !s)
    return fail_with(s.error(), "write cache file '" + *path + "'");
  return {};
}

}  // namespace bc
