#pragma once
// Small files we own (caches, records, profiles): read whole within a
// bound, under the user's home directory (pending_file.hpp writes them).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bc {

std::optional<std::string> home_directory();

// Where everything we keep for the user lives: ~/.quarlent/<folder>/<file>
// ("cache" for results, tune measurements and made-file records, "machine"
// for the speed profile and its run log); absent without a home directory.
std::optional<std::string> user_data_path(std::string_view folder, std::string_view file);

// The bytes of a regular file of at most `limit` bytes; nullopt when there
// is no file. Anything else is an error saying why, and is never read (a
// FIFO would block the read, a device never end it).
Expected<std::optional<std::string>> read_bounded_file(const std::string& path, size_t limit);
// The same with every reason folded into nullopt.
std::optional<std::string> read_regular_file(const std::string& path, size_t limit);

}  // namespace bc
