// The tune cache: its file format, strict reading, and which file serves
// which model, tool and machine.

#include "tuner/tune_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/json_forms.hpp"
#include "fixtures.hpp"

namespace bc {
namespace {

using ::testing::HasSubstr;
using tunetest::ScopedEnv;
using tunetest::ScratchDirectory;

// One fixed identity for every test; the file's path comes from these fields, so every
// `load_tune_cache(identity())` below reads what the stores before it wrote.
TuneCacheIdentity identity() {
  return {"/models/tiny.gguf", 5785696, 1700000000123456789, "llama-bench 0.9.0 (commit eaced9a)",
          "Xeon|AVX512|2|2|24105"};
}

// Builds an entry whose key is the candidate (q, threads, 0), the kind and the counts 512, 128 and
// 64, the last being `gen_tokens`; `rate` becomes the generation mean, as the check of 2000 below
// shows.
CacheEntry entry(const std::string& q, uint32_t threads, MeasureKind kind, double rate) {
  CacheEntry e;
  e.key = {{q, threads, 0}, kind, 512, 128, 64};
  e.measurement = tunetest::figures(rate, 1.5, 3, 20480);
  e.measurement.load_ms = 12.5;
  e.measurement.load_count = 1;
  e.measured_at = 1700000000;
  return e;
}

// Two entries that differ in every key field; the second drops prompt figures and load time and
// counts no loads, so a round trip must also carry absent values.
TuneCache sample() {
  TuneCache c{identity(), {}};
  put_entry(c, entry("Q4_0", 1, MeasureKind::FullLength, 1234.5));
  CacheEntry screening = entry("Q8_0", 2, MeasureKind::Screening, 987.25);
  screening.measurement.prompt.reset();
  screening.measurement.load_ms.reset();
  // Zero loads goes with no `load_ms`; a zero count beside a load time is refused as "disagree"
  // below.
  screening.measurement.load_count = 0;
  put_entry(c, screening);
  return c;
}

TEST(TuneCacheFormat, RoundTripsEveryField) {
  const TuneCache c = sample();
  const std::string text = tune_cache_json(c);
  // Format name and version come first, so a reader can reject a foreign file before reading the
  // rest.
  EXPECT_TRUE(text.starts_with(R"({"format":"brindlecove-tune-cache","version":1,)")) << text;
  EXPECT_NE(text.back(), '\n');
  auto back = read_tune_cache(text);
  ASSERT_TRUE(back) << back.error().full_message();
  // Equality of the whole cache covers every field, the absent optionals included.
  EXPECT_EQ(*back, c);
  // White space after the value is allowed; anything else is not.
  EXPECT_TRUE(read_tune_cache(text + " \n"));
  EXPECT_FALSE(read_tune_cache(text + "x"));
}

TEST(TuneCacheFormat, PutReplacesTheEntryOfTheSameKey) {
  TuneCache c = sample();
  // Same quantization, threads, kind and counts as the first sample entry, so it replaces that
  // entry and the count stays two.
  put_entry(c, entry("Q4_0", 1, MeasureKind::FullLength, 2000));
  ASSERT_EQ(c.entries.size(), 2u);
  // Lookup goes by key alone; the rate of 0 given here plays no part.
  const CacheEntry* found = find_entry(c, entry("Q4_0", 1, MeasureKind::FullLength, 0).key);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->measurement.generation.mean, 2000);
  // The kind and the token counts are part of the key.
  EXPECT_EQ(find_entry(c, entry("Q4_0", 1, MeasureKind::Screening, 0).key), nullptr);
  CacheEntryKey other = entry("Q4_0", 1, MeasureKind::FullLength, 0).key;
  other.gen_tokens = 32;
  EXPECT_EQ(find_entry(c, other), nullptr);
}

TEST(TuneCacheFormat, MalformedFilesAreRefusedWithTheReason) {
  // Parses the valid sample, applies one change and dumps it again, so each case below breaks
  // exactly one rule.
  auto edited = [](auto change) {
    OrderedJson v = OrderedJson::parse(tune_cache_json(sample()));
    change(v);
    return v.dump();
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", "parse error"},
      {"[]", "does not hold an object"},
      {"\xff", "not UTF-8"},
      {edited([](OrderedJson& v) { v["format"] = "other"; }), "of format 'other'"},
      {edited([](OrderedJson& v) { v["version"] = 2; }), "of version 2"},
      {edited([](OrderedJson& v) { v.erase("identity"); }), "has no `identity`"},
      {edited([](OrderedJson& v) { v["identity"]["model_size"] = -1; }),
       "`model_size` is not a whole number"},
      {edited([](OrderedJson& v) { v["entries"] = OrderedJson::object(); }), "is not a list"},
      {edited([](OrderedJson& v) { v["entries"][0].erase("threads"); }), "has no `threads`"},
      {edited([](OrderedJson& v) { v["entries"][0]["threads"] = 1.5; }),
       "`threads` is not a whole number"},
      {edited([](OrderedJson& v) { v["entries"][0]["threads"] = 1ull << 40; }),
       "`threads` is not a 32-bit whole number"},
      {edited([](OrderedJson& v) { v["entries"][0]["kind"] = "quick"; }), "`kind` is 'quick'"},
      {edited([](OrderedJson& v) { v["entries"][0]["generation"]["count"] = 0; }),
       "counts no runs"},
      {edited([](OrderedJson& v) { v["entries"][0]["generation"]["mean"] = -2; }),
       "`mean` is not a number of at least 0"},
      {edited([](OrderedJson& v) { v["entries"][0]["load_count"] = 0; }), "disagree"},
  };
  // Every case must be refused, and the message must name the reason, not just fail.
  for (const auto& [text, message] : cases) {
    auto c = read_tune_cache(text);
    ASSERT_FALSE(c) << text;
    EXPECT_THAT(c.error().full_message(), HasSubstr(message)) << text;
  }
}

TEST(TuneCacheFiles, StoredEntriesComeBackForTheSameIdentityOnly) {
  ScratchDirectory home;
  // HOME points at scratch space, so the cache path and its lock land in a directory the test
  // owns.
  ScopedEnv env("HOME", home.path().string());
  const TuneCache c = sample();
  ASSERT_TRUE(store_tune_cache(c));
  auto path = tune_cache_path(c.identity);
  ASSERT_TRUE(path);
  // Files live under HOME/.quarlent/cache with a `tune-` prefix, one per identity.
  EXPECT_TRUE(path->starts_with((home.path() / ".quarlent" / "cache" / "tune-").string()));
  // The load must return exactly what was stored, not merely something of the same size.
  EXPECT_EQ(load_tune_cache(c.identity).cache, c);
  EXPECT_FALSE(load_tune_cache(c.identity).unusable);

  // Another build of the tool, another machine or a touched file: another
  // file, which holds nothing yet.
  for (auto change : {+[](TuneCacheIdentity& i) { i.tool += "x"; },
                      +[](TuneCacheIdentity& i) { i.hardware = "other"; },
                      +[](TuneCacheIdentity& i) { ++i.model_mtime_ns; },
                      +[](TuneCacheIdentity& i) { i.model_path = "/elsewhere.gguf"; }}) {
    // Changes one identity field at a time; each must lead to another path, and a missing file is
    // a plain miss, not an unusable one.
    TuneCacheIdentity other = c.identity;
    change(other);
    EXPECT_NE(tune_cache_path(other), path);
    auto loaded = load_tune_cache(other);
    EXPECT_TRUE(loaded.cache.entries.empty());
    EXPECT_FALSE(loaded.unusable);
  }

  // A damaged file, or one of another identity under this one's name, is a
  // miss that says which file and why, and the next store replaces it.
  TuneCache foreign = c;
  // Same entries, different tool: a file whose inside names another identity.
  foreign.identity.tool = "another build";
  // Each damaged text is paired with the start of its reason; the empty reason for "[]" checks
  // only the path prefix.
  const std::pair<std::string, std::string> damaged[] = {
      {"{", "parse error at line 1, column 2"},
      {tune_cache_json(c).substr(0, 40), "parse error"},
      {"[]", ""},
      {tune_cache_json(foreign), "written for another model file, tool or machine"},
  };
  for (const auto& [text, reason] : damaged) {
    // Overwrites the stored file in place with the damaged text before each load.
    std::ofstream(*path, std::ios::trunc) << text;
    auto loaded = load_tune_cache(c.identity);
    EXPECT_TRUE(loaded.cache.entries.empty()) << text;
    ASSERT_TRUE(loaded.unusable) << text;
    // `rfind` at position 0 returning 0 is a starts-with check, so detail after the reason may
    // vary.
    EXPECT_EQ(loaded.unusable->rfind("tune cache file '" + *path + "': " + reason, 0), 0u)
        << *loaded.unusable;
  }
  std::filesystem::remove(*path);
  // A directory where the file should be is reported as not a regular file.
  std::filesystem::create_directory(*path);
  EXPECT_EQ(load_tune_cache(c.identity).unusable,
            "tune cache file '" + *path + "': not a regular file");
  std::filesystem::remove(*path);
  // Once the obstacle is gone, a store must succeed again and load back intact.
  ASSERT_TRUE(store_tune_cache(c));
  EXPECT_EQ(load_tune_cache(c.identity).cache, c);
  // No temporary file is left beside it; the lock stays, for the next run.
  std::set<std::string> files;
  for (const auto& f :
       std::filesystem::directory_iterator(std::filesystem::path(*path).parent_path()))
    files.insert(f.path().string());
  // Exactly two names remain in the directory, the cache file and its `.lock`, so any leftover
  // temporary file fails this.
  EXPECT_EQ(files, (std::set<std::string>{*path, *path + ".lock"}));
}

// Two runs of one model load the same file, then store one after the other:
// the second keeps what the first stored. For a key both measured, the entry
// of more runs wins, then the later one.
TEST(TuneCacheFiles, RunsStoringOneAfterTheOtherKeepEachOthersEntries) {
  ScratchDirectory home;
  ScopedEnv env("HOME", home.path().string());
  // Both runs start empty and neither loads the other's file, so merging must happen inside the
  // store.
  TuneCache first{identity(), {}}, second{identity(), {}};
  put_entry(first, entry("Q4_0", 1, MeasureKind::Screening, 100));
  put_entry(first, entry("F16", 1, MeasureKind::Screening, 50));
  CacheEntry more_runs = entry("Q8_0", 1, MeasureKind::Screening, 70);
  // Five runs against the three that `entry` gives, so this Q8_0 entry beats the second run's
  // later Q8_0.
  more_runs.measurement.generation.count = 5;
  put_entry(first, more_runs);
  put_entry(second, entry("Q4_0", 2, MeasureKind::Screening, 150));
  CacheEntry later = entry("F16", 1, MeasureKind::Screening, 55);
  // Same run count as the first run's F16, but measured 10 later, so this one wins.
  later.measured_at += 10;
  put_entry(second, later);
  put_entry(second, entry("Q8_0", 1, MeasureKind::Screening, 72));  // 3 runs

  ASSERT_TRUE(store_tune_cache(first));
  ASSERT_TRUE(store_tune_cache(second));
  // The expected result is the second run's entries plus the first run's winners: its five-run
  // Q8_0 and its Q4_0 with 1 thread, which the second never measured.
  TuneCache expected = second;
  put_entry(expected, more_runs);
  put_entry(expected, entry("Q4_0", 1, MeasureKind::Screening, 100));
  const TuneCache stored = load_tune_cache(identity()).cache;
  for (const CacheEntry& e : expected.entries) {
    const std::string what =
        e.key.candidate.quantization + "/" + std::to_string(e.key.candidate.threads);
    const CacheEntry* found = find_entry(stored, e.key);
    ASSERT_NE(found, nullptr) << what;
    EXPECT_EQ(*found, e) << what;
  }
  // The count check rules out extra or duplicated entries that a lookup by key would miss.
  EXPECT_EQ(stored.entries.size(), expected.entries.size());
}

// Many writers at once, each with an entry of its own that it stores
// several times: every entry is there at the end.
TEST(TuneCacheFiles, ConcurrentStoresLoseNoEntry) {
  ScratchDirectory home;
  ScopedEnv env("HOME", home.path().string());
  // Each writer uses its own thread count, so the eight keys are distinct and all eight must
  // survive.
  constexpr uint32_t kWriters = 8;
  std::vector<std::thread> writers;
  for (uint32_t t = 1; t <= kWriters; ++t)
    writers.emplace_back([t] {
      TuneCache own{identity(), {}};
      put_entry(own, entry("Q4_0", t, MeasureKind::Screening, 10.0 * t));
      // Five stores per writer interleave with the others, so a store that rewrote the file
      // without merging would lose entries.
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_tune_cache(own));
    });
  for (auto& w : writers) w.join();
  const TuneCache stored = load_tune_cache(identity()).cache;
  ASSERT_EQ(stored.entries.size(), kWriters);
  for (uint32_t t = 1; t <= kWriters; ++t)
    EXPECT_NE(find_entry(stored, entry("Q4_0", t, MeasureKind::Screening, 0).key), nullptr) << t;
}

TEST(TuneCacheFiles, StoreSaysWhyTheDirectoryCannotBeMade) {
  ScratchDirectory home;
  ScopedEnv env("HOME", home.path().string());
  // A plain file where the `.quarlent` directory belongs makes directory creation fail.
  std::ofstream(home.path() / ".quarlent") << "a file where the directory belongs";
  auto stored = store_tune_cache(sample());
  ASSERT_FALSE(stored);
  // The operating system's error text is passed through unchanged.
  EXPECT_EQ(stored.error().full_message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace bc
