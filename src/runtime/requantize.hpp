#pragma once
// Re-quantizing a model file with llama.cpp's llama-quantize.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace bc {

// Runs `llama-quantize --allow-requantize SOURCE DESTINATION TYPE`. With
// `show_progress` the tool writes to the caller's standard error (both of
// its streams), so its progress shows where the user looks and never mixes
// with what the caller prints on standard output; otherwise its output is kept and the
// end of its standard error explains a failure. The destination is whatever
// the tool wrote; it is not checked.
[[nodiscard]] Status requantize_model(const std::string& source, const std::string& destination,
                                      QuantizationStrategy quantization,
                                      bool show_progress = true);
// The same with llama-quantize's own name of the type ("Q5_K_M").
[[nodiscard]] Status requantize_model(const std::string& source, const std::string& destination,
                                      std::string_view type_name, bool show_progress);

// Why a file of type `file_type` (llama.cpp's name) should not be
// re-quantized into `target`, or nothing when it should. Re-quantizing
// upward cannot restore precision the file no longer has; it only costs disk
// and speed. Equal types need no new file, and a type we cannot rank is left
// alone.
std::optional<std::string> requantize_refusal(const std::optional<std::string>& file_type,
                                              QuantizationStrategy target);

}  // namespace bc
