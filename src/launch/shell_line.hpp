#pragma once
// An argument vector shown as the line a POSIX shell reads back into the
// same vector (each word through core's shell_quote). For display only: we
// never run a command through a shell.

#include <string>
#include <vector>

namespace bc {

std::string shell_line(const std::vector<std::string>& argv);

}  // namespace bc
