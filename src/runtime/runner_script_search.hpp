#pragma once
// The one lookup of the package's runner scripts, shared by the ONNX adapter
// and the conversions. Trusted places come first: the development directory
// when it is named, then the package that is running. A checkout that merely
// happens to surround the working directory is the last resort, so it can
// never shadow the installed scripts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

// The places a search starts from, gathered once so tests can set each one.
struct RunnerSearchPlaces {
  std::optional<std::string> dev_dir;
  // The directory of the loaded extension module, i.e. the package that is
  // running. Only the Python side knows it; it is handed down as a value.
  std::optional<std::filesystem::path> package_directory;
  std::optional<std::filesystem::path> host_executable;
  std::optional<std::filesystem::path> working_directory;
};

// The process's places, with the package directory the caller knows.
RunnerSearchPlaces runner_search_places(
    const std::optional<std::filesystem::path>& package_directory);

// The part of `relative_path` after its last '/'.
std::string_view runner_file_name(std::string_view relative_path);

// The candidates tried before the installed package is asked, in order: the
// development directory and four of its ancestors, the running package, and
// python/brindlecove/ beside the host executable.
std::vector<std::filesystem::path> runner_script_candidates(std::string_view relative_path,
                                                            const RunnerSearchPlaces& places);

// The last resort: the working directory and five of its ancestors.
std::vector<std::filesystem::path> working_directory_candidates(std::string_view relative_path,
                                                                const RunnerSearchPlaces& places);

// The code that makes an interpreter print where the installed package keeps
// `file_name`.
std::string package_directory_snippet(std::string_view file_name);

// The first script that exists: the fixed candidates, then the package the
// python3 on PATH imports (one short child), then the working-directory walk.
std::optional<std::filesystem::path> locate_runner_script(std::string_view relative_path,
                                                          const RunnerSearchPlaces& places);

}  // namespace bc
