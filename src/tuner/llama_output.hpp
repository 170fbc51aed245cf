#pragma once
// Readers of what llama.cpp's programs print when they measure: llama-bench's
// JSON rows, llama-cli's rate summary, the load time and the version line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

struct LlamaBenchFigures {
  std::optional<RateStats> prompt;  // the "pp" row (n_prompt > 0, n_gen 0)
  RateStats generation;             // the "tg" row (n_gen > 0, n_prompt 0)
  std::string build_commit;         // empty when not printed
  bool operator==(const LlamaBenchFigures&) const = default;
};

// What llama-bench was asked for, as its rows echo it back.
struct LlamaBenchAsk {
  uint32_t prompt_tokens = 0;  // -p
  uint32_t gen_tokens = 0;     // -n
  uint32_t runs = 1;           // -r
  uint32_t threads = 0;        // -t
  uint32_t gpu_layers = 0;     // -ngl
  // The model's file name without its folder; empty: not checked.
  std::string model_file_name;
  // -ts as the rows echo it (llama_bench_split_echo); empty: not checked.
  std::string tensor_split = {};
};

// -ts as llama-bench writes it in its rows: each proportion with two
// decimals, '/' between them, up to the last one above zero ("0.50/0.25").
std::string llama_bench_split_echo(const std::vector<double>& ts);

// `llama-bench -o json` standard output: an array of rows, each with
// "n_prompt", "n_gen", "avg_ts" and "stddev_ts"; "samples_ts" gives the
// number of runs, else the asked runs are taken. Rows with both a prompt and
// a generation part are not ours and are passed over. Exactly one
// generation row is required, and a prompt row only when a prompt was
// asked for. Every row must answer what was asked: its token counts and run
// count, and the threads, GPU layers and model file it echoes (each checked
// where the row has it); a row that answers another question is an error
// naming both.
[[nodiscard]] Expected<LlamaBenchFigures> read_llama_bench_json(std::string_view text,
                                                                const LlamaBenchAsk& asked);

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
