#include "core/cpu_share.hpp"

#include <gtest/gtest.h>

namespace bc {
namespace {

TEST(CpuShare, ThreadsBeyondTheCoresAreNotTakenForOtherWork) {
  struct Case {
    double cpu_seconds, wall_seconds;
    uint32_t threads, cores;
    std::optional<double> share;
  } cases[] = {
      {4.0, 2.0, 2, 2, 1.0},           // both cores busy the whole run
      {4.0, 2.0, 4, 2, 1.0},           // four threads on two cores: still every core it could use
      {1.6, 2.0, 2, 2, 0.4},           // other work took more than half
      {1.6, 2.0, 8, 2, 0.4},           // the same, oversubscribed
      {0.5, 0.5, 2, 2, std::nullopt},  // too short to judge
      {2.0, 2.0, 1, 0, 1.0},           // cores unknown: the threads alone
  };
  for (const Case& c : cases) {
    ProcessResult run;
    run.cpu_seconds = c.cpu_seconds;
    run.wall_seconds = c.wall_seconds;
    const auto share = cpu_share(run, c.threads, c.cores);
    ASSERT_EQ(share.has_value(), c.share.has_value()) << c.threads << " on " << c.cores;
    if (share) {
      EXPECT_DOUBLE_EQ(*share, *c.share) << c.threads << " on " << c.cores;
    }
  }
}

}  // namespace
}  // namespace bc
