#pragma once
// The llama.cpp build a run would use: the measuring programs found on PATH
// and the version each reports, for `brindlecove --version`.

#include <string>
#include <vector>

namespace bc {

struct LlamaCppProgram {
  std::string name;     // "llama-cli", "llama-bench"
  std::string path;     // as found on PATH
  std::string version;  // what "--version" prints after "version:", or "unknown version"
};

// llama-cli (optimize's measured runs) and llama-bench (tune's), in that
// order, each only when found.
std::vector<LlamaCppProgram> find_llama_cpp_programs();

}  // namespace bc
