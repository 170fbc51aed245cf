/*
 * Turns the text that llama.cpp's measuring programs print into figures. read_llama_bench_json
 * parses llama-bench's JSON array and skips rows that mix prompt and generation. It checks each
 * remaining row against the LlamaBenchAsk through answers_the_configuration and echoes, then turns
 * its rates into RateStats with rate_of. read_llama_cli_rates tries the one-line summary on
 * stdout, then the eval-time lines on stdout, then on stderr. It looks for an Error: line only
 * when none of these gave a positive generation rate. The load-time and version readers each stop
 * at the first line that matches.
 */
#include "tuner/llama_output.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/json_forms.hpp"
#include "core/text.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

// Only a non-negative integer JSON number passes: 512.0 or -1 is an error naming the key.
Expected<uint64_t> unsigned_member(const OrderedJson& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return fail(std::string("a row has no \"") + key + "\"");
  if (!it->is_number_unsigned())
    return fail(std::string("\"") + key + "\" is not a whole number: " + it->dump());
  return it->get<uint64_t>();
}

// Any finite, non-negative JSON number passes, integer or float; a rate of 0 passes here and is
// judged by the caller.
Expected<double> rate_member(const OrderedJson& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return fail(std::string("a row has no \"") + key + "\"");
  if (!it->is_number()) return fail(std::string("\"") + key + "\" is not a number: " + it->dump());
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < 0) return fail(std::string("\"") + key + "\" is " + it->dump());
  return v;
}

// The run count comes from samples_ts when the row has it, and that count must then equal -r;
// otherwise the asked runs are taken. With one run the deviation is set to 0, so a single sample
// never carries a spread.
Expected<RateStats> rate_of(const OrderedJson& row, uint32_t runs) {
  auto mean = rate_member(row, "avg_ts");
  if (!mean) return std::unexpected(mean.error());
  auto sd = rate_member(row, "stddev_ts");
  if (!sd) return std::unexpected(sd.error());
  uint32_t count = runs;
  if (auto s = row.find("samples_ts"); s != row.end()) {
    if (!s->is_array() || s->empty()) return fail("\"samples_ts\" is not a list of runs");
    if (s->size() != runs)
      return fail("a row holds " + std::to_string(s->size()) + " runs where -r " +
                  std::to_string(runs) + " was asked");
    // After the equality check above the size already fits in uint32_t, so the clamp only makes
    // the narrowing explicit.
    count = static_cast<uint32_t>(std::min<size_t>(s->size(), UINT32_MAX));
  }
  // Reached only when -r 0 was asked and the row has no samples_ts.
  if (count == 0) return fail("no runs");
  return RateStats{count, *mean, count > 1 ? *sd : 0.0};
}

// A member the row echoes must hold what the command line said; a row
// without it says nothing against the answer.
Status echoes(const OrderedJson& row, const char* key, uint64_t asked, const char* flag) {
  auto it = row.find(key);
  if (it == row.end()) return {};
  // The echo must be an unsigned integer equal to the asked value: an echoed 4.0 for -t 4 is a
  // mismatch.
  if (it->is_number_unsigned() && it->get<uint64_t>() == asked) return {};
  return fail("a row answers " + std::string(key) + " " + it->dump() + " where " + flag + " " +
              std::to_string(asked) + " was asked");
}

Status answers_the_configuration(const OrderedJson& row, const LlamaBenchAsk& asked) {
  if (auto s = echoes(row, "n_threads", asked.threads, "-t"); !s) return s;
  if (auto s = echoes(row, "n_gpu_layers", asked.gpu_layers, "-ngl"); !s) return s;
  // Builds differ in whether the folder is echoed too; the name decides.
  auto file = row.find("model_filename");
  // Only the last path component is compared, so "/models/a.gguf" and "a.gguf" both answer
  // "a.gguf"; an echo that is not a string fails.
  if (file != row.end() && !asked.model_file_name.empty() &&
      !(file->is_string() &&
        std::filesystem::path(file->get<std::string>()).filename() == asked.model_file_name))
    return fail("a row measured model " + file->dump() + " where " +
                OrderedJson(asked.model_file_name).dump() + " was asked");
  // Compared as text, so asked.tensor_split matches only when it is written the way
  // llama_bench_split_echo writes it.
  auto split = row.find("tensor_split");
  if (split != row.end() && !asked.tensor_split.empty() &&
      !(split->is_string() && split->get<std::string>() == asked.tensor_split))
    return fail("a row measured the split " + split->dump() + " where -ts " + asked.tensor_split +
                " was asked");
  return {};
}

// A missing word, an unparsable word, an infinity and NaN all become nullopt, so callers treat
// them alike.
std::optional<double> finite_number(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  auto v = parse_f64(*word);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// Keeps the last line that holds a finite generation rate, so a later summary replaces an earlier
// one; its prompt rate may be absent.
std::optional<LlamaCliRates> summary_rates(const std::vector<std::string_view>& lines) {
  std::optional<LlamaCliRates> last;
  for (std::string_view line : lines) {
    if (line.find("Generation:") == std::string_view::npos ||
        line.find("t/s") == std::string_view::npos)
      continue;
    auto generation = finite_number(first_word_after(line, "Generation:"));
    if (!generation) continue;
    last = LlamaCliRates{finite_number(first_word_after(line, "Prompt:")), *generation};
  }
  return last;
}

// The line is rejected when the word before "eval time" is "prompt", since that line carries the
// prompt rate. The prompt rate comes from the first "prompt eval time" line and stays empty when
// that line holds no finite rate.
std::optional<LlamaCliRates> eval_time_rates(const std::vector<std::string_view>& lines) {
  auto line = find_generation_line(lines, "eval time", "tokens per second");
  if (!line || last_word_before(*line, "eval time") == "prompt") return std::nullopt;
  auto generation = finite_number(last_word_before(*line, "tokens per second"));
  if (!generation) return std::nullopt;
  LlamaCliRates rates{std::nullopt, *generation};
  for (std::string_view l : lines)
    if (l.find("prompt eval time") != std::string_view::npos) {
      rates.prompt_tps = finite_number(last_word_before(l, "tokens per second"));
      break;
    }
  return rates;
}

}  // namespace

// Trailing proportions at or below zero are dropped: {0.5, 0.25, 0} gives "0.50/0.25". The first
// entry is always written, so an empty list gives "0.00".
std::string llama_bench_split_echo(const std::vector<double>& ts) {
  size_t last = 0;
  for (size_t i = 0; i < ts.size(); ++i)
    if (ts[i] > 0) last = i;
  std::string out;
  for (size_t i = 0; i <= last; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", i < ts.size() ? ts[i] : 0.0);
    out += (i ? "/" : "") + std::string(buf);
  }
  return out;
}

Expected<LlamaBenchFigures> read_llama_bench_json(std::string_view text,
                                                  const LlamaBenchAsk& asked) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail_with(parsed.error(), "llama-bench printed no JSON");
  if (!parsed->is_array()) return fail("llama-bench printed JSON that is not a list of rows");
  LlamaBenchFigures figures;
  bool have_generation = false;
  for (const OrderedJson& row : *parsed) {
    if (!row.is_object()) return fail("llama-bench printed a row that is not an object");
    auto n_prompt = unsigned_member(row, "n_prompt");
    if (!n_prompt) return fail_with(n_prompt.error(), "llama-bench JSON");
    auto n_gen = unsigned_member(row, "n_gen");
    if (!n_gen) return fail_with(n_gen.error(), "llama-bench JSON");
    // Rows with both counts positive or both zero are passed over; only pure prompt rows or pure
    // generation rows are read.
    if ((*n_prompt > 0) == (*n_gen > 0)) continue;
    if (*n_gen > 0 && *n_gen != asked.gen_tokens)
      return fail("llama-bench answered n_gen " + std::to_string(*n_gen) + " where -n " +
                  std::to_string(asked.gen_tokens) + " was asked");
    // With -p 0 asked, any prompt row fails here, so a prompt row is kept only when a prompt was
    // asked for.
    if (*n_prompt > 0 && *n_prompt != asked.prompt_tokens)
      return fail("llama-bench answered n_prompt " + std::to_string(*n_prompt) + " where -p " +
                  std::to_string(asked.prompt_tokens) + " was asked");
    if (auto s = answers_the_configuration(row, asked); !s)
      return fail_with(s.error(), "llama-bench JSON");
    auto rate = rate_of(row, asked.runs);
    if (!rate) return fail_with(rate.error(), "llama-bench JSON");
    // A generation mean of 0 is an error, while a prompt row may carry 0.
    if (*n_gen > 0) {
      if (have_generation) return fail("llama-bench printed more than one generation row");
      if (!(rate->mean > 0)) return fail("llama-bench measured no generation (avg_ts 0)");
      figures.generation = *rate;
      have_generation = true;
    } else {
      if (figures.prompt) return fail("llama-bench printed more than one prompt row");
      figures.prompt = *rate;
    }
    // The last row holding a string build_commit sets it; other rows leave it unchanged.
    if (auto commit = row.find("build_commit"); commit != row.end() && commit->is_string())
      figures.build_commit = commit->get<std::string>();
  }
  // Also covers an empty array and an array whose rows were all passed over.
  if (!have_generation) return fail("llama-bench printed no generation row (n_gen > 0)");
  return figures;
}

Expected<LlamaCliRates> read_llama_cli_rates(std::string_view out, std::string_view err) {
  const auto out_lines = split_lines(out);
  auto rates = summary_rates(out_lines);
  if (!rates) rates = eval_time_rates(out_lines);
  if (!rates) rates = eval_time_rates(split_lines(err));
  // A prompt rate at or below zero is dropped rather than failing the run; only the generation
  // rate must be positive.
  if (rates && rates->generation_tps > 0) {
    if (rates->prompt_tps && !(*rates->prompt_tps > 0)) rates->prompt_tps.reset();
    return *rates;
  }
  // The reply is model output and may say anything; an error line only
  // explains a run that measured nothing.
  for (std::string_view line : out_lines) {
    std::string_view t = trim(line);
    // Drops the six characters of "Error:" and the blanks around the message.
    if (t.starts_with("Error:")) return fail("llama-cli: " + std::string(trim(t.substr(6))));
  }
  // No rates found at all and a non-positive generation rate give different messages; the second
  // shows the figure to one decimal.
  if (!rates) return fail("could not read the rates llama-cli printed");
  return fail("llama-cli measured no generation (Generation: " +
              format_fixed(rates->generation_tps, 1) + " t/s)");
}

// Expects "= <number> ms" after the words "load time", which the offset 9 skips. A line with other
// words, or with a negative or non-finite value, is passed over and the search goes on.
std::optional<double> read_load_time_ms(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (line.find("load time") == std::string_view::npos) continue;
    auto words = split_whitespace(line.substr(line.find("load time") + 9));
    if (words.size() < 3 || words[0] != "=" || words[2] != "ms") continue;
    auto v = parse_f64(words[1]);
    if (v && std::isfinite(*v) && *v >= 0) return *v;
  }
  return std::nullopt;
}

std::optional<std::string> read_tool_version(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    std::string_view t = trim(line);
    if (!t.starts_with("version:")) continue;
    std::string_view rest = trim(t.substr(8));
    // An empty value on the first version: line gives nullopt without looking at later lines.
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

}  // namespace bc
