#pragma once
// What a tuning run hands back: every row with its evidence, the winner or
// why there is none, and what the figures were measured with. Rendered as
// Markdown, CSV and JSON, and as the winner's command line and Ollama
// Modelfile lines.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "plan/split_records.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

struct TuneHardware {
  std::string cpu;
  std::string simd;
  uint32_t logical_cores = 0;
  uint32_t physical_cores = 0;
  uint64_t ram_total_mb = 0;
  std::optional<GpuInfo> gpu;
  // Across RPC servers: their endpoints, and the devices llama.cpp listed
  // behind them (in -ts order).
  std::vector<std::string> rpc = {};
  std::vector<SplitDevice> devices = {};
  bool operator==(const TuneHardware&) const = default;
};

struct TuneReport {
  std::string model_path;
  std::string model_format;               // "gguf" / "onnx"
  std::optional<std::string> model_type;  // the file's own type, when known
  std::string tool;                       // "llama-bench", "llama-cli", "onnx_runner.py"
  std::string tool_version;
  std::string quantize_tool;  // the llama-quantize or ONNX quantize runner used, or empty
  TuneHardware hardware;

  uint32_t context = 0;
  uint32_t prompt_tokens = 0;
  uint32_t gen_tokens = 0;
  uint32_t repetitions = 0;
  uint32_t screening_prompt_tokens = 0;
  uint32_t screening_gen_tokens = 0;
  std::optional<double> max_latency_ms;
  std::optional<double> memory_budget_mb;
  std::optional<double> time_budget_s;

  std::vector<TuneRow> rows;
  std::optional<size_t> best;
  std::string best_reason;  // why there is no winner

  // The file each quantization was measured on, and whether it is still
  // there after the run.
  struct ModelFile {
    std::string path;
    bool stays = false;
    bool operator==(const ModelFile&) const = default;
  };
  std::map<std::string, ModelFile> files;

  double wall_seconds = 0.0;
  uint32_t measurements = 0;         // tool runs this call started
  uint32_t cached_measurements = 0;  // answered from the cache
  bool operator==(const TuneReport&) const = default;
};

std::string report_markdown(const TuneReport& report);
// Plain CSV: a header row and one row per configuration. What the rows were
// measured with (model, tools, hardware, settings) is in the Markdown and
// JSON forms. Across RPC servers two columns follow gpu_layers: the row's
// tensor_split (as -ts takes it) and the split layout it comes from.
std::string report_csv(const TuneReport& report);
// Compact JSON.
std::string report_json(const TuneReport& report);

// The winner's llama.cpp command line (preceded by the llama-quantize line
// that makes its file when the run did not keep it); absent without a
// winner or for an ONNX model. Across RPC servers it names them and the
// winner's -ts.
std::optional<std::string> winner_command_line(const TuneReport& report);
// FROM and PARAMETER lines of an Ollama Modelfile for the winner; absent
// as the command line is, and for a winner split across RPC servers, which
// Ollama cannot run. A path that a Modelfile cannot carry (a line
// break or a double quote in it) is an error naming it, never extra lines.
[[nodiscard]] Expected<std::optional<std::string>> winner_modelfile(const TuneReport& report);

}  // namespace bc
