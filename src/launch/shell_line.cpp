/*
 * Joins the arguments, each passed through shell_quote, with single spaces; an empty vector gives
 * "".
 */
#include "launch/shell_line.hpp"

#include "core/text.hpp"

namespace bc {

std::string shell_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += shell_quote(a);
  }
  return out;
}

}  // namespace bc
