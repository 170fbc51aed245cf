#include "optimizer/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json_forms.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("bc-cache-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", root_.c_str(), 1);
    model_.model_path = (root_ / "m.gguf").string();
    write_model(42, 1'700'000'000);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    fs::remove_all(root_);
  }
  void write_model(size_t size, long mtime) {
    std::ofstream(model_.model_path, std::ios::binary) << std::string(size, 'x');
    timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(model_.model_path.c_str(), times);
  }

  fs::path root_;
  std::optional<std::string> old_home_;
  ModelProfile model_;
  HardwareProfile hw_{{4, "cpu", SimdLevel::AVX2}, std::nullopt, {16000, 8000}};
  OptimizationResult result_{{RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_K_M, 4, 1, 0},
                             {19.2, 52.1, 4361}};
};

TEST_F(CacheTest, KeyTextAndDigest) {
  // 8,000 MB available is 7 whole GiB: 7,168 MB in the key.
  HardwareProfile keyed = hw_;
  keyed.ram.available_mb = 7168;
  EXPECT_EQ(*cache_key_text(hw_, model_.model_path), "1700000000_42_" + to_json_compact(keyed));
  auto key = cache_key(hw_, model_.model_path);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(cache_key(hw_, (root_ / "missing.gguf").string()));
  // A limit joins the key text; without one the key stays as it always was.
  EXPECT_EQ(*cache_key_text(hw_, model_.model_path, 50.0),
            "1700000000_42_" + to_json_compact(keyed) + "_max_latency_ms=50");
  EXPECT_EQ(*cache_key_text(hw_, model_.model_path, 0.1),
            "1700000000_42_" + to_json_compact(keyed) + "_max_latency_ms=0.10000000000000001");
  // The key of earlier versions held the megabyte itself.
  EXPECT_EQ(*exact_ram_cache_key(hw_, model_.model_path),
            *sha256_hex("1700000000_42_" + to_json_compact(hw_)));
}

TEST(CacheKeyRam, WholeGibibytesRoundedDown) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0},       {1023, 0},    {1024, 1024},
                                                 {7999, 7168}, {8192, 8192}, {65535, 64512}};
  for (const auto& [available, bucket] : cases) EXPECT_EQ(available_mb_bucket(available), bucket);
}

// The available RAM moves between any two calls: a second identical call
// finds the first one's entry unless a whole GiB boundary lies between.
TEST_F(CacheTest, SecondCallFindsTheEntryWhileTheRamMovesWithinItsGibibyte) {
  HardwareProfile first = hw_, later = hw_, across = hw_;
  first.ram.available_mb = 7300;
  later.ram.available_mb = 8191;
  across.ram.available_mb = 8192;
  ASSERT_TRUE(store_cached_result(first, model_, result_));
  EXPECT_EQ(lookup_cached_result(later, model_), result_);
  EXPECT_FALSE(lookup_cached_result(across, model_));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / ".quarlent" / "cache"), {}), 1);
}

// Entries earlier versions stored under the exact-RAM key are still found;
// new entries go under the bucketed key only.
TEST_F(CacheTest, EntriesUnderTheExactRamKeyAreStillRead) {
  HardwareProfile odd = hw_;
  odd.ram.available_mb = 8000;
  ASSERT_TRUE(store_cached_result(odd, model_, result_));
  const std::string written = *cache_file_path(*cache_key(odd, model_.model_path));
  const std::string legacy = *cache_file_path(*exact_ram_cache_key(odd, model_.model_path));
  ASSERT_NE(written, legacy);
  fs::rename(written, legacy);
  EXPECT_EQ(lookup_cached_result(odd, model_), result_);
  // Under a limit too, with the limit's promise kept.
  ASSERT_TRUE(store_cached_result(odd, model_, result_, 60.0));
  fs::rename(*cache_file_path(*cache_key(odd, model_.model_path, 60.0)),
             *cache_file_path(*exact_ram_cache_key(odd, model_.model_path, 60.0)));
  EXPECT_EQ(lookup_cached_result(odd, model_, 60.0), result_);
  // An entry under the current key is the answer, whatever the old key holds.
  OptimizationResult newer = result_;
  newer.metrics.tokens_per_sec = 25.0;
  ASSERT_TRUE(store_cached_result(odd, model_, newer));
  EXPECT_EQ(lookup_cached_result(odd, model_), newer);
  EXPECT_TRUE(fs::exists(legacy));
}

// A result never answers a call whose latency limit it breaks: results of
// different limits live under different keys, and a stored latency above the
// limit is a miss even under the limit's own key.
TEST_F(CacheTest, LatencyLimitKeepsResultsApart) {
  ASSERT_TRUE(store_cached_result(hw_, model_, result_));  // 52.1 ms, no limit
  EXPECT_TRUE(lookup_cached_result(hw_, model_));
  EXPECT_FALSE(lookup_cached_result(hw_, model_, 50.0));
  EXPECT_FALSE(lookup_cached_result(hw_, model_, 60.0));

  ASSERT_TRUE(store_cached_result(hw_, model_, result_, 60.0));
  EXPECT_EQ(lookup_cached_result(hw_, model_, 60.0), result_);
  ASSERT_TRUE(store_cached_result(hw_, model_, result_, 50.0));
  EXPECT_FALSE(lookup_cached_result(hw_, model_, 50.0));
  // The entry without a limit is still the one it was.
  EXPECT_EQ(lookup_cached_result(hw_, model_), result_);
}

TEST_F(CacheTest, KeyFollowsFileAndHardwareNotPath) {
  auto key = *cache_key(hw_, model_.model_path);
  auto moved = (root_ / "renamed.gguf").string();
  fs::rename(model_.model_path, moved);
  EXPECT_EQ(*cache_key(hw_, moved), key);
  fs::rename(moved, model_.model_path);

  HardwareProfile less_ram = hw_;
  less_ram.ram.available_mb -= 1;
  EXPECT_EQ(*cache_key(less_ram, model_.model_path), key);
  less_ram.ram.available_mb -= 1024;
  EXPECT_NE(*cache_key(less_ram, model_.model_path), key);
  write_model(42, 1'700'000'001);
  EXPECT_NE(*cache_key(hw_, model_.model_path), key);
  write_model(0, 1'700'000'000);
  EXPECT_TRUE(cache_key(hw_, model_.model_path));
}

TEST_F(CacheTest, StoreThenLookup) {
  EXPECT_FALSE(lookup_cached_result(hw_, model_));
  ASSERT_TRUE(store_cached_result(hw_, model_, result_));
  auto hit = lookup_cached_result(hw_, model_);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, result_);

  auto path = *cache_file_path(*cache_key(hw_, model_.model_path));
  EXPECT_EQ(fs::path(path).parent_path(), root_ / ".quarlent" / "cache");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind("{\"result\":{\"config\":{\"runtime\":\"LlamaCpp\"", 0), 0u);
  EXPECT_NE(text.find("\"model_path\":\"" + model_.model_path + "\",\"created_at\":"),
            std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // An ordinary file of the user: 0666 less the umask, and the umask intact.
  const mode_t old_mask = ::umask(027);
  ASSERT_TRUE(store_cached_result(hw_, model_, result_));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(::umask(old_mask), 027u);
  // No temporary file is left beside the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), {}), 1);
}

// A file under the key that is not an entry we could have written is a miss
// that says which file and why; trailing white space is still an entry.
TEST_F(CacheTest, DamagedEntriesAreMissesThatSayWhy) {
  ASSERT_TRUE(store_cached_result(hw_, model_, result_));
  auto path = *cache_file_path(*cache_key(hw_, model_.model_path));
  std::ifstream in(path);
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string created = good.substr(good.find(",\"created_at\""));
  const struct {
    std::string text;
    std::string reason;  // the start of it
  } cases[] = {
      {replace("\"LlamaCpp\"", "\"llamacpp\""), "unknown variant `llamacpp`"},
      {replace(created, "}"), "missing field `created_at`"},
      {replace("\"config\"", "\"settings\""), "missing field `config`"},
      {R"({"result":[1,2],"model_path":"m","created_at":1})", "invalid type"},
      {"[" + good + "]", "invalid type: expected CachedResult object"},
      {good + "x", "parse error"},
      {good.substr(0, good.size() / 2), "parse error"},
      {"garbage", "parse error"},
      {"", "parse error"},
      {"\xff\xfe", "not valid UTF-8"},
      {good + std::string(1, '\0') + "trailing text", "NUL byte at offset"},
      {std::string(1, '\0') + good, "NUL byte at offset 0"},
      {"\xEF\xBB\xBF" + good, "byte order mark"},
      {good + std::string(kMaxCacheFileBytes + 1 - good.size(), ' '), "larger than 32768 bytes"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    CacheLookup found = look_up_cache(hw_, model_);
    EXPECT_FALSE(found.hit) << c.text;
    ASSERT_TRUE(found.unusable) << c.text;
    const std::string prefix = "cache file '" + path + "': ";
    EXPECT_EQ(found.unusable->rfind(prefix + c.reason, 0), 0u) << *found.unusable;
  }
  std::ofstream(path, std::ios::trunc) << good << " \n\t";
  EXPECT_TRUE(lookup_cached_result(hw_, model_));
  std::ofstream(path, std::ios::trunc)
      << good << std::string(kMaxCacheFileBytes - good.size(), ' ');
  CacheLookup found = look_up_cache(hw_, model_);
  EXPECT_EQ(found.hit, result_);
  EXPECT_FALSE(found.unusable);
  // No file is a silent miss, and so is a slow entry under a limit.
  fs::remove(path);
  EXPECT_FALSE(look_up_cache(hw_, model_).unusable);
  ASSERT_TRUE(store_cached_result(hw_, model_, result_, 50.0));
  found = look_up_cache(hw_, model_, 50.0);
  EXPECT_FALSE(found.hit || found.unusable);
}

// Only a regular file is read: a FIFO would block the call forever and a
// device would never end.
TEST_F(CacheTest, NonRegularEntriesAreMissesWithoutReading) {
  const auto path = *cache_file_path(*cache_key(hw_, model_.model_path));
  const std::string why = "cache file '" + path + "': not a regular file";
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(look_up_cache(hw_, model_).unusable, why);
  fs::remove(path);
  fs::create_symlink("/dev/zero", path);
  EXPECT_EQ(look_up_cache(hw_, model_).unusable, why);
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(look_up_cache(hw_, model_).unusable, why);
  auto read = read_cache_file(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full_message(), "not a regular file");
  EXPECT_EQ(read_cache_file(path + "-missing"), std::nullopt);
}

TEST_F(CacheTest, StoreFailures) {
  ModelProfile missing = model_;
  missing.model_path = (root_ / "nope.gguf").string();
  auto r = store_cached_result(hw_, missing, result_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "could not compute cache key");

  // A plain file where the cache directory should be.
  std::ofstream(root_ / ".quarlent") << "x";
  r = store_cached_result(hw_, model_, result_);
  ASSERT_FALSE(r);
  const std::string message = r.error().full_message();
  EXPECT_EQ(
      message.rfind("create cache directory '" + (root_ / ".quarlent/cache").string() + "': ", 0),
      0u)
      << message;
  EXPECT_NE(message.find("(os error "), std::string::npos) << message;

  // The directory is there but the entry cannot be written.
  fs::remove(root_ / ".quarlent");
  const auto path = *cache_file_path(*cache_key(hw_, model_.model_path));
  fs::create_directories(path);
  fs::create_directories(path + "/inside");
  r = store_cached_result(hw_, model_, result_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message().rfind("write cache file '" + path + "': ", 0), 0u)
      << r.error().full_message();
}

}  // namespace
}  // namespace bc
