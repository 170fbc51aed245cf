/*
 * Checks that OutputTail keeps only the end of what is appended, within a byte limit and starting
 * at a whole line, and that it counts every byte it lets go. The table feeds each case's pieces in
 * order, then compares take() and dropped(); the long-stream test checks that kept plus dropped
 * equals all that was written.
 */
#include "core/output_tail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bc {
namespace {

TEST(OutputTail, KeepsWholeLinesFromTheEnd) {
  struct Case {
    const char* what;
    size_t limit;
    std::vector<std::string> pieces;
    std::string kept;
    size_t dropped;
  } cases[] = {
      {"fits", 10, {"ab\n", "cd\n"}, "ab\ncd\n", 0},
      {"exactly fits", 6, {"ab\ncd\n"}, "ab\ncd\n", 0},
      {"cut inside a line", 5, {"ab\ncd\nef\n"}, "ef\n", 6},
      {"cut just after a line feed", 6, {"ab\ncd\nef\n"}, "cd\nef\n", 3},
      {"in small pieces", 6, {"a", "b\nc", "d\ne", "f\n"}, "cd\nef\n", 3},
      {"a piece beyond the limit", 4, {"xx\n", "abcdefgh\nij\n"}, "ij\n", 12},
      {"a line longer than the limit", 4, {"abcdefgh"}, "", 8},
      {"no line feed at the end", 5, {"ab\ncd\nef"}, "cd\nef", 3},
      {"nothing kept", 0, {"ab\n"}, "", 3},
      {"nothing written", 4, {}, "", 0},
  };
  for (const auto& c : cases) {
    OutputTail tail(c.limit);
    for (const auto& piece : c.pieces) tail.append(piece);
    EXPECT_EQ(tail.take(), c.kept) << c.what;
    EXPECT_EQ(tail.dropped(), c.dropped) << c.what;
  }
}

TEST(OutputTail, LongStreamKeepsItsEnd) {
  OutputTail tail(100);
  // Each line is 20 bytes, so a limit of 100 holds exactly the last five lines, and 100000 lines
  // total 2,000,000 bytes.
  std::string line = "0123456789abcdefghi\n";
  for (int i = 0; i < 100000; ++i) tail.append(line);
  std::string kept = tail.take();
  EXPECT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.size() + tail.dropped(), 100000 * line.size());
}

}  // namespace
}  // namespace bc
