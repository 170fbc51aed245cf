#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cost/machine_speed.hpp"
#include "cost/measured_runs.hpp"
#include "cost/speed_prediction.hpp"
#include "cost/token_work.hpp"
#include "plan/memory_plan.hpp"
#include "support/llama_shape.hpp"

namespace bc {
namespace {

MachineSpeed two_points() {
  return MachineSpeed{"m", {{1, 10e9, 100e9}, {4, 16e9, 400e9}}, 0.2, false};
}

TEST(MachineSpeed, FiguresBetweenAndBeyondTheProbedCounts) {
  const MachineSpeed s = two_points();
  EXPECT_DOUBLE_EQ(read_bandwidth_at(s, 1, 8), 10e9);
  EXPECT_DOUBLE_EQ(read_bandwidth_at(s, 2, 8), 12e9);  // a third of the way to 4
  EXPECT_DOUBLE_EQ(read_bandwidth_at(s, 6, 8), 16e9);  // flat past the last probed count
  // Eight threads on four cores: each core holds two threads that meet at
  // every barrier, so the four cores' figure is halved.
  EXPECT_DOUBLE_EQ(flops_at(s, 8, 4), 200e9);
  EXPECT_DOUBLE_EQ(flops_at(s, 0, 4), 0.0);
  EXPECT_DOUBLE_EQ(flops_at(MachineSpeed{}, 2, 4), 0.0);
}

TEST(MachineSpeed, JsonRoundTripAndStrictReading) {
  const MachineSpeed s = two_points();
  auto back = read_machine_speed(machine_speed_json(s));
  ASSERT_TRUE(back) << back.error().full_message();
  EXPECT_EQ(*back, s);
  const char* bad[] = {
      "",
      "[]",
      R"({"machine":"m","points":[],"probe_seconds":0,"disturbed":false})",
      R"({"machine":"m","points":[{"threads":2,"read_bytes_per_sec":1,"flops_per_sec":1},{"threads":1,"read_bytes_per_sec":1,"flops_per_sec":1}],"probe_seconds":0,"disturbed":false})",
      R"({"machine":"m","points":[{"threads":1,"read_bytes_per_sec":-1,"flops_per_sec":1}],"probe_seconds":0,"disturbed":false})",
      R"({"machine":"m","points":[{"threads":0,"read_bytes_per_sec":1,"flops_per_sec":1}],"probe_seconds":0,"disturbed":false})",
      R"({"machine":"m","points":[{"threads":1,"read_bytes_per_sec":1,"flops_per_sec":1}],"probe_seconds":0})",
      R"({"machine":1,"points":[{"threads":1,"read_bytes_per_sec":1,"flops_per_sec":1}],"probe_seconds":0,"disturbed":false})",
  };
  for (const char* text : bad) EXPECT_FALSE(read_machine_speed(text)) << text;
  EXPECT_FALSE(read_machine_speed(
      R"({"machine":"m","points":[{"threads":1,"read_bytes_per_sec":1,"flops_per_sec":1}],"probe_seconds":0,"disturbed":false,"cache_bytes":-1})"));
  // Kept before the cache was probed: still read, the cache unknown.
  auto older = read_machine_speed(
      R"({"machine":"m","points":[{"threads":1,"read_bytes_per_sec":1,"flops_per_sec":1}],"probe_seconds":0,"disturbed":false})");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->cache_bytes, 0u);
}

using test::tensor;

// Width 256, two layers of F16 matrices, a vocabulary of 512.
MemoryPlan two_layer_plan() {
  GgufMetadata m;
  m.architecture = "llama";
  m.block_count = 2;
  m.embedding_length = 256;
  m.feed_forward_length = 512;
  m.head_count = 4;
  m.head_count_kv = 2;
  m.context_length = 2048;
  m.file_type = 1;
  std::vector<GgufTensorInfo> t = {tensor("token_embd.weight", {256, 512}, 1)};
  for (int i = 0; i < 2; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    t.push_back(tensor(p + "attn_q.weight", {256, 256}, 1));
    t.push_back(tensor(p + "ffn_up.weight", {256, 512}, 1));
  }
  t.push_back(tensor("output.weight", {256, 512}, 1));
  m.tensors = t;
  m.tensor_infos_end = 1000;
  PlanOptions o;
  o.context = 1024;
  return *plan_gguf(m, 1 << 20, std::nullopt, SimdLevel::AVX2, o);
}

TEST(TokenWork, TheBytesEachDeviceReadsPerToken) {
  const MemoryPlan plan = two_layer_plan();
  const uint64_t layer = (256 * 256 + 256 * 512) * 2, head = 256 * 512 * 2;
  auto cpu = token_work(plan, "F16", 0);
  ASSERT_TRUE(cpu) << cpu.error().full_message();
  // The embedding is gathered a row at a time, not read whole.
  EXPECT_EQ(cpu->cpu_weight_bytes, 2 * layer + head);
  EXPECT_EQ(cpu->gpu_weight_bytes, 0u);
  // Two layers, two KV heads of 64 in F16, keys and values: 1 KiB a cell.
  EXPECT_EQ(cpu->cpu_kv_bytes_per_cell, 2u * 2 * 2 * 64 * 2);
  // -ngl 2: the last layer and the output head on the GPU.
  auto split = token_work(plan, "F16", 2);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->cpu_weight_bytes, layer);
  EXPECT_EQ(split->gpu_weight_bytes, layer + head);
  EXPECT_EQ(split->gpu_layer_count, 1u);
  EXPECT_DOUBLE_EQ(split->cpu_flops + split->gpu_flops, cpu->cpu_flops);
  EXPECT_FALSE(token_work(plan, "Q2_K", 0));
}

TEST(SpeedPrediction, DeeperContextsAndWiderWeightsAreSlower) {
  const MemoryPlan plan = two_layer_plan();
  const MachineSpeed s = two_points();
  SpeedQuestion q{1, 4, 0, std::nullopt};
  const double f16 = predict_speed(*token_work(plan, "F16", 0), q, s).generation_tokens_per_sec;
  const double q4 = predict_speed(*token_work(plan, "Q4_0", 0), q, s).generation_tokens_per_sec;
  EXPECT_GT(q4, f16);
  q.depth = 4096;
  EXPECT_LT(predict_speed(*token_work(plan, "F16", 0), q, s).generation_tokens_per_sec, f16);
  const SpeedPrediction p =
      predict_speed(*token_work(plan, "F16", 0), q, s, Calibration{0.5, 2.0, 3});
  EXPECT_EQ(p.basis, "calibrated from 3 runs");
}

TEST(SpeedPrediction, ThreadsAndCachesAsLlamaCppUsesThem) {
  MachineSpeed s = two_points();
  auto rate = [&](const TokenWork& work, uint32_t threads, uint32_t cores) {
    return predict_speed(work, SpeedQuestion{threads, cores, 0, std::nullopt}, s)
        .generation_tokens_per_sec;
  };
  // Half a gigabyte of Q4_0 weights, their products the longer part.
  const TokenWork large = weights_only_work("Q4_0", 500'000'000, 1'000'000'000);
  // A second core nearly doubles the kernels' rate, whatever the probe's
  // all-core peak; a second thread on one core only adds a barrier's wait.
  EXPECT_GT(rate(large, 2, 2) / rate(large, 1, 2), 1.6);
  EXPECT_LT(rate(large, 2, 2) / rate(large, 1, 2), 2.0);
  EXPECT_LT(rate(large, 2, 1), rate(large, 1, 1));
  // 16 MiB of weights stay in the caches unless the cache is smaller still;
  // from memory the quantized kernels wait on their reads.
  const TokenWork small = weights_only_work("Q4_0", 16u << 20, 30'000'000);
  const double cached = rate(small, 1, 2);
  s.cache_bytes = 8u << 20;
  EXPECT_LT(rate(small, 1, 2), cached * 0.7);
}

TEST(MeasuredRuns, LinesRoundTripAndDamagedOnesAreSkipped) {
  MeasuredRun run{"m", "llama-bench", "Q4_0", 2, 0, 8, 1000, 2000.0, 55.5, 700.0};
  const std::string line = measured_run_line(run);
  const std::string text =
      line + "{not json}\n" + R"({"machine":"m"})" + "\n" +
      measured_run_line(MeasuredRun{"m", "x", "F16", 1, 0, 1, 1, 1.0, 2.0, {}}) +
      line.substr(0, 20);  // a line still being written
  const auto runs = read_measured_runs(text);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].weight_type, "Q4_0");
  EXPECT_EQ(runs[0].prompt_tokens_per_sec, 700.0);
  EXPECT_EQ(runs[1].prompt_tokens_per_sec, std::nullopt);
}

}  // namespace
}  // namespace bc
