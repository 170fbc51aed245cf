// Planning the 8B-shaped GGUF of the reader benchmark, against reading the
// bytes the plan needs (header, metadata, tensor descriptions) in one pread.
// Target: under 2 ms and under twice the read. Then a plan of N layers of
// one tensor each, with a GPU to split them over: linear in N (a file of
// 65,536 layers once took seconds, the split search being quadratic).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "model_bench_inputs.hpp"
#include "plan/memory_plan.hpp"

namespace {

const bc::bench::LlamaLikeGguf& input() { return bc::bench::shared_llama_like_gguf(); }

void BM_PlanModel(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) {
    auto p = bc::plan_model(in.path, std::string("4090"), {});
    if (!p) state.SkipWithError(p.error().full_message().c_str());
    benchmark::DoNotOptimize(p);
  }
}

void BM_ReadHeaderBytesOneRead(benchmark::State& state) {
  const auto& in = input();
  std::vector<char> buf(in.metadata_end);
  for (auto _ : state) {
    int fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = ::pread(fd, buf.data(), buf.size(), 0);
    ::close(fd);
    benchmark::DoNotOptimize(got);
    benchmark::ClobberMemory();
  }
}

bc::GgufMetadata layers_of_one_tensor(uint64_t n) {
  bc::GgufMetadata m;
  m.block_count = n;
  m.embedding_length = 64;
  m.feed_forward_length = 256;
  m.head_count = 4;
  m.context_length = 512;
  m.file_type = 1;
  m.tensors.emplace();
  for (uint64_t i = 0; i < n; ++i) {
    bc::GgufTensorInfo t;
    t.name = "blk." + std::to_string(i) + ".attn_q.weight";
    t.n_dims = 2;
    t.dims = {64, 64, 1, 1};
    t.type = 1;
    m.tensors->push_back(t);
  }
  return m;
}

void BM_PlanManyLayers(benchmark::State& state) {
  const bc::GgufMetadata m = layers_of_one_tensor(static_cast<uint64_t>(state.range(0)));
  const bc::GpuInfo gpu{"Bench GPU", 24576, std::nullopt, bc::GpuVendor::Nvidia};
  for (auto _ : state) {
    auto p = bc::plan_gguf(m, 1 << 30, gpu, bc::SimdLevel::AVX2, {});
    if (!p) state.SkipWithError(p.error().full_message().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_PlanModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanManyLayers)
    ->RangeMultiplier(4)
    ->Range(1024, 65536)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ReadHeaderBytesOneRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
