#pragma once
// Readers of what llama.cpp's programs print when they measure: llama-bench's
// JSON rows, llama-cli's rate summary, the load time and the version line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

struct LlamaBenchFigures {
  std::optional<RateStats> prompt;  // the "pp" row (n_prompt > 0, n_gen 0)
  RateStats generation;             // the "tg" row (n_gen > 0, n_prompt 0)
  std::string build_commit;         // empty when not printed
  bool operator==(const LlamaBenchFigures&) const = default;
};

// `llama-bench -o json` standard output: an array of rows, each with
// "n_prompt", "n_gen", "avg_ts" and "stddev_ts"; "samples_ts" gives the
// number of runs, else `runs` is taken. Rows with both a prompt and a
// generation part are not ours and are passed over. Exactly one
// generation row is required, and at most one prompt row.
[[nodiscard]] Expected<LlamaBenchFigures> read_llama_bench_json(std::string_view text,
                                                                uint32_t runs);

struct LlamaCliRates {
  std::optional<double> prompt_tps;
  double generation_tps = 0.0;
  bool operator==(const LlamaCliRates&) const = default;
};

// llama-cli's figures: the "[ Prompt: P t/s | Generation: G t/s ]" summary
// current builds print on standard output, else the "prompt eval time" and
// "eval time" lines of older or verbose builds (either stream). An "Error:"
// line on standard output (a prompt longer than the context, for one) is the
// failure it names; a generation rate of zero is a failure too.
[[nodiscard]] Expected<LlamaCliRates> read_llama_cli_rates(std::string_view out,
                                                           std::string_view err);

// "load time = 31.61 ms" of llama.cpp's performance report, the first one.
std::optional<double> read_load_time_ms(std::string_view text);

// The text after "version:" on the first line that starts with it, as
// "--version" prints it ("0.9.0-dev (build 1, commit eaced9a)").
std::optional<std::string> read_tool_version(std::string_view text);

}  // namespace bc
