/*
 * Gives the pieces of a path walk for runner scripts: two starting points (the host's own
 * executable and the development variable), a parent step, a list of `relative` joined onto a
 * start and its ancestors, and the first entry of such a list that stat accepts.
 */
#include "runtime/runner_location.hpp"

#include <cstdlib>
#include <system_error>

#include "core/text.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {

std::optional<std::filesystem::path> host_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::string> dev_dir_from_env() {
  const char* value = std::getenv(kDevDirVariable);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& p) {
  // Trailing slashes go first because parent_path of "a/b/" is "a/b"; stripped, "a/b/" steps to
  // "a". A bare name "a" steps to an empty path, and an empty path then has no parent.
  std::string text = p.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text == "/") return std::nullopt;
  return std::filesystem::path(text).parent_path();
}

std::vector<std::filesystem::path> ancestor_candidates(const std::filesystem::path& start,
                                                       const std::filesystem::path& relative,
                                                       int max_dirs) {
  std::vector<std::filesystem::path> out;
  std::optional<std::filesystem::path> dir = start;
  // For a relative start "x/y" the walk gives x/y/rel, x/rel and rel, then stops.
  for (int i = 0; i < max_dirs && dir; ++i) {
    out.push_back(*dir / relative);
    dir = parent_directory(*dir);
  }
  return out;
}

std::optional<std::filesystem::path> first_existing(
    const std::vector<std::filesystem::path>& candidates) {
  for (const auto& c : candidates)
    if (path_exists(c.native())) return c;
  return std::nullopt;
}

}  // namespace bc
