/*
 * Looks up llama-cli and llama-bench on PATH, in that order. For each one found, it keeps the
 * version that its --version run reports, reading stderr first and then stdout.
 */
#include "tuner/llama_cpp_build.hpp"

#include "core/process.hpp"
#include "core/text.hpp"
#include "runtime/tool_helpers.hpp"
#include "tuner/llama_output.hpp"

namespace bc {

std::vector<LlamaCppProgram> find_llama_cpp_programs() {
  std::vector<LlamaCppProgram> found;
  for (const char* name : {"llama-cli", "llama-bench"}) {
    auto path = find_executable(name);
    if (!path) continue;
    // A program found on PATH is still listed with the placeholder version when --version cannot
    // be run or prints no version line.
    LlamaCppProgram program{name, *path, "unknown version"};
    // The build writes its version to stderr; older ones to stdout.
    if (auto run = run_captured(*path, {"--version"})) {
      auto version = read_tool_version(decode_utf8_lossy(run->err));
      if (!version) version = read_tool_version(decode_utf8_lossy(run->out));
      if (version) program.version = *version;
    }
    found.push_back(std::move(program));
  }
  return found;
}

}  // namespace bc
