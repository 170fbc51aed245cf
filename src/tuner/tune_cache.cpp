/*
 * Turns a tune cache into compact JSON and back, and keeps one file per identity on disk. Writing
 * goes from entry_json into tune_cache_json. Reading goes from read_tune_cache through the strict
 * Members accessors into read_entry and read_rate, and the first bad value rejects the whole file.
 * load_tune_cache finds the file by hashing the identity and falls back to an empty cache on any
 * problem. store_tune_cache takes an exclusive lock, re-reads what other runs stored meanwhile,
 * combines it with merge_entries and writes the result.
 */
#include "tuner/tune_cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "core/json_forms.hpp"
#include "core/text.hpp"
#include "optimizer/cache.hpp"

namespace bc {
namespace {

constexpr char kFormatName[] = "brindlecove-tune-cache";
constexpr uint64_t kFormatVersion = 1;
// A few hundred bytes an entry; a file far beyond any run's entries is not ours.
constexpr size_t kMaxTuneCacheBytes = 64u << 20;

// read_rate refuses a count of 0, so only rates of at least one run can be read back.
OrderedJson rate_json(const RateStats& r) {
  OrderedJson v = OrderedJson::object();
  v["count"] = r.count;
  v["mean"] = r.mean;
  v["stddev"] = r.stddev;
  return v;
}

// One flat object per entry: the key's fields, then the measurement. An absent prompt rate or load
// time is written as null, and read_entry maps null back to an empty optional.
OrderedJson entry_json(const CacheEntry& e) {
  OrderedJson v = OrderedJson::object();
  v["quantization"] = e.key.candidate.quantization;
  v["threads"] = e.key.candidate.threads;
  v["gpu_layers"] = e.key.candidate.gpu_layers;
  v["kind"] = name(e.key.kind);
  v["context"] = e.key.context;
  v["prompt_tokens"] = e.key.prompt_tokens;
  v["gen_tokens"] = e.key.gen_tokens;
  const Measurement& m = e.measurement;
  v["prompt"] = m.prompt ? rate_json(*m.prompt) : OrderedJson(nullptr);
  v["generation"] = rate_json(m.generation);
  v["peak_rss_kb"] = m.peak_rss_kb;
  v["load_ms"] = m.load_ms ? OrderedJson(*m.load_ms) : OrderedJson(nullptr);
  v["load_count"] = m.load_count;
  v["wall_seconds"] = m.wall_seconds;
  v["measured_at"] = e.measured_at;
  return v;
}

// Strict member access: present, once (the parser refuses repeats), typed.
class Members {
 public:
  // Holds a reference, so a Members must not outlive the JSON it reads. `what` starts every error
  // message, e.g. "an entry: `threads` is not a whole number".
  Members(const OrderedJson& object, std::string what) : v_(object), what_(std::move(what)) {}

  Expected<const OrderedJson*> get(const char* key) const {
    auto it = v_.find(key);
    if (it == v_.end()) return fail(what_ + " has no `" + key + "`");
    return &*it;
  }
  Expected<std::string> text(const char* key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return fail(mistyped(key, "text"));
    return (*v)->get<std::string>();
  }
  Expected<uint64_t> u64(const char* key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    // is_number_unsigned rejects negative and fractional values, so -1 or 2.5 fail here rather
    // than wrapping.
    if (!(*v)->is_number_unsigned()) return fail(mistyped(key, "a whole number"));
    return (*v)->get<uint64_t>();
  }
  Expected<uint32_t> u32(const char* key) const {
    auto v = u64(key);
    if (!v) return std::unexpected(v.error());
    // 4294967296 fails here instead of being truncated to 0.
    if (*v > UINT32_MAX) return fail(mistyped(key, "a 32-bit whole number"));
    return static_cast<uint32_t>(*v);
  }
  Expected<int64_t> i64(const char* key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_number_integer()) return fail(mistyped(key, "a whole number"));
    // An unsigned value above INT64_MAX, such as 2^63, is refused before get<int64_t> could change
    // its sign.
    if ((*v)->is_number_unsigned() && (*v)->get<uint64_t>() > INT64_MAX)
      return fail(mistyped(key, "a 64-bit whole number"));
    return (*v)->get<int64_t>();
  }
  Expected<double> number(const char* key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_number()) return fail(mistyped(key, "a number"));
    const double d = (*v)->get<double>();
    // Infinity, NaN and negatives are refused, so every stored rate, deviation and time read back
    // is finite and at least 0.
    if (!std::isfinite(d) || d < 0) return fail(mistyped(key, "a number of at least 0"));
    return d;
  }

 private:
  std::string mistyped(const char* key, const char* kind) const {
    return what_ + ": `" + key + "` is not " + kind;
  }
  const OrderedJson& v_;
  std::string what_;
};

// Evaluates an Expected and returns its error from the enclosing function on failure; otherwise it
// binds the value to `var`. The helper is named var##_read, so each use within one function needs
// a distinct `var`.
#define BC_TRY(var, expr)                                      \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = *var##_read

Expected<RateStats> read_rate(const OrderedJson& v, const std::string& what) {
  if (!v.is_object()) return fail(what + " is not an object");
  Members m(v, what);
  BC_TRY(count, m.u32("count"));
  BC_TRY(mean, m.number("mean"));
  BC_TRY(stddev, m.number("stddev"));
  if (count == 0) return fail(what + " counts no runs");
  return RateStats{count, mean, stddev};
}

Expected<CacheEntry> read_entry(const OrderedJson& v) {
  if (!v.is_object()) return fail("an entry is not an object");
  Members m(v, "an entry");
  CacheEntry e;
  BC_TRY(quantization, m.text("quantization"));
  BC_TRY(threads, m.u32("threads"));
  BC_TRY(gpu_layers, m.u32("gpu_layers"));
  BC_TRY(kind, m.text("kind"));
  e.key.candidate = {quantization, threads, gpu_layers};
  // `kind` must match one of the two names that entry_json writes through name(); any other text
  // fails the entry instead of defaulting.
  if (kind == name(MeasureKind::Screening)) {
    e.key.kind = MeasureKind::Screening;
  } else if (kind == name(MeasureKind::FullLength)) {
    e.key.kind = MeasureKind::FullLength;
  } else {
    return fail("an entry's `kind` is '" + kind + "'");
  }
  BC_TRY(context, m.u32("context"));
  BC_TRY(prompt_tokens, m.u32("prompt_tokens"));
  BC_TRY(gen_tokens, m.u32("gen_tokens"));
  e.key.context = context;
  e.key.prompt_tokens = prompt_tokens;
  e.key.gen_tokens = gen_tokens;
  BC_TRY(prompt, m.get("prompt"));
  if (!prompt->is_null()) {
    BC_TRY(rate, read_rate(*prompt, "an entry's `prompt`"));
    e.measurement.prompt = rate;
  }
  BC_TRY(generation, m.get("generation"));
  BC_TRY(gen_rate, read_rate(*generation, "an entry's `generation`"));
  e.measurement.generation = gen_rate;
  BC_TRY(peak, m.u64("peak_rss_kb"));
  e.measurement.peak_rss_kb = peak;
  BC_TRY(load, m.get("load_ms"));
  if (!load->is_null()) {
    // Read again through number(), so a present load time is also checked to be finite and
    // non-negative.
    BC_TRY(load_ms, m.number("load_ms"));
    e.measurement.load_ms = load_ms;
  }
  BC_TRY(load_count, m.u32("load_count"));
  e.measurement.load_count = load_count;
  // A load time must be present exactly when at least one load was counted: a count of 0 with a
  // time, or a count of 3 with null, fails the entry.
  if ((load_count > 0) != e.measurement.load_ms.has_value())
    return fail("an entry's `load_ms` and `load_count` disagree");
  BC_TRY(wall, m.number("wall_seconds"));
  e.measurement.wall_seconds = wall;
  BC_TRY(at, m.u64("measured_at"));
  e.measured_at = at;
  return e;
}

}  // namespace

std::string tune_cache_json(const TuneCache& cache) {
  OrderedJson v = OrderedJson::object();
  v["format"] = kFormatName;
  v["version"] = kFormatVersion;
  OrderedJson id = OrderedJson::object();
  // decode_utf8_lossy keeps the output valid UTF-8, which read_tune_cache demands of the whole
  // file.
  id["model_path"] = decode_utf8_lossy(cache.identity.model_path);
  id["model_size"] = cache.identity.model_size;
  id["model_mtime_ns"] = cache.identity.model_mtime_ns;
  id["tool"] = cache.identity.tool;
  id["hardware"] = cache.identity.hardware;
  v["identity"] = std::move(id);
  OrderedJson entries = OrderedJson::array();
  for (const CacheEntry& e : cache.entries) entries.push_back(entry_json(e));
  v["entries"] = std::move(entries);
  return write_json(v);
}

Expected<TuneCache> read_tune_cache(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("the cache file is not UTF-8 text");
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("the cache file does not hold an object");
  Members top(*parsed, "the cache file");
  BC_TRY(format, top.text("format"));
  if (format != kFormatName) return fail("the cache file is of format '" + format + "'");
  BC_TRY(version, top.u64("version"));
  if (version != kFormatVersion)
    return fail("the cache file is of version " + std::to_string(version));

  TuneCache cache;
  BC_TRY(id, top.get("identity"));
  if (!id->is_object()) return fail("the cache file's `identity` is not an object");
  Members ids(*id, "the cache file's `identity`");
  BC_TRY(path, ids.text("model_path"));
  BC_TRY(size, ids.u64("model_size"));
  BC_TRY(mtime, ids.i64("model_mtime_ns"));
  BC_TRY(tool, ids.text("tool"));
  BC_TRY(hardware, ids.text("hardware"));
  cache.identity = {path, size, mtime, tool, hardware};

  BC_TRY(entries, top.get("entries"));
  if (!entries->is_array()) return fail("the cache file's `entries` is not a list");
  // put_entry replaces an earlier entry with the same key, so when the file lists a key twice, the
  // later entry is the one kept.
  for (const OrderedJson& e : *entries) {
    auto entry = read_entry(e);
    if (!entry) return std::unexpected(entry.error());
    put_entry(cache, std::move(*entry));
  }
  return cache;
}

const CacheEntry* find_entry(const TuneCache& cache, const CacheEntryKey& key) {
  for (const CacheEntry& e : cache.entries)
    if (e.key == key) return &e;
  return nullptr;
}

void put_entry(TuneCache& cache, CacheEntry entry) {
  for (CacheEntry& e : cache.entries)
    if (e.key == entry.key) {
      e = std::move(entry);
      return;
    }
  cache.entries.push_back(std::move(entry));
}

// The identity's fields are joined by line feeds and hashed, so any change in path, size,
// modification time, tool or hardware gives another file name. Without a digest there is no path.
std::optional<std::string> tune_cache_path(const TuneCacheIdentity& identity) {
  const std::string text = identity.model_path + "\n" + std::to_string(identity.model_size) + "\n" +
                           std::to_string(identity.model_mtime_ns) + "\n" + identity.tool + "\n" +
                           identity.hardware;
  auto digest = sha256_hex(text);
  if (!digest) return std::nullopt;
  return user_data_path("cache", "tune-" + *digest + ".json");
}

TuneCacheLoad load_tune_cache(const TuneCacheIdentity& identity) {
  // Every fallback returns this empty cache, which still carries the requested identity, so it can
  // be filled and stored.
  TuneCacheLoad empty{{identity, {}}, std::nullopt};
  auto path = tune_cache_path(identity);
  if (!path) return empty;
  auto unusable = [&](const std::string& reason) {
    empty.unusable = "tune cache file '" + *path + "': " + reason;
    return empty;
  };
  auto text = read_bounded_file(*path, kMaxTuneCacheBytes);
  if (!text) return unusable(text.error().full_message());
  // An absent file gives an empty cache with no warning.
  if (!*text) return empty;
  auto cache = read_tune_cache(**text);
  if (!cache) return unusable(cache.error().full_message());
  // The file name already derives from the identity, but the stored identity is still compared in
  // full. A mismatch gives an empty cache plus a reason.
  if (cache->identity != identity)
    return unusable("written for another model file, tool or machine");
  return {std::move(*cache), std::nullopt};
}

void merge_entries(TuneCache& into, const TuneCache& other) {
  for (const CacheEntry& theirs : other.entries) {
    const CacheEntry* ours = find_entry(into, theirs.key);
    // Example: ours counted 3 generation runs and theirs 5, so theirs wins. If both counted 3,
    // theirs wins only if it was measured strictly later; on an exact tie, ours stays.
    const bool better =
        ours == nullptr ||
        theirs.measurement.generation.count > ours->measurement.generation.count ||
        (theirs.measurement.generation.count == ours->measurement.generation.count &&
         theirs.measured_at > ours->measured_at);
    if (better) put_entry(into, theirs);
  }
}

Status store_tune_cache(const TuneCache& cache) {
  auto path = tune_cache_path(cache.identity);
  if (!path) return fail("could not resolve cache directory");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  if (ec) return fail(system_error_text(ec.value()));
  // Runs of the same model store one after the other, each adding to what
  // the others stored meanwhile. The lock file is never removed: a removed
  // one could be locked by one run while the next creates another.
  const std::string lock_path = *path + ".lock";
  // O_CLOEXEC keeps the descriptor, and so the lock, from being inherited by programs started
  // through exec.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (lock < 0) return fail("lock '" + lock_path + "': " + system_error_text(errno));
  int locked;
  // flock waits while another process holds the lock. A wait interrupted by a signal (EINTR) is
  // retried; any other error gives up.
  while ((locked = ::flock(lock, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    const int err = errno;
    ::close(lock);
    return fail("lock '" + lock_path + "': " + system_error_text(err));
  }
  // Our entries go in first, so a stored entry replaces one only if it has more runs or is newer.
  TuneCache merged = cache;
  // A file that is not ours for this identity is replaced, as at loading.
  if (auto text = read_bounded_file(*path, kMaxTuneCacheBytes); text && *text) {
    if (auto stored = read_tune_cache(**text); stored && stored->identity == cache.identity)
      merge_entries(merged, *stored);
  }
  // The write happens while the lock is held, so the next locker's re-read sees it; closing the
  // descriptor then releases the lock.
  Status written = write_file_atomically(*path, tune_cache_json(merged));
  ::close(lock);
  return written;
}

#undef BC_TRY

}  // namespace bc
