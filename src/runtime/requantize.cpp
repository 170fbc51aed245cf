#include "runtime/requantize.hpp"

#include <sys/statvfs.h>

#include <filesystem>

#include "core/cancellation.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "model/gguf_reader.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

constexpr size_t kStderrTailLines = 5;

std::string last_lines(std::string_view text, size_t count) {
  std::string trimmed = output_text(text);
  size_t at = trimmed.size();
  for (size_t seen = 0; at > 0; --at) {
    if (trimmed[at - 1] == '\n' && ++seen == count) break;
  }
  return trimmed.substr(at);
}

// A file system with less room than this when the tool stopped was full:
// nothing of a model's size fits.
constexpr uint64_t kFullDiskBytes = 64 * 1024;

bool disk_full(const std::filesystem::path& file) {
  struct statvfs st {};
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  if (::statvfs(folder.c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize < kFullDiskBytes;
}

// Full precision types are never the subject of llama.cpp's old refusal.
bool quantized_source(const std::string& path) {
  auto meta = read_gguf(path);
  if (!meta) return false;
  auto type = file_quantization(*meta);
  if (!type) return false;
  const std::string upper = upper_ascii(*type);
  return upper != "F32" && upper != "F16" && upper != "BF16";
}

}  // namespace

std::string requantize_failure_message(const QuantizeFailure& f) {
  std::string message = "llama-quantize exited with code " +
                        (f.exit_code ? "Some(" + std::to_string(*f.exit_code) + ")" : "None");
  if (!f.exit_code && f.signal) message += " (ended by signal " + std::to_string(*f.signal) + ")";
  if (f.disk_full) message += " (no space left on the destination's disk)";
  if (f.source_quantized && to_lower_ascii(f.stderr_tail).find("requantiz") != std::string::npos)
    message +=
        " (if the source model is already quantized, ensure llama.cpp >= b2606 is installed)";
  if (!f.stderr_tail.empty()) message += ": " + f.stderr_tail;
  return message;
}

Status requantize_model(const std::string& source, const std::string& destination,
                        QuantizationStrategy quantization, bool show_progress, Publish publish) {
  return requantize_model(source, destination, llama_quantize_type(quantization), show_progress,
                          publish);
}

Status requantize_model(const std::string& source, const std::string& destination,
                        std::string_view type_name, bool show_progress, Publish publish) {
  auto tool = find_executable("llama-quantize");
  if (!tool)
    return fail("llama-quantize not found \u2014 install llama.cpp to enable model quantization");
  // The tool writes straight to the path it is given: a name of our own, so
  // that the destination changes only by the rename below.
  auto cannot_write = [&](const Error& why) {
    return fail("cannot write '" + destination + "': " + why.message());
  };
  auto pending = PendingFile::create(destination);
  if (!pending) return cannot_write(pending.error());
  ProcessRequest job;
  job.program = *tool;
  job.args = {"--allow-requantize", tool_path_argument(source),
              tool_path_argument(pending->path().string()), std::string(type_name)};
  if (show_progress) {
    job.input = ProcessRequest::Input::Inherit;
    job.echo_to_stderr = true;
  }
  job.start_context = "failed to launch llama-quantize";
  auto run = run_process(job);
  if (!run) return std::unexpected(run.error());
  if (!run->success()) {
    QuantizeFailure failure{run->exit_code, run->signal, last_lines(run->err, kStderrTailLines),
                            false, disk_full(pending->path())};
    failure.source_quantized = quantized_source(source);
    return fail(requantize_failure_message(failure));
  }
  // A call cancelled while the tool finished publishes nothing.
  if (cancellation_requested()) return fail(std::string(kInterrupted));
  if (Status published = pending->publish(publish); !published)
    return cannot_write(published.error());
  return {};
}

std::optional<std::string> requantize_refusal(const std::optional<std::string>& file_type,
                                              QuantizationStrategy target) {
  const std::string wanted = upper_ascii(llama_quantize_type(target));
  const auto own_rank = file_type ? precision_rank(*file_type) : std::nullopt;
  if (!own_rank)
    return "the model's own type is " +
           (file_type ? "'" + *file_type + "'" : std::string("unknown")) + "; it is kept as it is";
  const std::string own = upper_ascii(*file_type);
  const int wanted_rank = precision_rank(wanted).value_or(0);
  if (own == wanted) return "the model is already " + own + "; nothing to re-quantize";
  if (*own_rank == wanted_rank)
    return "the model is already " + own + ", of the same precision as " + wanted +
           "; nothing to re-quantize";
  if (*own_rank < wanted_rank)
    return "the model is already " + own + ", of lower precision than " + wanted +
           "; it is kept as it is";
  return std::nullopt;
}

}  // namespace bc
