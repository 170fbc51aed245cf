#pragma once
// Re-quantizing a model file with llama.cpp's llama-quantize.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/pending_file.hpp"
#include "core/records.hpp"

namespace bc {

// Runs `llama-quantize --allow-requantize SOURCE TEMPORARY TYPE`, where
// TEMPORARY is a name of our own beside DESTINATION (pending_file.hpp), and
// renames the result over DESTINATION (or, with Publish::NoClobber, to it
// only while the name is free) once the tool succeeded. A failure or an
// interruption leaves DESTINATION as it was and nothing of ours beside it.
// The call's progress display (core/progress_scope.hpp) follows the tool's
// count of tensors as it prints it. With `show_progress` the tool's output is copied to the
// caller's standard error as it comes, so its progress shows where the user looks and never mixes
// with what the caller prints on standard output. Either way the end of its standard error explains
// a failure. The written file is not checked.
[[nodiscard]] Status requantize_model(const std::string& source, const std::string& destination,
                                      QuantizationStrategy quantization, bool show_progress = true,
                                      Publish publish = Publish::Replace);
// The same with llama-quantize's own name of the type ("Q5_K_M").
[[nodiscard]] Status requantize_model(const std::string& source, const std::string& destination,
                                      std::string_view type_name, bool show_progress,
                                      Publish publish = Publish::Replace);

// llama-quantize's line for each tensor it writes:
// "[  12/ 201]  blk.0.attn_k.weight  - [ 2048, ...], type = f16, ...".
struct QuantizeTensorLine {
  size_t number = 0;  // from 1
  size_t total = 0;
  std::string tensor;
};
std::optional<QuantizeTensorLine> read_quantize_tensor_line(std::string_view line);

// Why llama-quantize failed, from how it ended (`exit_code`, or the signal
// that ended it) and the end of its standard error. Older llama.cpp builds
// refuse to re-quantize a quantized model; the advice to upgrade is given
// only when the source is quantized and the tool says it refused that.
// `disk_full`: the destination's file system had no room left when the tool
// stopped.
struct QuantizeFailure {
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string stderr_tail;
  bool source_quantized = false;
  bool disk_full = false;
};
std::string requantize_failure_message(const QuantizeFailure& failure);

// Why a file of type `file_type` (llama.cpp's name) should not be
// re-quantized into `target`, or nothing when it should. Re-quantizing
// upward cannot restore precision the file no longer has; it only costs disk
// and speed. Equal types need no new file, and a type we cannot rank is left
// alone.
std::optional<std::string> requantize_refusal(const std::optional<std::string>& file_type,
                                              QuantizationStrategy target);

}  // namespace bc
