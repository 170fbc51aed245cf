// Whatever a GGUF file claims about itself flows into planning: the memory
// plan (weights, KV cache, compute buffers, GPU offload, each quantization),
// and the optimizer's workload, preselection, search space, estimates,
// Bayesian search and, under a latency limit, the measured fallback (here
// with a stand-in for the tools). Any claim gives a plan or an error, never
// undefined behaviour in the arithmetic on the way.
//
// The first byte chooses the machine, the limit and the plan's KV type and
// context; the rest is the file.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "fuzz_support.hpp"
#include "model/gguf_reader.hpp"
#include "model/model_ir.hpp"
#include "optimizer/optimize_call.hpp"
#include "optimizer/pipeline.hpp"
#include "plan/memory_plan.hpp"

namespace {

class NullSink final : public bc::LineSink {
 public:
  void write_line(std::string_view) override {}
};

bc::HardwareProfile machine(uint8_t choice) {
  bc::HardwareProfile p;
  p.cpu = {1u + (choice & 7u) * 9u, "Fuzz CPU", bc::SimdLevel::AVX2};
  p.ram = {65536, (choice & 8u) ? 512u : 32768u};
  switch ((choice >> 4) & 3u) {
    case 1:
      p.gpu =
          bc::GpuInfo{"NVIDIA GeForce RTX 4090", 24576, std::pair{8u, 9u}, bc::GpuVendor::Nvidia};
      break;
    case 2:
      p.gpu = bc::GpuInfo{"AMD Radeon RX 7900 XTX", 16368, std::nullopt, bc::GpuVendor::Amd};
      break;
    default:
      break;
  }
  return p;
}

// A measurement that depends only on the candidate; every fifth fails.
bc::Expected<bc::BenchmarkResult> stand_in(const bc::RuntimeConfig& c, const bc::ModelProfile&,
                                           const std::string&) {
  const uint32_t mix = c.threads * 31u + c.batch_size * 7u + c.gpu_layers;
  if (mix % 5 == 0) return bc::fail(bc::AdapterError::inference_failed("stand-in failure"));
  const double rate = 1.0 + mix % 997;
  return bc::BenchmarkResult{rate, 1000.0 / rate, mix};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  auto m = bc::read_gguf_bytes({data + 1, size - 1});
  if (!m) return 0;
  const bc::HardwareProfile hardware = machine(choice);

  bc::PlanOptions options;
  static const char* const kv_types[] = {"f16", "q8_0", "q4_0", "f16"};
  options.kv_type = kv_types[(choice >> 6) & 3u];
  if (choice & 0x80) options.context = bc::kPlanMaxContext;
  auto memory = bc::plan_gguf(*m, size - 1, hardware.gpu, hardware.cpu.simd_level, options);
  if (memory) {
    (void)bc::plan_to_json(*memory);
    (void)bc::plan_summary(*memory);
  }

  const bc::ModelProfile model =
      bc::model_profile("/models/fuzz.gguf", bc::ModelFormat::Gguf, bc::model_ir_from_gguf(*m));
  // A limit no estimate meets sends every candidate to the stand-in.
  const std::optional<double> limit = (choice & 0x40) ? std::optional<double>(1e-9) : std::nullopt;
  NullSink sink;
  // No quantized files: making them would start the real tools.
  const bc::FileMaker no_files{bc::RuntimeKind::LlamaCpp, [] { return false; }, nullptr};
  auto plan = bc::run_pipeline(model, limit, hardware, false, sink, stand_in, no_files);
  if (plan) {
    FUZZ_CHECK(plan->result.config.threads > 0);
    FUZZ_CHECK(plan->result.config.batch_size > 0);
  }
  return 0;
}
