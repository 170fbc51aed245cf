// Processes storing and looking up one cache key at the same time. An entry
// appears whole or not at all, so no lookup ever returns a partial entry, a
// mixture of two, or a result stored under another key; with only our own
// writers a lookup after a store never misses. A vandal that deletes the
// entry and rewrites it in place, torn, as a writer without the atomic
// rename would, costs misses (warned about), never a wrong result; once it
// stops, the writers' next stores are all found again, whatever it left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "optimizer/cache.hpp"
#include "optimizer/fixtures.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

// Each process stores and looks up this many times (the count the issue of
// record asks for); BRINDLECOVE_STRESS_ROUNDS raises it for a longer run.
int rounds() {
  const char* text = std::getenv("BRINDLECOVE_STRESS_ROUNDS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 300;
}

// A result that says who stored it, in which round and under which key, in
// every field, so that a torn or mixed entry cannot pass for a real one.
OptimizationResult stored_by(uint32_t writer, uint32_t round, uint32_t key_tag) {
  const double rate = writer * 1000.0 + round + 0.5;
  return {{RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_K_M, writer + 1, round + 1, key_tag},
          {rate, 1000.0 / rate, uint64_t{writer} * 100000 + round}};
}

bool is_whole_and_ours(const OptimizationResult& r, uint32_t key_tag) {
  if (r.config.threads == 0 || r.config.batch_size == 0) return false;
  return r == stored_by(r.config.threads - 1, r.config.batch_size - 1, key_tag);
}

struct Tally {
  int hits = 0;
  int silent_misses = 0;
  int warned_misses = 0;
  int wrong = 0;  // partial, mixed or foreign: must stay 0
  // Lookups after the vandal stopped, the writers still racing each other.
  int calm_hits = 0;
  int calm_misses = 0;
};

// Store-and-look-up rounds each writer makes after the vandal has stopped.
constexpr int kCalmRounds = 50;

class CacheConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("bc-cache-race-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", root_.c_str(), 1);
    model_.model_path = (root_ / "m.gguf").string();
    std::ofstream(model_.model_path) << "model";
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    fs::remove_all(root_);
  }

  // `writers` processes on one key, one more on a second key in the same
  // directory, and optionally a vandal on the first key. Returns the tally
  // of the first key's writers.
  Tally race(int writers, bool vandal) {
    int go[2], report[2], done[2];
    EXPECT_EQ(::pipe(go), 0);
    EXPECT_EQ(::pipe(report), 0);
    EXPECT_EQ(::pipe(done), 0);
    const std::string stop = (root_ / "stop").string();
    const std::string calm = (root_ / "calm").string();
    std::vector<pid_t> children;
    auto start = [&](auto body) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char c;
        while (::read(go[0], &c, 1) > 0) {
        }
        ::_exit(body());
      }
      children.push_back(pid);
    };
    for (int w = 0; w < writers; ++w) {
      start([&, w] {
        Tally t = write_and_read(hw_a_, static_cast<uint32_t>(w), 0);
        if (vandal) {
          // Told when the vandal is gone, race the other writers again.
          (void)!::write(done[1], "d", 1);
          while (!fs::exists(calm)) ::usleep(1000);
          calm_rounds(static_cast<uint32_t>(w), t);
        }
        return ::write(report[1], &t, sizeof t) == sizeof t ? 0 : 1;
      });
    }
    // The neighbour on another key: it too only ever sees its own entries.
    start([&] {
      Tally t = write_and_read(hw_b_, 0, 1);
      return t.hits == rounds() && t.wrong == 0 ? 0 : 1;
    });
    pid_t vandal_pid = -1;
    if (vandal) {
      start([&] {
        wreck(static_cast<uint32_t>(writers), stop);
        return 0;
      });
      vandal_pid = children.back();
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(report[1]);
    ::close(done[1]);

    if (vandal_pid > 0) {
      // Every writer has finished its rounds under the vandal: stop it,
      // then let the writers race once more.
      char c;
      for (int w = 0; w < writers; ++w) EXPECT_EQ(::read(done[0], &c, 1), 1);
      std::ofstream(stop) << "stop";
      int status = 0;
      EXPECT_EQ(::waitpid(vandal_pid, &status, 0), vandal_pid);
      std::ofstream(calm) << "calm";
    }
    ::close(done[0]);
    Tally total;
    for (pid_t pid : children) {
      if (pid == vandal_pid) continue;
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    Tally t;
    int reports = 0;
    while (::read(report[0], &t, sizeof t) == sizeof t) {
      ++reports;
      total.hits += t.hits;
      total.silent_misses += t.silent_misses;
      total.warned_misses += t.warned_misses;
      total.wrong += t.wrong;
      total.calm_hits += t.calm_hits;
      total.calm_misses += t.calm_misses;
    }
    ::close(report[0]);
    EXPECT_EQ(reports, writers);
    return total;
  }

  Tally write_and_read(const HardwareProfile& hw, uint32_t writer, uint32_t key_tag) {
    Tally t;
    for (int round = 0; round < rounds(); ++round) {
      if (!store_cached_result(hw, model_, stored_by(writer, round, key_tag))) ++t.wrong;
      CacheLookup found = look_up_cache(hw, model_);
      if (found.hit) {
        ++t.hits;
        if (!is_whole_and_ours(*found.hit, key_tag)) ++t.wrong;
      } else if (found.unusable) {
        ++t.warned_misses;
      } else {
        ++t.silent_misses;
      }
    }
    return t;
  }

  // With the vandal gone nothing may be lost: a store is always found, whole
  // (this writer's or a neighbour's), over whatever the vandal left.
  void calm_rounds(uint32_t writer, Tally& t) {
    for (int round = 0; round < kCalmRounds; ++round) {
      if (!store_cached_result(hw_a_, model_, stored_by(writer, round, 0))) ++t.wrong;
      CacheLookup found = look_up_cache(hw_a_, model_);
      if (!found.hit) {
        ++t.calm_misses;
      } else if (is_whole_and_ours(*found.hit, 0)) {
        ++t.calm_hits;
      } else {
        ++t.wrong;
      }
    }
  }

  // Deletes the entry, or rewrites it in place in two halves, until told to
  // stop.
  void wreck(uint32_t writer, const std::string& stop) {
    const std::string path = *cache_file_path(*cache_key(hw_a_, model_.model_path));
    for (uint32_t round = 0; !fs::exists(stop); ++round) {
      if (round % 3 == 0) {
        ::unlink(path.c_str());
        continue;
      }
      const std::string text =
          cached_result_json({stored_by(writer, round % 100000, 0), model_.model_path, 1});
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      const size_t half = text.size() / 2;
      (void)!::write(fd, text.data(), half);
      ::usleep(50);
      (void)!::write(fd, text.data() + half, text.size() - half);
      ::close(fd);
    }
  }

  void expect_no_temporary_files() {
    for (const auto& entry : fs::directory_iterator(root_ / ".quarlent" / "cache"))
      EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
  }

  fs::path root_;
  std::optional<std::string> old_home_;
  ModelProfile model_;
  HardwareProfile hw_a_ = testing::cpu_only(8, 16000);
  HardwareProfile hw_b_ = testing::cpu_only(8, 16001);
};

TEST_F(CacheConcurrency, TwoAndFourWritersNeverMissNorSeeAWrongEntry) {
  for (int writers : {2, 4}) {
    const auto start = std::chrono::steady_clock::now();
    Tally t = race(writers, false);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_EQ(t.hits, writers * rounds()) << writers;
    EXPECT_EQ(t.silent_misses + t.warned_misses + t.wrong, 0) << writers;
    RecordProperty("lookups_" + std::to_string(writers), t.hits);
    RecordProperty("milliseconds_" + std::to_string(writers), static_cast<int>(ms));
    expect_no_temporary_files();
  }
}

TEST_F(CacheConcurrency, DeletionsAndTornWritesCostMissesNeverAWrongEntry) {
  for (int writers : {2, 4}) {
    Tally t = race(writers, true);
    EXPECT_EQ(t.wrong, 0) << writers;
    EXPECT_EQ(t.calm_misses, 0) << writers;
    EXPECT_EQ(t.calm_hits, writers * kCalmRounds) << writers;
    RecordProperty("hits_" + std::to_string(writers), t.hits);
    RecordProperty("silent_misses_" + std::to_string(writers), t.silent_misses);
    RecordProperty("warned_misses_" + std::to_string(writers), t.warned_misses);
    fs::remove(root_ / "stop");
    fs::remove(root_ / "calm");
  }
}

}  // namespace
}  // namespace bc
