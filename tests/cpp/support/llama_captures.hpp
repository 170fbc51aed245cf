#pragma once
// Output captured from the real llama.cpp build the tests use (commit
// eaced9a), kept in tests/data so that the parsers meet what the tools print.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bc::test {

inline std::string captured(const std::string& name) {
  const char* root = std::getenv("BRINDLECOVE_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/data/llama.cpp-eaced9a/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace bc::test
