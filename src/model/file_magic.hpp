#pragma once
// What a model file is by its first bytes, whatever it is called: a file
// named ".gguf" may hold an ONNX model, and a GGUF model may be named ".bin".

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bc {

// Whether `first_bytes` (a file's start) begins with GGUF's magic, "GGUF".
// ONNX files have no magic of their own; a file without it is not GGUF.
bool starts_with_gguf_magic(std::string_view first_bytes);

// The same for the file at `path`: an error when it cannot be read (missing,
// a directory, not a regular file), with the system's own message.
[[nodiscard]] Expected<bool> file_has_gguf_magic(const std::string& path);

}  // namespace bc
