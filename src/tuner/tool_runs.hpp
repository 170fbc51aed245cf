#pragma once
// Measuring one configuration with a real tool: the command lines, and the
// thin shells that run them (one child at a time, through core/process)
// and read what they print.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

struct RunShape {
  uint32_t context = 512;
  uint32_t prompt_tokens = 128;
  uint32_t gen_tokens = 64;
  uint32_t runs = 1;
};

// `llama-bench` on one file and configuration: its JSON on standard output,
// its verbose log (which holds the load time) on standard error. It warms
// up before each test by itself. With RPC servers (`rpc`, "HOST:PORT"
// each) the candidate's -ts is one value, its proportions separated by '/'
// (',' would make llama-bench sweep them as separate runs).
std::vector<std::string> llama_bench_arguments(const std::string& model_file,
                                               const TuneCandidate& candidate,
                                               const RunShape& shape,
                                               const std::vector<std::string>& rpc = {});

// `llama-cli` answering one prompt of about `prompt_tokens` words and
// generating exactly `gen_tokens` tokens, then exiting (single turn, basic
// output so that a terminal does not take it).
std::vector<std::string> llama_cli_arguments(const std::string& model_file,
                                             const TuneCandidate& candidate, const RunShape& shape,
                                             const std::vector<std::string>& rpc = {});

// The mean and sample standard deviation of per-run rates.
RateStats rate_stats(const std::vector<double>& rates);

// Why a finished child did not measure: its exit status or signal and the
// end of its standard error; nothing when it succeeded.
std::optional<std::string> child_failure(const std::string& tool, const ProcessResult& run);

// One llama-bench child with `shape.runs` repetitions.
[[nodiscard]] Expected<Measurement> measure_with_llama_bench(
    const std::string& tool, const std::string& model_file, const TuneCandidate& candidate,
    const RunShape& shape, std::chrono::milliseconds bound,
    const std::vector<std::string>& rpc = {});

// A warm-up llama-cli child, then one child per run.
[[nodiscard]] Expected<Measurement> measure_with_llama_cli(
    const std::string& tool, const std::string& model_file, const TuneCandidate& candidate,
    const RunShape& shape, std::chrono::milliseconds bound,
    const std::vector<std::string>& rpc = {});

// Per run, two runner children: `prompt_tokens` tokens in one forward pass
// (the prompt rate) and a single token (the generation rate, one decoding
// step). `threads` are ONNX Runtime's intra-op threads; GPU layers choose
// the CUDA provider. The runner warms up before it times.
[[nodiscard]] Expected<Measurement> measure_with_onnx_runner(
    const std::string& python, const std::string& runner, const std::string& model_file,
    const TuneCandidate& candidate, const RunShape& shape, std::chrono::milliseconds bound);

}  // namespace bc
