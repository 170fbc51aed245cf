#include "plan/split_plan.hpp"

#include <gtest/gtest.h>

#include "support/llama_shape.hpp"

namespace bc {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

MemoryPlan eight_layers() {
  auto p = plan_gguf(test::llama_shape(8), 1 << 20, std::nullopt, SimdLevel::AVX2, {});
  EXPECT_TRUE(p.has_value());
  return *p;
}

SplitDevice device(std::string name, uint64_t free_mib, uint64_t headroom_mib = 0,
                   std::string endpoint = "") {
  SplitDevice d;
  d.name = std::move(name);
  d.endpoint = std::move(endpoint);
  d.memory_bytes = free_mib * kMiB;
  d.free_bytes = free_mib * kMiB;
  d.headroom_bytes = headroom_mib * kMiB;
  return d;
}

struct Range {
  uint32_t first, count;
  bool head;
};

TEST(SplitPlacement, LayersLandWhereLlamaCppPutsThem) {
  // Eight layers and the output head make nine slots. llama.cpp gives layer
  // il (the head is il 8) to the first device whose running share of -ts
  // (or of free memory) exceeds (il - start) / active, start = 9 - ngl.
  const MemoryPlan p = eight_layers();
  const std::vector<SplitDevice> two = {device("RPC0", 3000), device("RPC1", 1000)};
  struct Case {
    std::vector<double> ts;
    uint32_t ngl;
    Range cpu, first, second;
  } cases[] = {
      // Free memory 3:1: il / 9 < 0.75 for il 0..6.
      {{}, 99, {0, 0, false}, {0, 7, false}, {7, 1, true}},
      // Whole layers as -ts put the boundaries exactly between them.
      {{5, 4}, 9, {0, 0, false}, {0, 5, false}, {5, 3, true}},
      {{9, 0}, 9, {0, 0, false}, {0, 8, true}, {0, 0, false}},
      // -ngl 4: the first five layers stay on the host; of the other four
      // slots, (il - 5) / 4 < 0.5 for layers 5 and 6.
      {{1, 1}, 4, {0, 5, false}, {5, 2, false}, {7, 1, true}},
      // -ngl 0: everything on the host.
      {{1, 1}, 0, {0, 8, true}, {0, 0, false}, {0, 0, false}},
  };
  for (const Case& c : cases) {
    auto l = place_layers(p, p.quantizations.front(), two, c.ts, c.ngl);
    ASSERT_TRUE(l.has_value()) << l.error().full_message();
    const Range want[] = {c.cpu, c.first, c.second};
    for (size_t d = 0; d < 3; ++d) {
      const DeviceShare& s = l->shares[d];
      SCOPED_TRACE("-ts " + tensor_split_argument(c.ts) + " -ngl " + std::to_string(c.ngl) +
                   ", share " + s.device);
      EXPECT_EQ(s.layer_count, want[d].count);
      if (want[d].count > 0) {
        EXPECT_EQ(s.first_layer, want[d].first);
      }
      EXPECT_EQ(s.output_head, want[d].head);
    }
  }
}

TEST(SplitPlacement, EveryByteIsSomewhereAndTheNetworkIsCrossedAtEachChange) {
  const MemoryPlan p = eight_layers();
  const QuantizationPlan& q = p.quantizations.front();
  const std::vector<SplitDevice> remote = {device("RPC0[127.0.0.1:1]", 100, 0, "127.0.0.1:1"),
                                           device("RPC1[127.0.0.1:2]", 100, 0, "127.0.0.1:2")};
  auto l = place_layers(p, q, remote, {3, 6}, 9);
  ASSERT_TRUE(l.has_value());
  uint64_t weights = 0, kv = 0;
  for (const DeviceShare& s : l->shares) {
    weights += s.weight_bytes;
    kv += s.kv_bytes;
  }
  // The devices behind servers keep no repacked copy; F16 has none anyway.
  EXPECT_EQ(weights, q.weights.total_bytes);
  EXPECT_EQ(kv, p.kv->bytes);
  EXPECT_EQ(l->shares[1].kv_bytes, 3 * p.kv->layer_bytes[0]);
  // Host -> RPC0 -> RPC1: a row of 256 f32 activations each; then the
  // logits (512 of them) back to the host.
  EXPECT_EQ(l->host_changes, 3u);
  EXPECT_EQ(l->network_bytes_per_token, 2 * 256 * 4 + 512 * 4);
  EXPECT_EQ(l->shares[1].endpoint, "127.0.0.1:1");
  // Every layer on the two devices: llama.cpp pipelines them, and each
  // device keeps four copies of the attention mask (2 bytes a cell and
  // token of the batch) besides its share of the work; the first one most.
  const uint64_t mask = p.compute->ubatch * p.kv->cells * 2;
  EXPECT_GT(l->shares[1].compute_bytes, l->shares[2].compute_bytes);
  EXPECT_GT(l->shares[2].compute_bytes, 4 * mask);
  // Without the pipeline (a layer left on the host) one copy.
  auto h = place_layers(p, q, remote, {3, 5}, 8);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->shares[0].layer_count, 1u);
  EXPECT_LT(h->shares[1].compute_bytes, p.compute->bytes);
  EXPECT_GT(l->shares[1].compute_bytes - h->shares[1].compute_bytes, 3 * mask);

  // Local GPUs cross no network.
  const std::vector<SplitDevice> local = {device("CUDA0", 100), device("CUDA1", 100)};
  auto g = place_layers(p, q, local, {3, 6}, 9);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->host_changes, 0u);
  EXPECT_EQ(g->network_bytes_per_token, 0u);
}

TEST(SplitPlacement, TheLargestContextKeepsEveryDeviceWithinItsLimit) {
  const MemoryPlan p = eight_layers();
  // 12 MiB each: 3 or 4 layers, their KV cache and the compute buffer
  // leave room for about a thousand cells, below the trained 2048.
  const std::vector<SplitDevice> two = {device("A", 17, 5), device("B", 17, 5)};
  auto l = place_layers(p, p.quantizations.front(), two, {4, 4}, 8);
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(l->max_context.has_value());
  EXPECT_LT(*l->max_context, 2048u);
  EXPECT_EQ(*l->max_context % 256, 0u);
  // Planned again at that context every device still fits, and 256 more
  // cells would overfill one of them (or pass the trained length).
  PlanOptions at;
  at.context = *l->max_context;
  auto again = plan_gguf(test::llama_shape(8), 1 << 20, std::nullopt, SimdLevel::AVX2, at);
  ASSERT_TRUE(again.has_value());
  auto fitted = place_layers(*again, again->quantizations.front(), two, {4, 4}, 8);
  EXPECT_TRUE(fitted->fits);
  at.context = *l->max_context + 256;
  auto more = plan_gguf(test::llama_shape(8), 1 << 20, std::nullopt, SimdLevel::AVX2, at);
  EXPECT_FALSE(place_layers(*more, more->quantizations.front(), two, {4, 4}, 8)->fits);
}

TEST(SplitPlan, TheDefaultCanOverfillADeviceAndTheCandidatesDoNot) {
  const MemoryPlan p = eight_layers();
  // A reports three times B's free memory but must keep most of it free:
  // llama.cpp's default share (by free memory) overfills it.
  const std::vector<SplitDevice> devices = {device("A", 100, 70), device("B", 40)};
  auto s = plan_split(p, devices, std::nullopt);
  ASSERT_TRUE(s.has_value()) << s.error().full_message();
  EXPECT_FALSE(s->llama_default.fits);
  EXPECT_FALSE(s->llama_default.shares[1].fits);
  EXPECT_FALSE(s->warnings.empty());
  bool a_split_fits = false;
  for (const SplitLayout& l : s->candidates) {
    if (l.source.starts_with("by free memory")) {
      EXPECT_TRUE(l.fits) << tensor_split_argument(l.tensor_split);
      a_split_fits = l.gpu_layers == 9;
    }
  }
  EXPECT_TRUE(a_split_fits);
}

TEST(SplitPlan, RefusalsNameWhatIsWrong) {
  const MemoryPlan p = eight_layers();
  const std::vector<SplitDevice> two = {device("A", 10), device("B", 10)};
  EXPECT_FALSE(plan_split(p, {}, std::nullopt).has_value());
  auto q = plan_split(p, two, std::string("Q2_K"));
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().full_message().find("Q2_K"), std::string::npos);
  auto ts = place_layers(p, p.quantizations.front(), two, {1, 2, 3}, 9);
  ASSERT_FALSE(ts.has_value());
  EXPECT_NE(ts.error().full_message().find("3 values for 2 devices"), std::string::npos);
  EXPECT_FALSE(place_layers(p, p.quantizations.front(), two, {-1, 2}, 9).has_value());
  EXPECT_FALSE(named_gpu_devices({"4090", "abacus"}, std::nullopt).has_value());
  auto named = named_gpu_devices({"4090", "3060"}, std::nullopt);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ((*named)[1].name, "CUDA1");
  EXPECT_EQ(tensor_split_argument({3, 1.5}), "3,1.5");
}

}  // namespace
}  // namespace bc
