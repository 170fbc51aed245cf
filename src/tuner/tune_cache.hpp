#pragma once
// Measurements kept on disk so that tuning the same model again measures
// nothing new, and a larger run adds only what is missing. One file per
// model file, tool build and machine; each entry is one configuration's
// completed runs of one kind. Only completed measurements are written, so
// an interrupted run leaves every earlier one usable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

// What the figures were measured on. Available memory is left out on
// purpose: it changes from one second to the next and does not change a
// configuration's speed.
struct TuneCacheIdentity {
  std::string model_path;  // absolute
  uint64_t model_size = 0;
  int64_t model_mtime_ns = 0;
  std::string tool;      // the measuring program and its version
  std::string hardware;  // processor, cores, GPU and total memory
  bool operator==(const TuneCacheIdentity&) const = default;
};

struct CacheEntryKey {
  TuneCandidate candidate;
  MeasureKind kind = MeasureKind::Screening;
  uint32_t context = 0;
  uint32_t prompt_tokens = 0;
  uint32_t gen_tokens = 0;
  bool operator==(const CacheEntryKey&) const = default;
};

struct CacheEntry {
  CacheEntryKey key;
  Measurement measurement;
  uint64_t measured_at = 0;  // seconds since the epoch
  bool operator==(const CacheEntry&) const = default;
};

struct TuneCache {
  TuneCacheIdentity identity;
  std::vector<CacheEntry> entries;
  bool operator==(const TuneCache&) const = default;
};

// The file's text: compact JSON, no trailing line feed.
std::string tune_cache_json(const TuneCache& cache);
// Strict: every member present with its type, the format's name and
// version exact, only white space after the value. Unknown members are
// passed over.
[[nodiscard]] Expected<TuneCache> read_tune_cache(std::string_view text);

const CacheEntry* find_entry(const TuneCache& cache, const CacheEntryKey& key);
// Replaces the entry with the same key, or adds it.
void put_entry(TuneCache& cache, CacheEntry entry);

// ~/.quarlent/cache/tune-<SHA-256 of the identity>.json; absent without a
// home directory.
std::optional<std::string> tune_cache_path(const TuneCacheIdentity& identity);
// The entries stored for `identity`. A missing file holds none; so does a
// file that is there but not one we could have written for this identity
// (unreadable, not a regular file, malformed, another identity's), and
// `unusable` then says which file and why, for a warning.
struct TuneCacheLoad {
  TuneCache cache;
  std::optional<std::string> unusable;  // "tune cache file '<path>': <reason>"
};
TuneCacheLoad load_tune_cache(const TuneCacheIdentity& identity);
// Adds `other`'s entries to `into`: for a key both hold, the entry of more
// runs, and of two equal ones the later, wins.
void merge_entries(TuneCache& into, const TuneCache& other);
// Writes `cache` merged with the entries stored meanwhile for the same
// identity (merge_entries), under an exclusive lock on "<file>.lock", so
// that concurrent runs never lose each other's measurements.
[[nodiscard]] Status store_tune_cache(const TuneCache& cache);

}  // namespace bc
