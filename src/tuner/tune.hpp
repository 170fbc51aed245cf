#pragma once
// One tune() call, minus the Python objects: read the model, find the tool,
// choose the candidates, make their files, measure by successive halving
// (answering from the cache what it already knows) and report.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "plan/split_records.hpp"
#include "tuner/tune_report.hpp"

namespace bc {

struct TuneRequest {
  std::string model_path;
  std::optional<std::vector<std::string>> quantizations;
  std::optional<std::vector<uint32_t>> threads;
  std::optional<std::vector<uint32_t>> gpu_layers;
  uint32_t context = 512;
  uint32_t prompt_tokens = 128;
  uint32_t gen_tokens = 64;
  uint32_t repetitions = 3;
  std::optional<double> max_latency_ms;
  std::optional<double> memory_budget_mb;
  std::optional<double> time_budget_s;
  std::optional<std::string> work_dir;
  bool keep_files = false;
  bool use_cache = true;
  bool progress = true;
  // A measuring child still running after this long is stopped; the row
  // gets the error and the search goes on.
  double run_timeout_s = 300.0;
  // Where the running package keeps its runner scripts (ONNX models).
  std::optional<std::filesystem::path> package_directory;
  // RPC servers ("HOST:PORT", or lists of them "a:1,b:2") the model is
  // split across, with this host; llama.cpp lists their devices.
  std::vector<std::string> rpc;
  // The -ts values to measure across them, each with every `gpu_layers`
  // value (default: every layer offloaded); absent: the split plan's
  // layouts (llama.cpp's default, the recommendation and the other
  // candidates, each with its -ngl).
  std::optional<std::vector<std::vector<double>>> tensor_splits;
};

// The faults of the request's own values (a count of zero, a negative
// budget), before anything is touched.
[[nodiscard]] Status check_tune_request(const TuneRequest& request);

// Short runs: a quarter of the tokens, at least one (none when no prompt
// is asked for).
uint32_t screening_tokens(uint32_t tokens);

struct TuneHooks {
  // Asked between measurements and after each failed one; yes stops the
  // call with the error kSearchInterrupted. Files made by the call are
  // removed (unless kept) and the cache keeps the completed measurements.
  // By default the call's cancellation (core/cancellation.hpp): Ctrl-C also
  // ends the child that is running.
  std::function<bool()> cancelled;
};

[[nodiscard]] Expected<TuneReport> tune_model(const TuneRequest& request,
                                              LineSink& sink = stderr_sink(),
                                              const TuneHooks& hooks = {});

}  // namespace bc
