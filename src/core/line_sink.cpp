#include "core/line_sink.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/pending_file.hpp"

namespace bc {
namespace {

class StderrSink : public LineSink {
 public:
  void write_line(std::string_view line) override {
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
