/*
 * Re-quantizes a GGUF model with llama-quantize into a pending file, which is published to the
 * destination only after a successful, uncancelled run. While the tool runs, its two output
 * streams are split into lines, and each "[n/total] tensor" line advances a progress step. A
 * failure is worded from the exit code or signal, a low-space check on the destination's file
 * system, a hint when the source is already quantized, and the last lines of standard error.
 * requantize_refusal decides beforehand whether a target type is worth making.
 */
#include "runtime/requantize.hpp"

#include <sys/statvfs.h>

#include <filesystem>

#include "core/cancellation.hpp"
#include "core/process.hpp"
#include "core/progress_scope.hpp"
#include "core/text.hpp"
#include "model/gguf_reader.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

constexpr size_t kStderrTailLines = 5;

std::string last_lines(std::string_view text, size_t count) {
  std::string trimmed = output_text(text);
  size_t at = trimmed.size();
  // Scans back to the count-th line feed from the end. E.g. "a\nb\nc" with count 2 stops after
  // "a\n" and keeps "b\nc"; fewer line feeds keep the whole text.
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
  // If the file system cannot be queried, the disk is not reported full.
  if (::statvfs(folder.c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize < kFullDiskBytes;
}

// Full precision types are never the subject of llama.cpp's old refusal.
bool quantized_source(const std::string& path) {
  auto meta = read_gguf(path);
  // An unreadable file or one without a known type counts as not quantized, so no hint is added.
  if (!meta) return false;
  auto type = file_quantization(*meta);
  if (!type) return false;
  const std::string upper = upper_ascii(*type);
  return upper != "F32" && upper != "F16" && upper != "BF16";
}

// A number padded with spaces, as the tool aligns its counts.
std::optional<size_t> padded_number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // Nine digits at most keep the value far from overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value;
}

// Whole lines of one stream as they come; a line that never ends is
// dropped rather than kept growing.
class LineSplitter {
 public:
  template <class OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    // A line split across chunks waits in pending_ until its line feed arrives; the lines already
    // handed out are then erased.
    pending_ += chunk;
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
      on_line(std::string_view(pending_).substr(start, end - start));
    pending_.erase(0, start);
    // Only the unfinished tail is measured, so a long run of complete lines never triggers the
    // clear.
    if (pending_.size() > kLongestLine) pending_.clear();
  }

 private:
  static constexpr size_t kLongestLine = 64 * 1024;
  std::string pending_;
};

}  // namespace

// E.g. "[  12/ 291]  blk.0.attn_k.weight - ..." gives 12, 291 and "blk.0.attn_k.weight".
std::optional<QuantizeTensorLine> read_quantize_tensor_line(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  const size_t slash = line.find('/');
  const size_t close = line.find(']');
  if (slash == std::string_view::npos || close == std::string_view::npos || slash > close)
    return std::nullopt;
  auto number = padded_number(line.substr(1, slash - 1));
  auto total = padded_number(line.substr(slash + 1, close - slash - 1));
  // A tensor number of 0, or one above the total, is not a progress line.
  if (!number || !total || *number == 0 || *number > *total) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return QuantizeTensorLine{*number, *total, std::string(rest.substr(0, rest.find(' ')))};
}

std::string requantize_failure_message(const QuantizeFailure& f) {
  // The code reads "Some(n)" or "None", so a run ended by a signal still gets a readable code
  // field.
  std::string message = "llama-quantize exited with code " +
                        (f.exit_code ? "Some(" + std::to_string(*f.exit_code) + ")" : "None");
  if (!f.exit_code && f.signal) message += " (ended by signal " + std::to_string(*f.signal) + ")";
  if (f.disk_full) message += " (no space left on the destination's disk)";
  // The hint needs both a quantized source and "requantiz" anywhere in the lower-cased error tail.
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
  // The pending name is a separate file, so a failed or cancelled run leaves the destination
  // untouched.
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
  StepProgress making;
  making.tag = "[brindlecove]";
  making.what = "Re-quantizing to " + upper_ascii(type_name);
  making.start = making.what + " with llama-quantize: " + destination;
  ProgressStep step(std::move(making));
  // One splitter per stream (standard error at index 1, everything else at 0), so partial lines of
  // the two streams never join.
  LineSplitter streams[2];
  job.on_output = [&](int stream, std::string_view chunk) {
    streams[stream == 2 ? 1 : 0].feed(chunk, [&](std::string_view line) {
      auto tensor = read_quantize_tensor_line(line);
      if (!tensor) return;
      // A line names the tensor being worked on, so only number - 1 tensors are done.
      step.state().done = tensor->number - 1;
      step.state().total = tensor->total;
      step.state().detail = tensor->tensor;
      step.show();
    });
  };
  // Set before the run so that every early return below reports the step as failed.
  step.set_outcome("failed");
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
  // The step is filled to its total, since the last progress line counted one tensor short.
  step.state().done = step.state().total;
  step.set_outcome("done");
  return {};
}

// Returns a reason to skip, or nullopt when the target precision is lower than the file's own. A
// lower rank means lower precision, and a target without a rank counts as 0.
std::optional<std::string> requantize_refusal(const std::optional<std::string>& file_type,
                                              QuantizationStrategy target) {
  const std::string wanted = upper_ascii(llama_quantize_type(target));
  const auto own_rank = file_type ? precision_rank(*file_type) : std::nullopt;
  // An unknown or unranked own type is never re-quantized.
  if (!own_rank)
    return "the model's own type is " +
           (file_type ? "'" + *file_type + "'" : std::string("unknown")) + "; it is kept as it is";
  const std::string own = upper_ascii(*file_type);
  const int wanted_rank = precision_rank(wanted).value_or(0);
  if (own == wanted) return "the model is already " + own + "; nothing to re-quantize";
  if (*own_rank == wanted_rank)
    return "the model is already " + own + ", of the same precision as " + wanted +
           "; nothing to re-quantize";
  // E.g. a file ranked below the target would have to be widened, which only loses nothing it
  // lacks; it is kept.
  if (*own_rank < wanted_rank)
    return "the model is already " + own + ", of lower precision than " + wanted +
           "; it is kept as it is";
  return std::nullopt;
}

}  // namespace bc
