#pragma once
// The records a tuning run is made of: the configurations it measures, the
// figures each measurement gives, and the rows of its report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

// One configuration to measure. `quantization` is llama.cpp's type name
// ("Q4_K_M"), or kOriginalQuantization for a model measured as it is.
struct TuneCandidate {
  std::string quantization;
  uint32_t threads = 0;
  uint32_t gpu_layers = 0;
  // Across RPC servers: the -ts proportions, one per device in llama.cpp's
  // order (the servers' devices first); empty on one host.
  std::vector<double> tensor_split = {};
  bool operator==(const TuneCandidate&) const = default;
};

// An ONNX model, or a GGUF file of unknown type, is measured as given.
inline constexpr std::string_view kOriginalQuantization = "original";

// A rate in tokens per second over `count` runs, as the tool reported each
// run: the mean and the sample standard deviation (0 for a single run).
struct RateStats {
  uint32_t count = 0;
  double mean = 0.0;
  double stddev = 0.0;
  bool operator==(const RateStats&) const = default;
};

// The figures of two groups of runs as if they had been one group.
RateStats pool(const RateStats& a, const RateStats& b);

// What the runs of one configuration showed.
struct Measurement {
  std::optional<RateStats> prompt;  // absent when no prompt was processed
  RateStats generation;
  // The largest of the children's own peak resident sets (wait4), in KiB.
  uint64_t peak_rss_kb = 0;
  // The context, in tokens, the tool held while that peak was measured; the
  // KV cache grows with it. Absent when the tool does not say (ONNX).
  std::optional<uint32_t> context;
  // The model load time the tool printed, averaged over the runs that
  // printed one; absent when none did.
  std::optional<double> load_ms;
  uint32_t load_count = 0;
  // Wall time of the children that made these figures (0 from the cache).
  double wall_seconds = 0.0;
  bool from_cache = false;
  // The least CPU time a child got as a share of its wall time and threads
  // (absent when not known): well under 1 when other work took the cores.
  std::optional<double> cpu_share;
  // Still short of CPU after a second try: the figures are low.
  bool disturbed = false;
  bool operator==(const Measurement&) const = default;
};

// `b`'s runs added to `a`'s.
Measurement pool(const Measurement& a, const Measurement& b);

// Milliseconds per generated token.
double latency_ms(const Measurement& m);
double peak_memory_mb(const Measurement& m);

// How far the measuring of a row got. Screening figures come from one short
// run; partial ones from fewer full-length runs than asked for.
enum class TuneStage { None, Screening, Partial, Full };
// Pending: waiting for the search. Measured: the search wanted no more of
// it. Dropped: the search stopped measuring it (slower, over a budget, out of
// time). Failed: its run failed. Skipped: never measured (refused, does not
// fit, its file could not be made).
enum class RowStatus { Pending, Measured, Dropped, Failed, Skipped };

// Screening runs are short; full-length runs use the asked token counts.
enum class MeasureKind { Screening, FullLength };

std::string_view name(TuneStage s);
std::string_view name(MeasureKind k);
std::string_view name(RowStatus s);

struct TuneRow {
  TuneCandidate candidate;
  TuneStage stage = TuneStage::None;
  RowStatus status = RowStatus::Pending;
  std::optional<Measurement> measurement;  // the figures of its latest stage
  std::string note;                        // the reason or the error text
  // The split layout the row's -ts and -ngl come from ("recommended",
  // "llama.cpp default (free memory)", ...); empty on one host.
  std::string split;
  bool operator==(const TuneRow&) const = default;
};

}  // namespace bc
