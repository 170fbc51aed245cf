// Figures a tool printed that cannot be true: faster than memory bandwidth
// allows, or spread wider than the rate itself.

#include "tuner/measurement_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"

namespace bc {
namespace {

using ::testing::HasSubstr;
using tunetest::figures;

// A 1 GB read per token at 1 TB/s is 1,000 tokens/s; three times that is
// the most taken as true.
const GenerationBound kOneGigabyte{1e12, 1'000'000'000, 3.0};

Measurement generation_only(double mean, double stddev = 0.0, uint32_t runs = 1) {
  Measurement m = figures(mean, stddev, runs);
  m.prompt.reset();
  return m;
}

TEST(GenerationBound, IsTheAllowanceTimesBandwidthOverBytes) {
  EXPECT_DOUBLE_EQ(*max_generation_tps(kOneGigabyte), 3000.0);
  EXPECT_DOUBLE_EQ(*max_generation_tps({50e9, 500'000'000, 3.0}), 300.0);
  // The bandwidth is a value the caller hands in: a measured one replaces
  // the ceiling.
  EXPECT_DOUBLE_EQ(*max_generation_tps({20e9, 1'000'000'000, 1.0}), 20.0);
  EXPECT_FALSE(max_generation_tps({1e12, 0, 3.0}));
}

TEST(CheckMeasurement, PossibleFiguresPass) {
  EXPECT_TRUE(check_measurement(figures(3000.0, 2999.0, 3), kOneGigabyte));
  EXPECT_TRUE(check_measurement(figures(1e300), GenerationBound{}));  // bytes unknown
  EXPECT_TRUE(check_measurement(generation_only(10.0), kOneGigabyte));
}

TEST(CheckMeasurement, ImpossibleFiguresSayWhy) {
  Measurement wide_prompt = figures(100.0);
  wide_prompt.prompt = RateStats{3, 50.0, 60.0};
  const struct {
    Measurement m;
    std::string message;
  } cases[] = {
      {figures(1e300),
       "generation rate 1e+300 tokens/s is not physically possible: reading "
       "1000 MB of weights per token at 1000 GB/s allows 1000 tokens/s"},
      {figures(3001.0), "generation rate 3001 tokens/s is not physically possible"},
      {generation_only(50'000.0, 1e9, 3),
       "generation rate 5e+04 \u00b1 1e+09 tokens/s varies by more than its own size"},
      {wide_prompt, "prompt rate 50 \u00b1 60 tokens/s varies by more than its own size"},
      {generation_only(std::numeric_limits<double>::infinity()),
       "generation rate inf tokens/s is not a rate"},
      {generation_only(std::nan("")), "generation rate nan tokens/s is not a rate"},
  };
  for (const auto& c : cases) {
    auto s = check_measurement(c.m, kOneGigabyte);
    ASSERT_FALSE(s) << c.message;
    EXPECT_THAT(s.error().full_message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace bc
