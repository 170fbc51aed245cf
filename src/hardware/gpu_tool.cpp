#include "hardware/gpu_tool.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

namespace bc {

std::optional<std::string> run_gpu_tool(const std::string& program,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds time_limit) {
  ProcessRequest tool;
  tool.program = program;
  tool.args = args;
  tool.kind = ChildKind::Probe;
  tool.time_limit = time_limit;
  Expected<ProcessResult> run = run_process(tool);
  // A listing cut short would be read as a different one.
  if (!run || !run->success() || run->out_dropped > 0) return std::nullopt;
  return decode_utf8_lossy(run->out);
}

}  // namespace bc
