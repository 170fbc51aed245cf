#include "cost/split_speed.hpp"

#include <gtest/gtest.h>

#include "plan/split_plan.hpp"
#include "support/llama_shape.hpp"

namespace bc {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

MachineSpeed two_cores() {
  MachineSpeed s;
  s.machine = "test";
  s.points = {{1, 8e9, 100e9}, {2, 16e9, 200e9}};
  return s;
}

SplitDevice device(std::string name, uint64_t free_mib, std::string endpoint,
                   std::optional<double> bandwidth = std::nullopt) {
  SplitDevice d;
  d.name = std::move(name);
  d.endpoint = std::move(endpoint);
  d.memory_bytes = d.free_bytes = free_mib * kMiB;
  d.bandwidth_gb_per_sec = bandwidth;
  return d;
}

MemoryPlan eight_layers() {
  return *plan_gguf(test::llama_shape(8), 1 << 20, std::nullopt, SimdLevel::AVX2, {});
}

TEST(SplitSpeed, TheRecommendationIsTheFastestLayoutThatFits) {
  const MemoryPlan p = eight_layers();
  SplitSpeedQuestion q;
  q.threads = 2;
  q.cores = 2;
  struct Case {
    const char* what;
    std::vector<SplitDevice> devices;
    const char* recommended;
  } cases[] = {
      // Servers on this host compute with one thread each and cost a round
      // trip per change: the host alone is faster.
      {"two loopback servers",
       {device("RPC0", 1000, "127.0.0.1:1"), device("RPC1", 1000, "127.0.0.1:2")},
       "this host alone"},
      // A GPU reads at a hundred times the host's rate: everything on it.
      {"a fast GPU and a slow one",
       {device("CUDA0", 1000, "", 1000.0), device("CUDA1", 1000, "", 100.0)},
       "fastest device first"},
  };
  for (Case& c : cases) {
    auto split = plan_split(p, c.devices, std::nullopt);
    ASSERT_TRUE(split.has_value()) << c.what;
    rank_splits(p, *split, q, two_cores());
    ASSERT_TRUE(split->recommended.has_value()) << c.what;
    EXPECT_EQ(split->recommended->source, c.recommended) << c.what;
    for (const SplitLayout& l : split->candidates) {
      ASSERT_TRUE(l.generation_tokens_per_sec.has_value());
      if (l.fits) {
        EXPECT_LE(*l.generation_tokens_per_sec, *split->recommended->generation_tokens_per_sec)
            << c.what << ": " << l.source;
      }
    }
  }
}

TEST(SplitSpeed, ANetworkCrossingCostsItsRoundTripAndBytes) {
  const MemoryPlan p = eight_layers();
  const std::vector<SplitDevice> far = {device("RPC0", 1000, "10.0.0.2:50052")};
  auto layout = place_layers(p, p.quantizations.front(), far, {}, 9);
  ASSERT_TRUE(layout.has_value());
  SplitSpeedQuestion q;
  q.threads = 1;
  q.cores = 2;
  const double assumed =
      predict_split_generation(p, p.quantizations.front(), far, *layout, q, two_cores());
  // A measured link ten milliseconds a trip: two trips a token (there and
  // back with the logits) slow the token by 20 ms.
  q.links = {{"10.0.0.2:50052", 10e-3, 117e6, "measured"}};
  const double slow =
      predict_split_generation(p, p.quantizations.front(), far, *layout, q, two_cores());
  const LinkCost guess = assumed_link("10.0.0.2:50052");
  EXPECT_EQ(layout->host_changes, 2u);
  EXPECT_NEAR(1.0 / slow - 1.0 / assumed, 2 * (10e-3 - guess.seconds_per_crossing), 1e-9);
  EXPECT_EQ(assumed_link("[::1]:50052").basis, "assumed (loopback)");
  EXPECT_EQ(assumed_link("localhost:1").basis, "assumed (loopback)");
}

}  // namespace
}  // namespace bc
