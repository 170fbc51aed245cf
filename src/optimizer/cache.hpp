#pragma once
// On-disk cache of optimization results, one JSON file per model file and
// hardware profile, under ~/.quarlent/cache.

#include <cstddef>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/pending_file.hpp"
#include "core/records.hpp"
#include "core/small_files.hpp"

namespace bc {

struct CachedResult {
  OptimizationResult result;
  std::string model_path;
  uint64_t created_at = 0;
};

// Shared with the other caches of the package.
std::optional<std::string> sha256_hex(std::string_view text);

// Every entry we write is far smaller (a result and a path of at most
// PATH_MAX bytes, each escaped to six at worst); anything larger is not ours.
inline constexpr size_t kMaxCacheFileBytes = 32 * 1024;

// The text that is hashed: mtime + "_" + size + "_" + compact hardware JSON,
// then "_max_latency_ms=" + the limit (printf "%.17g") when there is one. A result planned
// under a limit answers only calls with that limit; calls without one keep
// the key (and the files) they always had. The JSON holds the available
// RAM rounded down to whole GiB (as MB: 7,999 MB is 7,168): it moves by
// megabytes between any two calls, and held to the megabyte the key was
// almost never found again.
std::optional<std::string> cache_key_text(const HardwareProfile& hardware,
                                          const std::string& model_path,
                                          std::optional<double> max_latency_ms = std::nullopt);
std::optional<std::string> cache_key(const HardwareProfile& hardware, const std::string& model_path,
                                     std::optional<double> max_latency_ms = std::nullopt);
// The key earlier versions stored entries under, with the available RAM to
// the megabyte: still read after the key above finds nothing, never written.
std::optional<std::string> exact_ram_cache_key(const HardwareProfile& hardware,
                                               const std::string& model_path,
                                               std::optional<double> max_latency_ms = std::nullopt);
// The available RAM as the key holds it.
uint64_t available_mb_bucket(uint64_t available_mb);
std::optional<std::string> cache_file_path(const std::string& key);

std::string cached_result_json(const CachedResult& entry);
// Strict reading; only JSON whitespace may follow the value.
Expected<CachedResult> read_cached_result(std::string_view text);

// read_bounded_file with the cache's limit, kMaxCacheFileBytes.
Expected<std::optional<std::string>> read_cache_file(const std::string& path);

// What a lookup found (under the key, else under the exact-RAM key). A miss
// is silent when there is no entry, or the entry
// breaks the latency limit; a file under the key that is not an entry we
// could have written (damaged, cut short, foreign, not a regular file) is a
// miss too, and `unusable` says which file and why, for a warning.
struct CacheLookup {
  std::optional<OptimizationResult> hit;
  std::optional<std::string> unusable;  // "cache file '<path>': <reason>"
};
CacheLookup look_up_cache(const HardwareProfile& hardware, const ModelProfile& model,
                          std::optional<double> max_latency_ms = std::nullopt);

// The hit alone. A stored result whose latency breaks `max_latency_ms` is a
// miss.
std::optional<OptimizationResult> lookup_cached_result(
    const HardwareProfile& hardware, const ModelProfile& model,
    std::optional<double> max_latency_ms = std::nullopt);
[[nodiscard]] Status store_cached_result(const HardwareProfile& hardware, const ModelProfile& model,
                                         const OptimizationResult& result,
                                         std::optional<double> max_latency_ms = std::nullopt);

}  // namespace bc
