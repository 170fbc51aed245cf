#include "optimizer/estimate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"

namespace bc {
namespace {

using testing::cpu_only;
using testing::gguf_model;
using testing::with_gpu;
using Q = QuantizationStrategy;

RuntimeConfig config(Q q, uint32_t threads, uint32_t gpu_layers = 0,
                     RuntimeKind runtime = RuntimeKind::LlamaCpp, uint32_t batch = 512) {
  return RuntimeConfig{runtime, q, threads, batch, gpu_layers};
}

// A machine probed at 10 GB/s on one thread and 16 GB/s on two, 100 GFLOPS a
// thread.
CostModel probed_machine() {
  CostModel cost;
  cost.machine = "test machine";
  cost.speed = MachineSpeed{"test machine", {{1, 10e9, 100e9}, {2, 16e9, 200e9}}, 0.1, false};
  return cost;
}

TEST(Estimate, GenerationReadsAndMultipliesTheWeightsOncePerToken) {
  const CostModel cost = probed_machine();
  const HardwareProfile cpu = cpu_only(2);
  // 1 B weights in Q8_0 are 1 GB a token: read at 75% of 10 GB/s, 0.133 s;
  // their 2e9 multiply-adds at 7.5% of 100 GFLOP/s (dequantizing as it
  // goes), 0.267 s. The longer, plus 60 µs: 3.75 tokens/s.
  const BenchmarkResult one =
      estimate_performance(config(Q::Q8_0, 1), gguf_model(1'000'000'000), cpu, cost);
  EXPECT_NEAR(one.tokens_per_sec, 3.7492, 0.001);
  EXPECT_NEAR(one.latency_ms, 266.73, 0.01);
  // Two threads: one thread's rate over 0.06 + 0.94 / 2 (the share that
  // does not divide), 189 GFLOP/s: 0.141 s, 7.07 tokens/s.
  EXPECT_NEAR(
      estimate_performance(config(Q::Q8_0, 2), gguf_model(1'000'000'000), cpu, cost).tokens_per_sec,
      7.0725, 0.001);
  // Seven times the weights, a seventh of the speed: 0.536 tokens/s.
  EXPECT_NEAR(
      estimate_performance(config(Q::Q8_0, 1), gguf_model(7'000'000'000), cpu, cost).tokens_per_sec,
      0.5357, 0.0005);
  // F16: twice the bytes (0.222 s at 90%), the products at 4.7% (0.426 s).
  EXPECT_NEAR(
      estimate_performance(config(Q::F16, 1), gguf_model(1'000'000'000), cpu, cost).tokens_per_sec,
      2.3497, 0.001);
}

TEST(Estimate, ThreadsBeyondTheCoresShareThem) {
  const CostModel cost = probed_machine();
  const ModelProfile m = gguf_model(1'000'000'000);
  const double at_cores =
      estimate_performance(config(Q::Q4_0, 2), m, cpu_only(2), cost).tokens_per_sec;
  const double oversubscribed =
      estimate_performance(config(Q::Q4_0, 4), m, cpu_only(2), cost).tokens_per_sec;
  EXPECT_LT(oversubscribed, at_cores * 0.6);
}

TEST(Estimate, SameKernelsSameFigures) {
  const CostModel cost = probed_machine();
  const ModelProfile m = gguf_model(7'000'000'000);
  const HardwareProfile p = cpu_only(2);
  const BenchmarkResult a =
      estimate_performance(config(Q::Q8_0, 2, 0, RuntimeKind::LlamaCpp, 128), m, p, cost);
  EXPECT_EQ(estimate_performance(config(Q::Q8_0, 2, 0, RuntimeKind::Ollama, 512), m, p, cost), a);
}

TEST(Estimate, OffloadedWeightsGoAtTheGpusBandwidth) {
  const CostModel cost = probed_machine();
  const ModelProfile m = gguf_model(7'000'000'000);
  HardwareProfile rtx = cpu_only(2);
  rtx.gpu = GpuInfo{"NVIDIA GeForce RTX 4090", 24576, std::nullopt, GpuVendor::Nvidia};
  // 7 GB at 70% of the 4090's published 1,008 GB/s: 100.7 tokens/s.
  EXPECT_NEAR(estimate_performance(config(Q::Q8_0, 2, 33), m, rtx, cost).tokens_per_sec, 100.0,
              1.0);
  // No GPU: the layers stay on the CPU whatever the configuration asks.
  EXPECT_EQ(estimate_performance(config(Q::Q8_0, 2, 33), m, cpu_only(2), cost),
            estimate_performance(config(Q::Q8_0, 2, 0), m, cpu_only(2), cost));
}

TEST(Estimate, UnknownSizeOrNoThreadsGiveNoThroughput) {
  const CostModel cost = probed_machine();
  for (const auto& [model, threads] :
       {std::pair{gguf_model(), 2u}, std::pair{gguf_model(1'000'000'000), 0u}}) {
    const BenchmarkResult r = estimate_performance(
        config(Q::Q4_K_M, threads), model, with_gpu(cpu_only(2), GpuVendor::Nvidia, 24576), cost);
    EXPECT_EQ(r.tokens_per_sec, 0.0);
    EXPECT_FALSE(std::signbit(r.tokens_per_sec));
    EXPECT_EQ(r.latency_ms, std::numeric_limits<double>::infinity());
  }
}

// The KV cache is the plan's to figure: without a plan there is no second
// formula for it, only the weights, and the estimate says so.
TEST(Estimate, PeakMemoryWithoutAPlanIsTheWeightsAloneAndSaysSo) {
  const CostModel cost = probed_machine();
  ModelProfile m = gguf_model(7'000'000'000);
  // 7e9 weights at one byte: 6,675.7 MiB, rounded up.
  EXPECT_EQ(estimate_performance(config(Q::Q8_0, 2), m, cpu_only(2), cost).peak_memory_mb, 6676u);
  m.kv_cache_size_mb = 1024.0;
  EXPECT_EQ(estimate_performance(config(Q::Q4_K_M, 2), m, cpu_only(2), cost).peak_memory_mb, 3338u);
  EXPECT_TRUE(estimate_peak_is_weights_only(config(Q::Q4_K_M, 2), m, cpu_only(2), cost));
  EXPECT_EQ(
      estimate_performance(config(Q::Q8_0, 2), gguf_model(), cpu_only(2), cost).peak_memory_mb, 0u);
}

TEST(Estimate, MeasuredRunsCalibrateTheirTypeAndThreads) {
  CostModel cost = probed_machine();
  const ModelProfile m = gguf_model(1'000'000'000);
  const double predicted =
      estimate_performance(config(Q::Q8_0, 1), m, cpu_only(2), cost).tokens_per_sec;
  // Two runs of a model half as large measured at 90% of the prediction.
  MeasuredRun run{"test machine", "llama-bench", "Q8_0", 1, 0, 0, 500'000'000, 1e9, 0.0, {}};
  const double small = 1.0 / (1e9 / 7.5e9 + 60e-6);  // its products take longer than its reads
  run.generation_tokens_per_sec = small * 0.9;
  cost.runs = {run, run};
  EXPECT_NEAR(estimate_performance(config(Q::Q8_0, 1), m, cpu_only(2), cost).tokens_per_sec,
              predicted * 0.9, predicted * 0.001);
  EXPECT_EQ(estimate_basis(config(Q::Q8_0, 1), m, cpu_only(2), cost), "calibrated from 2 runs");
  // Another machine's runs, or another type's, do not.
  EXPECT_EQ(estimate_basis(config(Q::Q4_0, 1), m, cpu_only(2), cost), "from the probe");
  cost.runs[0].machine = cost.runs[1].machine = "elsewhere";
  EXPECT_EQ(estimate_performance(config(Q::Q8_0, 1), m, cpu_only(2), cost).tokens_per_sec,
            predicted);
}

}  // namespace
}  // namespace bc
