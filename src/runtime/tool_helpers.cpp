/*
 * Helpers shared by the runtime adapters: finding executables on PATH, trimming tool output,
 * estimating model memory, picking words and lines out of tool text, and running a measured child
 * process whose failures become inference errors. The memory estimate prefers a GGUF placement
 * plan and falls back to parameter count times bytes per weight.
 */
#include "runtime/tool_helpers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/saturating.hpp"
#include "core/text.hpp"
#include "model/gguf_reader.hpp"
#include "plan/memory_plan.hpp"

namespace bc {

std::optional<std::string> find_executable(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (std::string_view entry : split_char(path, ':')) {
    // An empty entry is the current directory, as the shell reads it.
    std::string candidate(entry);
    // A '/' is added only when missing; an empty entry leaves the bare name, which stat resolves
    // against the current directory.
    if (!candidate.empty() && candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st;
    // The candidate must be a regular file that this process may execute, so a directory or a
    // non-executable file of that name is skipped.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string tool_path_argument(const std::string& path) {
  // A leading '-' gets "./" so the tool cannot read the path as an option.
  return path.starts_with('-') ? "./" + path : path;
}

std::string output_text(std::string_view bytes) {
  return std::string(trim(decode_utf8_lossy(bytes)));
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

double bytes_per_weight(QuantizationStrategy quantization) {
  switch (quantization) {
    case QuantizationStrategy::F16:
      return 2.0;
    case QuantizationStrategy::Q8_0:
      return 1.0;
    case QuantizationStrategy::Q4_K_M:
      return 0.5;
    case QuantizationStrategy::Q4_0:
      return 0.5;
    case QuantizationStrategy::Int8:
      return 1.0;
    case QuantizationStrategy::Int4:
      return 0.5;
  }
  return 2.0;
}

uint64_t weights_only_memory_mb(std::optional<uint64_t> param_count,
                                QuantizationStrategy quantization) {
  if (!param_count) return 0;
  // Megabytes here are decimal: 7,000,000,000 parameters at 0.5 bytes each give 3500.
  return saturate_u64(static_cast<double>(*param_count) * bytes_per_weight(quantization) /
                      1'000'000.0);
}

uint64_t planned_peak_memory_mb(const ModelProfile& model, QuantizationStrategy quantization,
                                uint32_t gpu_layers) {
  if (model.format == ModelFormat::Gguf) {
    if (auto header = read_gguf(model.model_path)) {
      // Any failure to read the header, plan the file or place it falls back to the weights-only
      // estimate.
      if (auto plan = plan_gguf(*header, 0, std::nullopt, SimdLevel::None, PlanOptions{});
          plan && plan->file_type) {
        if (auto placed = placed_memory(*header, *plan->file_type, gpu_layers, SimdLevel::None,
                                        PlanOptions{})) {
          const uint64_t bytes = saturating_add(placed->cpu_bytes, placed->gpu_bytes);
          // Rounds bytes up to whole MiB: 1,048,577 bytes give 2.
          return (bytes + (uint64_t{1} << 20) - 1) >> 20;
        }
      }
    }
  }
  return weights_only_memory_mb(model.param_count, quantization);
}

std::optional<std::string_view> last_word_before(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto words = split_whitespace(line.substr(0, at));
  if (words.empty()) return std::nullopt;
  return words.back();
}

std::optional<std::string_view> first_word_after(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto words = split_whitespace(line.substr(at + marker.size()));
  if (words.empty()) return std::nullopt;
  return words.front();
}

std::optional<std::string_view> find_generation_line(const std::vector<std::string_view>& lines,
                                                     std::string_view marker,
                                                     std::string_view also) {
  std::optional<std::string_view> first;
  for (std::string_view line : lines) {
    if (line.find(marker) == std::string_view::npos || line.find(also) == std::string_view::npos)
      continue;
    // A line whose word before the marker is "prompt" is kept only as a fallback, so the first
    // matching line led by any other word wins.
    if (last_word_before(line, marker) != "prompt") return line;
    if (!first) first = line;
  }
  return first;
}

Expected<ProcessResult> run_tool(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view exit_prefix) {
  ProcessRequest job;
  job.program = program;
  job.args = args;
  job.kind = ChildKind::Measure;
  auto run = run_process(job);
  if (!run) {
    Error failed(AdapterError::inference_failed(run.error().message()));
    // The timeout mark is carried over so callers can still tell a timeout from other failures.
    if (run.error().timed_out()) failed.mark_timed_out();
    return std::unexpected(std::move(failed));
  }
  if (!run->success())
    return fail(AdapterError::inference_failed(std::string(exit_prefix) + output_text(run->err)));
  return run;
}

}  // namespace bc
