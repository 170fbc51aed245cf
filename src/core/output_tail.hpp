#pragma once
// A captured output stream kept within a bound. Tools print what their
// readers look for (timing lines, a reply, the last error) at the end, so
// the last bytes are kept; they start at a line, so that no reader ever sees
// the cut-off end of a longer line (a figure missing its first digits).

#include <cstddef>
#include <string>
#include <string_view>

namespace bc {

class OutputTail {
 public:
  explicit OutputTail(size_t limit) : limit_(limit) {}

  void append(std::string_view bytes);

  // The whole stream when it fitted in the limit; otherwise the lines that
  // start within its last `limit` bytes. Call once, at the end.
  std::string take();

  // How many bytes from the stream's start `take` left out.
  size_t dropped() const { return dropped_; }

 private:
  void drop_front(size_t n);

  size_t limit_;
  size_t dropped_ = 0;
  bool after_line_feed_ = false;  // the last dropped byte ended a line
  std::string kept_;
};

}  // namespace bc
