#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/pending_file.hpp"

namespace bc {
namespace {

TEST(WriteAll, WritingStopsWhenNothingIsTaken) {
  std::string taken;
  int calls = 0;
  // Short writes and an interrupted call: everything arrives once.
  auto s = write_all("0123456789", [&](const char* data, size_t size) -> ssize_t {
    if (++calls == 2) {
      errno = EINTR;
      return -1;
    }
    const size_t n = std::min<size_t>(size, 3);
    taken.append(data, n);
    return static_cast<ssize_t>(n);
  });
  ASSERT_TRUE(s) << s.error().full_message();
  EXPECT_EQ(taken, "0123456789");

  // A call that takes nothing and reports nothing is not asked forever.
  calls = 0;
  s = write_all("data", [&](const char*, size_t) -> ssize_t { return ++calls > 1000 ? 1 : 0; });
  ASSERT_FALSE(s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.error().full_message(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace bc
