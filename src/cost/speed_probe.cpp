#include "cost/speed_probe.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace bc {
namespace {

using Clock = std::chrono::steady_clock;

// Larger than the last-level cache of the machines we meet (a VM may claim
// hundreds of MiB, which hardly any model's weights fit either); small enough
// to touch in a few tens of milliseconds.
constexpr size_t kBufferBytes = size_t{128} << 20;
// Long enough (about 10 ms a try) that the vector units' start-up and a
// clock still rising do not decide the figure.
constexpr uint64_t kFmaRounds = 8'000'000;
constexpr int kLanes = 128;  // floats per multiply_add_rounds round

// Our build keeps floating-point expressions as written; the probe's
// multiply-adds are meant to fuse, as llama.cpp's do.
#pragma GCC optimize("O3", "fp-contract=fast")

typedef uint64_t WordVector __attribute__((vector_size(64)));
typedef float FloatVector __attribute__((vector_size(64)));

// The compiler builds each kernel for the vector extensions of the machine
// it runs on, as llama.cpp's own kernels are.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) uint64_t sum_words(
    const WordVector* vectors, size_t count) {
  WordVector a{}, b{}, c{}, d{};
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    a += vectors[i];
    b += vectors[i + 1];
    c += vectors[i + 2];
    d += vectors[i + 3];
  }
  for (; i < count; ++i) a += vectors[i];
  const WordVector all = a + b + c + d;
  uint64_t total = 0;
  for (int k = 0; k < 8; ++k) total += all[k];
  return total;
}

// Eight independent chains of sixteen lanes: enough to keep two vector
// units busy through their latency.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) float
multiply_add_rounds(uint64_t rounds, float seed) {
  FloatVector acc[8];
  FloatVector scale, step;
  for (int k = 0; k < 16; ++k) {
    scale[k] = 0.999f - static_cast<float>(k) * 1e-6f;
    step[k] = 0.5f;
  }
  for (int v = 0; v < 8; ++v) {
    for (int k = 0; k < 16; ++k) acc[v][k] = seed + static_cast<float>(v * 16 + k);
  }
  for (uint64_t r = 0; r < rounds; ++r) {
    for (int v = 0; v < 8; ++v) acc[v] = acc[v] * scale + step;
  }
  float total = 0.0f;
  for (int v = 0; v < 8; ++v) {
    for (int k = 0; k < 16; ++k) total += acc[v][k];
  }
  return total;
}

struct Timing {
  double seconds = 0.0;
  // The least CPU time any thread got, as a share of the wall time: well
  // below 1 when other work took the cores.
  double cpu_share = 0.0;
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs work(i) on `threads` threads started together; the wall time from the
// start signal until the last one finishes.
template <typename Work>
Timing timed_on_threads(uint32_t threads, Work work) {
  std::atomic<uint32_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> cpu(threads, 0.0), wall(threads, 0.0);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (uint32_t i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const double cpu_start = thread_cpu_seconds();
      const auto wall_start = Clock::now();
      work(i);
      cpu[i] = thread_cpu_seconds() - cpu_start;
      wall[i] = std::chrono::duration<double>(Clock::now() - wall_start).count();
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& t : pool) t.join();
  Timing timing{std::chrono::duration<double>(Clock::now() - start).count(), 1.0};
  for (uint32_t i = 0; i < threads; ++i) {
    if (wall[i] > 0.0) timing.cpu_share = std::min(timing.cpu_share, cpu[i] / wall[i]);
  }
  return timing;
}

// The best of a few tries: a try in which a thread got less than this share
// of a core was disturbed, and another is made.
constexpr double kUndisturbedShare = 0.85;
constexpr int kMaxTries = 4;

struct Measured {
  double rate = 0.0;
  bool disturbed = true;
};

template <typename Work>
Measured best_rate(uint32_t threads, double amount, Work work) {
  Measured best;
  for (int attempt = 0; attempt < kMaxTries; ++attempt) {
    const Timing t = timed_on_threads(threads, work);
    if (t.seconds <= 0.0) continue;
    const bool quiet = t.cpu_share >= kUndisturbedShare;
    const double rate = amount / t.seconds;
    if ((quiet && best.disturbed) || (quiet == !best.disturbed && rate > best.rate)) {
      best = Measured{rate, !quiet};
    }
    if (quiet && attempt >= 1) break;
  }
  return best;
}

std::vector<uint32_t> probed_counts(uint32_t cores) {
  std::vector<uint32_t> counts;
  for (uint32_t t = 1; t < cores; t *= 2) counts.push_back(t);
  counts.push_back(std::max<uint32_t>(cores, 1));
  return counts;
}

// glibc reads the cache sizes from the CPU itself; 0 when it cannot.
uint64_t last_level_cache_bytes() {
  for (int name : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
    const long bytes = ::sysconf(name);
    if (bytes > 0) return static_cast<uint64_t>(bytes);
  }
  return 0;
}

}  // namespace

MachineSpeed probe_machine_speed(uint32_t cores, std::string machine) {
  const auto started = Clock::now();
  MachineSpeed speed;
  speed.machine = std::move(machine);
  speed.cache_bytes = last_level_cache_bytes();
  const std::vector<uint32_t> counts = probed_counts(cores);
  const uint32_t most = counts.back();

  const size_t vectors = kBufferBytes / sizeof(WordVector);
  std::unique_ptr<WordVector[]> buffer(new WordVector[vectors]);
  // Pages land on the memory of the threads that touch them first.
  timed_on_threads(most, [&](uint32_t i) {
    const size_t from = vectors * i / most, to = vectors * (i + 1) / most;
    std::memset(static_cast<void*>(buffer.get() + from), 1, (to - from) * sizeof(WordVector));
  });

  std::atomic<uint64_t> sink{0};
  for (uint32_t threads : counts) {
    const Measured read = best_rate(threads, static_cast<double>(kBufferBytes), [&](uint32_t i) {
      const size_t from = vectors * i / threads, to = vectors * (i + 1) / threads;
      sink.fetch_add(sum_words(buffer.get() + from, to - from));
    });
    // An untimed round first: wide vector units power up on first use.
    timed_on_threads(threads, [&](uint32_t i) {
      sink.fetch_add(
          static_cast<uint64_t>(multiply_add_rounds(kFmaRounds / 8, static_cast<float>(i))));
    });
    const double flops = 2.0 * kLanes * static_cast<double>(kFmaRounds) * threads;
    const Measured compute = best_rate(threads, flops, [&](uint32_t i) {
      sink.fetch_add(static_cast<uint64_t>(multiply_add_rounds(kFmaRounds, static_cast<float>(i))));
    });
    speed.points.push_back(SpeedPoint{threads, read.rate, compute.rate});
    speed.disturbed = speed.disturbed || read.disturbed || compute.disturbed;
  }
  speed.probe_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return speed;
}

}  // namespace bc
