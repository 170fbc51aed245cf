#pragma once
// What the tuner reads of a model file before it measures anything: its
// format (by extension), size, own type and the shape the memory check needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "tuner/memory_check.hpp"

namespace bc {

// The file must exist and end in .gguf or .onnx. A GGUF header that cannot
// be read is an error too: llama.cpp would refuse the file as well.
[[nodiscard]] Expected<ModelFacts> read_model_facts(const std::string& path);

}  // namespace bc
