// Planning the 8B-shaped GGUF of the reader benchmark, against reading the
// bytes the plan needs (header, metadata, tensor descriptions) in one pread.
// Target: under 2 ms and under twice the read.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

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

BENCHMARK(BM_PlanModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHeaderBytesOneRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
