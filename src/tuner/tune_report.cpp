/*
 * Turns a TuneReport into text: a Markdown summary with one table row per configuration, a CSV of
 * the same rows, and an ordered JSON document. It also gives the winner's llama-quantize and
 * llama-cli lines and the FROM and PARAMETER lines of an Ollama Modelfile. The three renderers
 * share small cell helpers. The two winner outputs share winner_file, which decides whether the
 * winner runs from the model, from a file the run kept, or from a file that must be made first. A
 * non-empty RPC endpoint list marks a split run. It adds the tensor-split columns to the Markdown
 * and CSV tables and the device list to the JSON hardware.
 */
#include "tuner/tune_report.hpp"

#include <filesystem>

#include "core/json_forms.hpp"
#include "core/text.hpp"
#include "plan/split_plan.hpp"
#include "runtime/rpc_devices.hpp"
#include "tuner/split_runs.hpp"

namespace bc {
namespace {

// A single run has no spread to show.
std::string rate_cell(const std::optional<RateStats>& r) {
  if (!r) return "";
  // Three runs with mean 12.34 and sd 0.56 print "12.3 ± 0.6". A single run prints "12.3 (1 run)"
  // instead of a zero spread.
  if (r->count <= 1) return format_fixed(r->mean, 1) + " (1 run)";
  return format_fixed(r->mean, 1) + " \u00b1 " + format_fixed(r->stddev, 1);
}

std::string hardware_text(const TuneHardware& h) {
  std::string text = h.cpu + ", " + h.simd + ", " + std::to_string(h.logical_cores) +
                     " logical / " + std::to_string(h.physical_cores) + " physical cores, " +
                     std::to_string(h.ram_total_mb) + " MB RAM, ";
  // Only the GPU part is optional; without one the text ends in "no GPU".
  text += h.gpu ? "GPU " + h.gpu->name + " (" + std::to_string(h.gpu->vram_mb) + " MB)" : "no GPU";
  return text;
}

// "RPC0[10.0.0.2:50052] (CPU, 7800 of 16000 MiB free), ..."
std::string devices_text(const TuneHardware& h) {
  std::string text;
  // Shifting right by 20 bits turns bytes into whole MiB, rounded down. The separator goes before
  // every device but the first.
  for (const SplitDevice& d : h.devices)
    text += (text.empty() ? "" : ", ") + d.name + " (" + d.description + ", " +
            std::to_string(d.free_bytes >> 20) + " of " + std::to_string(d.memory_bytes >> 20) +
            " MiB free)";
  // An empty device list still gives text, so the RPC line never ends bare.
  return text.empty() ? "none listed" : text;
}

// Only a listed RPC endpoint makes a run split; devices alone do not.
bool across_hosts(const TuneReport& r) { return !r.hardware.rpc.empty(); }

// The -ts cell: the proportions as -ts takes them (none: llama.cpp's
// default), and the layout's name.
std::string split_cell(const TuneRow& row) {
  const std::string ts = tensor_split_argument(row.candidate.tensor_split);
  if (row.split.empty()) return ts;
  // Either part may be empty. Without a layout name only the proportions show, and without
  // proportions (llama.cpp's default) only the name shows. With both, the cell reads "proportions
  // (name)".
  return ts.empty() ? row.split : ts + " (" + row.split + ")";
}

std::string tool_text(const TuneReport& r) {
  std::string text = r.tool + " " + r.tool_version;
  if (!r.quantize_tool.empty()) text += "; files made with " + r.quantize_tool;
  return text;
}

std::string settings_text(const TuneReport& r) {
  return "context " + std::to_string(r.context) + ", prompt " + std::to_string(r.prompt_tokens) +
         " and generation " + std::to_string(r.gen_tokens) + " tokens, " +
         std::to_string(r.repetitions) + " full-length runs; screening: prompt " +
         std::to_string(r.screening_prompt_tokens) + " and generation " +
         std::to_string(r.screening_gen_tokens) + " tokens, 1 run";
}

std::string budgets_text(const TuneReport& r) {
  std::string text;
  // Only the budgets that were set are joined, comma-separated; with none set the cell reads
  // "none".
  auto add = [&](std::string part) { text += (text.empty() ? "" : ", ") + part; };
  if (r.max_latency_ms) add("latency " + format_fixed(*r.max_latency_ms, 2) + " ms per token");
  if (r.memory_budget_mb) add("memory " + format_fixed(*r.memory_budget_mb, 1) + " MB");
  if (r.time_budget_s) add("time " + format_fixed(*r.time_budget_s, 1) + " s");
  return text.empty() ? "none" : text;
}

std::string count_text(uint32_t n, const char* one, const char* many) {
  // Only exactly 1 takes the singular, so 0 reads "0 threads".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string candidate_text(const TuneReport& r, const TuneCandidate& c) {
  // Across hosts the GPU layer count gives way to split_text's description of the split.
  if (across_hosts(r))
    return c.quantization + ", " + count_text(c.threads, "thread", "threads") + ", " +
           split_text(c);
  return c.quantization + ", " + count_text(c.threads, "thread", "threads") + ", " +
         count_text(c.gpu_layers, "GPU layer", "GPU layers");
}

std::string best_text(const TuneReport& r) {
  if (!r.best) return "none: " + r.best_reason;
  // A winner must index a row that has a measurement, because its generation rate is read here
  // without a check.
  const TuneRow& row = r.rows[*r.best];
  return candidate_text(r, row.candidate) + ": generation " +
         rate_cell(row.measurement->generation) + " t/s";
}

// One table cell: no line breaks, no bare column separators.
std::string markdown_cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Pipes are escaped and line breaks are flattened to spaces, so the text stays inside its
    // table cell. Every other character passes through as it is.
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string csv_field(std::string_view text) {
  // A field with no comma, quote or line break passes unchanged. Any other field is wrapped in
  // double quotes with each inner quote doubled.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// "20.0 at 512 tokens": the KV cache in a peak grows with the context.
std::string peak_cell(const Measurement& m) {
  // For example, 20480 KiB measured at a context of 512 gives "20.0 at 512 tokens".
  std::string text = format_fixed(peak_memory_mb(m), 1);
  if (m.context) text += " at " + std::to_string(*m.context) + " tokens";
  return text;
}

std::string number_or_empty(std::optional<double> v, int decimals) {
  return v ? format_fixed(*v, decimals) : "";
}

OrderedJson rate_json(const std::optional<RateStats>& r) {
  // A missing rate becomes JSON null, not an empty object.
  if (!r) return nullptr;
  OrderedJson v = OrderedJson::object();
  v["runs"] = r->count;
  v["mean"] = r->mean;
  v["stddev"] = r->stddev;
  return v;
}

OrderedJson optional_number(std::optional<double> v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

const TuneReport::ModelFile* file_of(const TuneReport& r, const std::string& quantization) {
  auto it = r.files.find(quantization);
  // Null when the run recorded no file for this quantization.
  return it == r.files.end() ? nullptr : &it->second;
}

// Where a kept file of this quantization goes: beside the model.
std::string kept_file_path(const TuneReport& r, const std::string& quantization) {
  std::filesystem::path model(r.model_path);
  std::string stem = model.stem().string();
  if (stem.empty()) stem = "model";
  // A model at /m/llama.gguf with Q4_K_M gives /m/llama-Q4_K_M.gguf, and a path with no stem falls
  // back to "model". The .gguf extension holds because both callers of winner_file return early
  // for any model that is not GGUF.
  return (model.parent_path() / (stem + "-" + quantization + ".gguf")).string();
}

}  // namespace

std::string report_markdown(const TuneReport& r) {
  std::string out = "# Tune report: " + markdown_cell(r.model_path) + "\n\n";
  out += "- model: " + markdown_cell(r.model_path) + " (" + r.model_format +
         (r.model_type ? ", " + markdown_cell(*r.model_type) : std::string()) + ")\n";
  out += "- measured with: " + markdown_cell(tool_text(r)) + "\n";
  out += "- hardware: " + markdown_cell(hardware_text(r.hardware)) + "\n";
  // The RPC line appears only for split runs, with the endpoints as --rpc takes them followed by
  // the devices behind them.
  if (across_hosts(r))
    out += "- split across RPC servers " + markdown_cell(rpc_argument(r.hardware.rpc)) + ": " +
           markdown_cell(devices_text(r.hardware)) + "\n";
  out += "- settings: " + settings_text(r) + "\n";
  out += "- budgets: " + budgets_text(r) + "\n";
  out += "- best: " + markdown_cell(best_text(r)) + "\n";
  out += "- " + std::to_string(r.measurements) + " tool runs and " +
         std::to_string(r.cached_measurements) + " cached measurements in " +
         format_fixed(r.wall_seconds, 1) + " s\n\n";
  // The header and separator rows are built in two halves so that the tensor split column follows
  // gpu layers. Both halves must stay in step with the cells below: 11 columns on one host, 12
  // across hosts.
  const bool split = across_hosts(r);
  out += split ? "| quantization | threads | gpu layers | tensor split "
               : "| quantization | threads | gpu layers ";
  out += "| stage | status | generation t/s | prompt t/s | ms/token | peak MB | load ms | note |\n";
  out += split ? "|---|---:|---:|---|" : "|---|---:|---:|";
  out += "---|---|---:|---:|---:|---:|---:|---|\n";
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const TuneRow& row = r.rows[i];
    const auto& m = row.measurement;
    std::string status(name(row.status));
    // best is compared with the row index, so the bold mark falls on one row, or on none without a
    // winner.
    if (r.best == i) status += " **best**";
    if (m && m->from_cache) status += " (cached)";
    // A row without a measurement still shows its candidate, stage, status and note, with the
    // figure cells left empty.
    out += "| " + markdown_cell(row.candidate.quantization) + " | " +
           std::to_string(row.candidate.threads) + " | " +
           std::to_string(row.candidate.gpu_layers) + " | " +
           (split ? markdown_cell(split_cell(row)) + " | " : std::string()) +
           std::string(name(row.stage)) + " | " + status + " | " +
           (m ? rate_cell(m->generation) : "") + " | " + (m ? rate_cell(m->prompt) : "") + " | " +
           (m ? format_fixed(latency_ms(*m), 2) : "") + " | " + (m ? peak_cell(*m) : "") + " | " +
           (m ? number_or_empty(m->load_ms, 1) : "") + " | " + markdown_cell(row.note) + " |\n";
  }
  return out;
}

std::string report_csv(const TuneReport& r) {
  const bool split = across_hosts(r);
  std::string out = split ? "quantization,threads,gpu_layers,tensor_split,split,"
                          : "quantization,threads,gpu_layers,";
  // 17 columns in all on one host, 19 across hosts. The fields pushed per row must match this
  // header in count and order.
  out +=
      "stage,status,best,generation_tps,generation_tps_sd,generation_runs,prompt_tps,"
      "prompt_tps_sd,latency_ms,peak_memory_mb,measured_context,load_ms,from_cache,note\n";
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const TuneRow& row = r.rows[i];
    const auto& m = row.measurement;
    std::vector<std::string> f = {csv_field(row.candidate.quantization),
                                  std::to_string(row.candidate.threads),
                                  std::to_string(row.candidate.gpu_layers)};
    if (split) {
      f.push_back(csv_field(tensor_split_argument(row.candidate.tensor_split)));
      f.push_back(csv_field(row.split));
    }
    // Stage and status names are fixed words without commas or quotes, so they skip csv_field.
    f.insert(f.end(), {std::string(name(row.stage)), std::string(name(row.status)),
                       r.best == i ? "true" : "false"});
    if (m) {
      // Numbers are written unquoted and with more decimals than the Markdown table: three for
      // rates, four for latency.
      f.push_back(format_fixed(m->generation.mean, 3));
      f.push_back(format_fixed(m->generation.stddev, 3));
      f.push_back(std::to_string(m->generation.count));
      f.push_back(m->prompt ? format_fixed(m->prompt->mean, 3) : "");
      f.push_back(m->prompt ? format_fixed(m->prompt->stddev, 3) : "");
      f.push_back(format_fixed(latency_ms(*m), 4));
      f.push_back(format_fixed(peak_memory_mb(*m), 1));
      f.push_back(m->context ? std::to_string(*m->context) : "");
      f.push_back(number_or_empty(m->load_ms, 2));
      f.push_back(m->from_cache ? "true" : "false");
    } else {
      // Ten empty fields stand in for the ten measurement columns and keep the note in its own
      // column.
      f.insert(f.end(), 10, "");
    }
    f.push_back(csv_field(row.note));
    // Fields are joined with commas, and each row ends in a bare newline.
    for (size_t k = 0; k < f.size(); ++k) out += (k ? "," : "") + f[k];
    out += "\n";
  }
  return out;
}

std::string report_json(const TuneReport& r) {
  OrderedJson v = OrderedJson::object();
  OrderedJson model = OrderedJson::object();
  // Paths, device names, descriptions and notes go through decode_utf8_lossy before they enter the
  // JSON. Fixed names and numbers are written as they are.
  model["path"] = decode_utf8_lossy(r.model_path);
  model["format"] = r.model_format;
  model["type"] = r.model_type ? OrderedJson(*r.model_type) : OrderedJson(nullptr);
  v["model"] = std::move(model);
  OrderedJson tool = OrderedJson::object();
  tool["name"] = r.tool;
  tool["version"] = r.tool_version;
  // An empty quantize tool becomes null, not an empty string.
  tool["quantize_tool"] = r.quantize_tool.empty() ? OrderedJson(nullptr)
                                                  : OrderedJson(decode_utf8_lossy(r.quantize_tool));
  v["tool"] = std::move(tool);
  OrderedJson hw = OrderedJson::object();
  hw["cpu"] = r.hardware.cpu;
  hw["simd"] = r.hardware.simd;
  hw["logical_cores"] = r.hardware.logical_cores;
  hw["physical_cores"] = r.hardware.physical_cores;
  hw["ram_total_mb"] = r.hardware.ram_total_mb;
  if (r.hardware.gpu) {
    OrderedJson gpu = OrderedJson::object();
    gpu["name"] = r.hardware.gpu->name;
    gpu["vram_mb"] = r.hardware.gpu->vram_mb;
    hw["gpu"] = std::move(gpu);
  } else {
    hw["gpu"] = nullptr;
  }
  // rpc is null on one host. Across hosts it holds the endpoints and each listed device with its
  // memory in bytes.
  if (across_hosts(r)) {
    OrderedJson rpc = OrderedJson::object();
    rpc["endpoints"] = r.hardware.rpc;
    OrderedJson devices = OrderedJson::array();
    for (const SplitDevice& d : r.hardware.devices) {
      OrderedJson dj = OrderedJson::object();
      dj["name"] = decode_utf8_lossy(d.name);
      dj["endpoint"] = d.endpoint;
      dj["description"] = decode_utf8_lossy(d.description);
      dj["memory_bytes"] = d.memory_bytes;
      dj["free_bytes"] = d.free_bytes;
      devices.push_back(std::move(dj));
    }
    rpc["devices"] = std::move(devices);
    hw["rpc"] = std::move(rpc);
  } else {
    hw["rpc"] = nullptr;
  }
  v["hardware"] = std::move(hw);
  OrderedJson settings = OrderedJson::object();
  settings["context"] = r.context;
  settings["prompt_tokens"] = r.prompt_tokens;
  settings["gen_tokens"] = r.gen_tokens;
  settings["repetitions"] = r.repetitions;
  settings["screening_prompt_tokens"] = r.screening_prompt_tokens;
  settings["screening_gen_tokens"] = r.screening_gen_tokens;
  settings["max_latency_ms"] = optional_number(r.max_latency_ms);
  settings["memory_budget_mb"] = optional_number(r.memory_budget_mb);
  settings["time_budget_s"] = optional_number(r.time_budget_s);
  v["settings"] = std::move(settings);
  OrderedJson rows = OrderedJson::array();
  for (const TuneRow& row : r.rows) {
    OrderedJson j = OrderedJson::object();
    j["quantization"] = row.candidate.quantization;
    j["threads"] = row.candidate.threads;
    j["gpu_layers"] = row.candidate.gpu_layers;
    // An empty split list or layout name becomes null, so rows from one host carry no empty arrays
    // or strings.
    j["tensor_split"] = row.candidate.tensor_split.empty()
                            ? OrderedJson(nullptr)
                            : OrderedJson(row.candidate.tensor_split);
    j["split"] = row.split.empty() ? OrderedJson(nullptr) : OrderedJson(row.split);
    j["stage"] = name(row.stage);
    j["status"] = name(row.status);
    const auto& m = row.measurement;
    j["generation"] = m ? rate_json(m->generation) : OrderedJson(nullptr);
    j["prompt"] = m ? rate_json(m->prompt) : OrderedJson(nullptr);
    j["latency_ms"] = m ? OrderedJson(latency_ms(*m)) : OrderedJson(nullptr);
    j["peak_memory_mb"] = m ? OrderedJson(peak_memory_mb(*m)) : OrderedJson(nullptr);
    j["measured_context"] = m && m->context ? OrderedJson(*m->context) : OrderedJson(nullptr);
    j["load_ms"] = m ? optional_number(m->load_ms) : OrderedJson(nullptr);
    // False both for an uncached measurement and for a row with no measurement.
    j["from_cache"] = m && m->from_cache;
    const auto* file = file_of(r, row.candidate.quantization);
    // A file removed at the end of the run is not worth naming.
    j["file"] =
        file && file->stays ? OrderedJson(decode_utf8_lossy(file->path)) : OrderedJson(nullptr);
    j["note"] = decode_utf8_lossy(row.note);
    rows.push_back(std::move(j));
  }
  v["rows"] = std::move(rows);
  v["best"] = r.best ? OrderedJson(*r.best) : OrderedJson(nullptr);
  // best and best_reason exclude each other, so exactly one of the two is null.
  v["best_reason"] = r.best ? OrderedJson(nullptr) : OrderedJson(decode_utf8_lossy(r.best_reason));
  v["wall_seconds"] = r.wall_seconds;
  v["measurements"] = r.measurements;
  v["cached_measurements"] = r.cached_measurements;
  return write_json(v);
}

namespace {

// The file the winner runs from: the model itself for its own type, else
// the made file when it stays, else where a kept copy would go (with the
// line that makes it).
struct WinnerFile {
  std::string path;
  std::optional<std::string> make_line;
};

WinnerFile winner_file(const TuneReport& r, const TuneCandidate& c) {
  const bool own = c.quantization == kOriginalQuantization ||
                   (r.model_type && upper_ascii(*r.model_type) == c.quantization);
  if (own) return {r.model_path, std::nullopt};
  const auto* file = file_of(r, c.quantization);
  // A made file is used only when it stays after the run; a file the run removed is never named.
  if (file && file->stays) return {file->path, std::nullopt};
  const std::string path = kept_file_path(r, c.quantization);
  // Otherwise the output names where a kept copy would go, plus a llama-quantize line that makes
  // it, with both paths shell-quoted.
  return {path, "llama-quantize " + shell_quote(r.model_path) + " " + shell_quote(path) + " " +
                    c.quantization};
}

}  // namespace

std::optional<std::string> winner_command_line(const TuneReport& r) {
  // Runs without a winner and ONNX models get no command line.
  if (!r.best || r.model_format != "gguf") return std::nullopt;
  const TuneCandidate& c = r.rows[*r.best].candidate;
  const WinnerFile file = winner_file(r, c);
  // The make line, when there is one, comes first so the file exists before llama-cli runs.
  std::string out = file.make_line ? *file.make_line + "\n" : "";
  out += "llama-cli -m " + shell_quote(file.path) + " --threads " + std::to_string(c.threads) +
         " --n-gpu-layers " + std::to_string(c.gpu_layers) + " --ctx-size " +
         std::to_string(r.context);
  // The context is the run's own setting, not a per-row value. Across hosts, the endpoints and the
  // winner's -ts proportions are appended.
  if (!r.hardware.rpc.empty()) out += " --rpc " + shell_quote(rpc_argument(r.hardware.rpc));
  if (!c.tensor_split.empty()) out += " --tensor-split " + tensor_split_argument(c.tensor_split);
  return out;
}

namespace {

std::unexpected<Error> not_in_a_modelfile(const std::string& path) {
  // The path is shown as a JSON string, so the line break or quote at fault appears escaped in the
  // message.
  return fail("an Ollama Modelfile cannot name " +
              write_json(OrderedJson(decode_utf8_lossy(path))) +
              ": a line break or a double quote in a path would end its value");
}

// A path as one Modelfile value. Ollama reads a value to the end of its line
// and trims the blanks around it, or takes it between double quotes; a line
// break or a double quote cannot be carried either way.
Expected<std::string> modelfile_value(const std::string& path) {
  // A line break or double quote is refused outright. A path with blanks at either end is written
  // between double quotes, so Ollama's trimming cannot drop them; any other path stays bare.
  if (path.find_first_of("\r\n\"") != std::string::npos) return not_in_a_modelfile(path);
  const bool blank_at_an_end = trim(path).size() != path.size();
  return blank_at_an_end ? "\"" + path + "\"" : path;
}

}  // namespace

Expected<std::optional<std::string>> winner_modelfile(const TuneReport& r) {
  // Beyond the cases with no command line, split runs get no Modelfile either. An empty optional
  // here means success with nothing to write, not an error.
  if (!r.best || r.model_format != "gguf" || across_hosts(r)) return std::nullopt;
  const TuneCandidate& c = r.rows[*r.best].candidate;
  const WinnerFile file = winner_file(r, c);
  // The FROM value is checked before any text is built, so an unusable path gives only the error,
  // never partial lines.
  auto from = modelfile_value(file.path);
  if (!from) return std::unexpected(from.error());
  // The comment line quotes the model's path for a shell, line breaks and all.
  if (file.make_line && r.model_path.find_first_of("\r\n") != std::string::npos)
    return not_in_a_modelfile(r.model_path);
  std::string out = file.make_line ? "# the file is made by: " + *file.make_line + "\n" : "";
  // num_gpu carries the GPU layer count and num_ctx the run's context. A winner that runs from the
  // model itself gets no comment line.
  return out + "FROM " + *from + "\nPARAMETER num_thread " + std::to_string(c.threads) +
         "\nPARAMETER num_gpu " + std::to_string(c.gpu_layers) + "\nPARAMETER num_ctx " +
         std::to_string(r.context) + "\n";
}

}  // namespace bc
