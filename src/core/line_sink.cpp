#include "core/line_sink.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/pending_file.hpp"
#include "core/progress_scope.hpp"

namespace bc {
namespace {

class StderrSink : public LineSink {
 public:
  void write_line(std::string_view line) override {
    // An open display clears its updating line first and draws it again
    // below the message.
    if (ProgressDisplay* display = current_progress()) return display->write_line(line);
    std::string whole(line);
    whole += '\n';
    // Nowhere to report a failing stderr: the line is lost.
    (void)write_all(whole, [](const char* data, size_t size) { return ::write(2, data, size); });
  }
};

}  // namespace

LineSink& stderr_sink() {
  static StderrSink sink;
  return sink;
}

}  // namespace bc
