/*
 * Measures Ollama by running `ollama run` with a tag derived from the model's file name, reading
 * the statistics from its standard error. load_model computes and stores the tag that
 * run_inference later passes on the command line; initialize stores the tool path and
 * configuration. The tag is built by lower-casing the file stem and turning each code point that
 * is not alphanumeric into '-'. "Alphanumeric" is judged by ASCII ranges, a table of Unicode
 * "other number" ranges, and the C library's UTF-8 wide-character class. The parsers read the rate
 * line and, when they can, a per-token latency from a Go duration and a token count.
 */
#include "runtime/ollama_adapter.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace bc {
namespace {

// The last path component as a path walk sees it: "." components and
// trailing '/' do not count, and ".." or the root has no file name.
std::optional<std::string_view> file_name(std::string_view path) {
  // E.g. "models/llama.gguf/" gives "llama.gguf"; "dir/.." and "/" give nullopt.
  std::optional<std::string_view> last;
  for (std::string_view piece : split_char(path, '/'))
    if (!piece.empty() && piece != ".") last = piece;
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::string_view stem(std::string_view name) {
  size_t dot = name.rfind('.');
  // A leading dot is not an extension: ".hidden" stays whole, while "llama.Q4.gguf" gives
  // "llama.Q4".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// General category No (superscripts, fractions, circled numbers, ...): numeric
// in the Unicode sense, but outside the C library's alnum class, which covers
// letters, other alphabetic marks and symbols, Nd and Nl only (Unicode 14).
constexpr std::pair<char32_t, char32_t> kOtherNumbers[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x9F4, 0x9F9},
    {0xB72, 0xB77},     {0xBF0, 0xBF2},     {0xC78, 0xC7E},     {0xD58, 0xD5E},
    {0xD70, 0xD78},     {0xF2A, 0xF33},     {0x1369, 0x137C},   {0x17F0, 0x17F9},
    {0x19DA, 0x19DA},   {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},
    {0x2150, 0x215F},   {0x2189, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},
    {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3192, 0x3195},   {0x3220, 0x3229},
    {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},
    {0xA830, 0xA835},   {0x10107, 0x10133}, {0x10175, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F}, {0x10879, 0x1087F},
    {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E},
    {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
    {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065}, {0x111E1, 0x111F4},
    {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378},
    {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
    {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C},
};

bool is_other_number(char32_t c) {
  // The table must stay sorted by range start and free of overlaps. upper_bound finds the first
  // range starting after c, so only the range before it can contain c.
  auto it = std::upper_bound(std::begin(kOtherNumbers), std::end(kOtherNumbers), c,
                             [](char32_t v, const auto& range) { return v < range.first; });
  return it != std::begin(kOtherNumbers) && c <= std::prev(it)->second;
}

bool is_alphanumeric(char32_t c) {
  // ASCII is decided without a locale; OR-ing 0x20 folds 'A'..'Z' onto 'a'..'z' for a single
  // comparison.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (is_other_number(c)) return true;
  // The process's own locale may be "C"; the classes need a UTF-8 one.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8 != locale_t{} && iswalnum_l(static_cast<wint_t>(c), utf8);
}

// Decodes valid UTF-8 one code point at a time.
char32_t next_code_point(std::string_view s, size_t& i) {
  // Continuation bytes are read without bounds or format checks, so the input must be valid UTF-8.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = b(i);
  if (b0 < 0x80) return ++i, b0;
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

std::string ollama_model_tag(std::string_view model_path) {
  auto name = file_name(model_path);
  // Invalid UTF-8 is checked before lower-casing, because next_code_point depends on valid input.
  if (!name || !is_valid_utf8(stem(*name))) return "model";
  std::string lower = to_lower_unicode(stem(*name));
  std::string tag;
  tag.reserve(lower.size());
  // Each non-alphanumeric code point, however many bytes it has, becomes a single '-', and runs
  // are not merged. E.g. "Llama 3__8B" gives "llama-3--8b".
  for (size_t i = 0; i < lower.size();) {
    size_t start = i;
    char32_t c = next_code_point(lower, i);
    if (is_alphanumeric(c)) {
      tag.append(lower, start, i - start);
    } else {
      tag += '-';
    }
  }
  // A tag starting with '-' would reach ollama's command line as an option.
  tag.erase(0, tag.find_first_not_of('-'));
  return tag.empty() ? "model" : tag;
}

Status OllamaAdapter::initialize(const RuntimeConfig& config) {
  auto tool = find_executable("ollama");
  if (!tool) return fail(AdapterError::not_installed("ollama", std::string(kOllamaInstallHint)));
  state_.tool_path = *tool;
  state_.run_config = config;
  return {};
}

Status OllamaAdapter::load_model(const ModelProfile& model) {
  if (auto s = check_model_file(model.model_path); !s) return s;
  model_tag_ = ollama_model_tag(model.model_path);
  state_.loaded_model = model;
  return {};
}

Expected<BenchmarkResult> OllamaAdapter::run_inference(const std::string& prompt) const {
  if (auto s = check_ready(); !s) return std::unexpected(s.error());
  // model_tag_ is set only by load_model.
  if (!model_tag_) return fail(AdapterError::initialization_failed("model tag not set"));
  auto run = run_tool(*state_.tool_path, {"run", *model_tag_, prompt, "--verbose"},
                      "ollama exited non-zero: ");
  if (!run) return std::unexpected(run.error());
  // Ollama prints its --verbose statistics on standard error, not standard output.
  auto figures = parse_ollama_output(decode_utf8_lossy(run->err));
  if (!figures)
    return fail(AdapterError::inference_failed("could not parse timing output from ollama"));
  const RuntimeConfig& config = *state_.run_config;
  return BenchmarkResult{
      figures->tokens_per_sec, figures->latency_ms,
      planned_peak_memory_mb(*state_.loaded_model, config.quantization, config.gpu_layers)};
}

std::optional<double> parse_go_duration_ms(std::string_view text) {
  // Go prints durations as runs of number and unit: "1.5s", "523.456ms", "1m2.5s", "850µs".
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1e-6}, {"us", 1e-3}, {"\u00b5s", 1e-3}, {"ms", 1.0},
      {"h", 3.6e6}, {"m", 6e4},   {"s", 1e3}};
  if (text.empty()) return std::nullopt;
  double total = 0.0;
  // Each pass reads one number then one unit and adds it, e.g. "1m2.5s" gives 60000 + 2500 = 62500
  // ms.
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
      ++digits;
    auto number = parse_f64(text.substr(0, digits));
    if (!number) return std::nullopt;
    text.remove_prefix(digits);
    bool matched = false;
    for (const auto& [unit, scale] : kUnits) {
      if (!text.starts_with(unit)) continue;
      total += *number * scale;
      text.remove_prefix(unit.size());
      matched = true;
      break;
    }
    // A unit not in the table, or a bare number such as "0", makes the whole duration unreadable.
    if (!matched) return std::nullopt;
  }
  return total;
}

std::optional<TimingFigures> parse_ollama_output(std::string_view text) {
  auto lines = split_lines(text);
  auto rate_line = find_generation_line(lines, "eval rate", "tokens/s");
  if (!rate_line) return std::nullopt;
  auto rate_word = last_word_before(*rate_line, "tokens/s");
  auto rate = rate_word ? parse_f64(*rate_word) : std::nullopt;
  if (!rate) return std::nullopt;

  // The limit callers give is per token, and "eval duration" is the whole
  // generation: divide it by "eval count" when both are there.
  TimingFigures figures{*rate, 1000.0 / *rate};
  // If the line found has "prompt" just before the marker ("prompt eval duration"), the lambda
  // gives nullopt rather than searching on, and 1000 / rate is kept.
  auto generation_only = [&](std::string_view marker) -> std::optional<std::string_view> {
    auto line = find_generation_line(lines, marker);
    if (line && last_word_before(*line, marker) == "prompt") return std::nullopt;
    return line;
  };
  auto duration_line = generation_only("eval duration");
  auto count_line = generation_only("eval count");
  if (duration_line && count_line) {
    auto duration_words = split_whitespace(*duration_line);
    auto count_word = last_word_before(*count_line, "token(s)");
    auto duration =
        duration_words.empty() ? std::nullopt : parse_go_duration_ms(duration_words.back());
    auto count = count_word ? parse_f64(*count_word) : std::nullopt;
    // E.g. "2.5s" over a count of 50 gives 50 ms per token; a count below 1 keeps 1000 / rate.
    if (duration && count && *count >= 1.0) figures.latency_ms = *duration / *count;
  }
  return figures;
}

}  // namespace bc
