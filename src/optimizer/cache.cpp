/*
 * Caches one optimization result per model file and hardware in a JSON file named by the SHA-256
 * of a key text. The key text joins the model file's modification time and size, the hardware
 * profile as compact JSON, and the latency limit when one is given. cache_key first rounds
 * available RAM down to a multiple of 1024 MB; exact_ram_cache_key keeps it as given.
 * store_cached_result writes under the rounded key only, and look_up_cache reads the exact key
 * only when no file exists under the rounded one. A file that exists but cannot be read or parsed
 * gives no hit and a reason.
 */
#include "optimizer/cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/json_forms.hpp"
#include "core/text.hpp"

namespace bc {

// Returns nullopt if the digest call fails; otherwise each byte becomes two lowercase hex digits,
// high nibble first.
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

std::optional<std::string> key_text(const HardwareProfile& hardware, const std::string& model_path,
                                    std::optional<double> max_latency_ms) {
  struct stat st {};
  // Without a stat of the model file there is no key, and neither lookup nor store can proceed.
  if (::stat(model_path.c_str(), &st) != 0) return std::nullopt;
  // A modification time before the epoch is keyed as 0.
  uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
  std::string text = std::to_string(mtime) + "_" +
                     std::to_string(static_cast<uint64_t>(st.st_size)) + "_" +
                     to_json_compact(hardware);
  // Appended only when a limit is set, so results with and without a limit never share a key.
  if (max_latency_ms) text += "_max_latency_ms=" + limit_text(*max_latency_ms);
  return text;
}

std::optional<std::string> digest_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return sha256_hex(*text);
}

}  // namespace

// Integer division floors to whole 1024 MB steps: 5000 gives 4096 and 1023 gives 0, so small
// drifts in free RAM keep the same key.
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

// Reads fall back to this key, but store_cached_result never writes under it.
std::optional<std::string> exact_ram_cache_key(const HardwareProfile& hardware,
                                               const std::string& model_path,
                                               std::optional<double> max_latency_ms) {
  return digest_of(key_text(hardware, model_path, max_latency_ms));
}

std::optional<std::string> cache_file_path(const std::string& key) {
  return user_data_path("cache", key + ".json");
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
  // Accepts an unsigned or a non-negative signed integer; negative and fractional values are
  // refused.
  if (!c->is_number_unsigned() && !(c->is_number_integer() && c->get<int64_t>() >= 0))
    return fail("invalid type for `created_at`");
  return CachedResult{*result, p->get<std::string>(), c->get<uint64_t>()};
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

// Returns found = false when no key, path or file exists, which lets look_up_cache try the other
// key; any file that exists sets found, with a reason when it cannot be used.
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
  // An existing but unusable file stops the fallback, and its reason is returned to the caller.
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
  // The directory is created before the write, and any failure is reported with the directory's
  // name.
  std::filesystem::create_directories(directory, ec);
  if (ec)
    return fail_with(Error(system_error_text(ec.value())),
                     "create cache directory '" + directory.string() + "'");
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // created_at is seconds since the epoch, clamped to 0 for a clock set before it.
  CachedResult entry{result, decode_utf8_lossy(model.model_path),
                     seconds > 0 ? static_cast<uint64_t>(seconds) : 0};
  if (auto s = write_file_atomically(*path, cached_result_json(entry)); !s)
    return fail_with(s.error(), "write cache file '" + *path + "'");
  return {};
}

}  // namespace bc
