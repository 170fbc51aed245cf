/*
 * Finds a runner script by trying candidate paths in a fixed order. First come the development
 * directory and its ancestors, the running package, and python/brindlecove beside the host
 * executable. Next is the package that python3 on PATH imports, and last the working directory and
 * its ancestors. runner_search_places gathers the starting points once. The candidate builders
 * only join paths; locate_runner_script alone touches the file system and may start a child
 * process.
 */
#include "runtime/runner_script_search.hpp"

#include <system_error>

#include "core/process.hpp"
#include "runtime/runner_location.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

// Each level count includes the start itself, so the development walk covers the directory and
// four ancestors, and the working-directory walk covers it and five.
constexpr int kDevDirLevels = 5;
constexpr int kWorkingDirectoryLevels = 6;

// Gives none when python3 is not found, cannot run, exits non-zero or prints nothing after
// trimming, so the search simply moves on to the working directory.
std::optional<std::filesystem::path> installed_package_candidate(std::string_view file_name) {
  auto python = find_executable("python3");
  if (!python) return std::nullopt;
  auto run = run_captured(*python, {"-c", package_directory_snippet(file_name)});
  if (!run || !run->success()) return std::nullopt;
  const std::string printed = output_text(run->out);
  if (printed.empty()) return std::nullopt;
  return std::filesystem::path(printed);
}

}  // namespace

RunnerSearchPlaces runner_search_places(
    const std::optional<std::filesystem::path>& package_directory) {
  RunnerSearchPlaces places;
  places.dev_dir = dev_dir_from_env();
  places.package_directory = package_directory;
  places.host_executable = host_executable_path();
  std::error_code ec;
  // A failed current_path leaves working_directory empty, which drops only the last-resort walk.
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) places.working_directory = std::move(cwd);
  return places;
}

std::string_view runner_file_name(std::string_view relative_path) {
  size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

std::vector<std::filesystem::path> runner_script_candidates(std::string_view relative_path,
                                                            const RunnerSearchPlaces& places) {
  const std::filesystem::path relative(relative_path);
  const std::string_view file_name = runner_file_name(relative_path);
  std::vector<std::filesystem::path> out;
  // Assigned rather than appended because the development walk comes first; the two later
  // candidates use only the file name, not the whole relative path.
  if (places.dev_dir) out = ancestor_candidates(*places.dev_dir, relative, kDevDirLevels);
  if (places.package_directory) out.push_back(*places.package_directory / file_name);
  if (places.host_executable) {
    if (auto dir = parent_directory(*places.host_executable))
      out.push_back(*dir / "python" / "brindlecove" / file_name);
  }
  return out;
}

std::vector<std::filesystem::path> working_directory_candidates(std::string_view relative_path,
                                                                const RunnerSearchPlaces& places) {
  if (!places.working_directory) return {};
  return ancestor_candidates(*places.working_directory, std::filesystem::path(relative_path),
                             kWorkingDirectoryLevels);
}

std::string package_directory_snippet(std::string_view file_name) {
  return "import brindlecove, os; print(os.path.join(os.path.dirname(brindlecove.__file__), '" +
         std::string(file_name) + "'))";
}

std::optional<std::filesystem::path> locate_runner_script(std::string_view relative_path,
                                                          const RunnerSearchPlaces& places) {
  if (auto found = first_existing(runner_script_candidates(relative_path, places))) return found;
  if (auto installed = installed_package_candidate(runner_file_name(relative_path))) {
    if (auto found = first_existing({*installed})) return found;
  }
  return first_existing(working_directory_candidates(relative_path, places));
}

}  // namespace bc
