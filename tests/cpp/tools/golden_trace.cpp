// Prints the progress lines of one optimize() road on this machine with one
// core and a chosen SIMD level, as the whole-run golden traces hold them
// (scripts/golden_traces.py writes and checks those files with it).
//
//   golden_trace MODEL.gguf None|AVX|AVX2|AVX512
//
// The lines go to standard output, the call's outcome to standard error.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_forms.hpp"
#include "core/progress_scope.hpp"
#include "hardware/detect.hpp"
#include "optimizer/optimize_call.hpp"

namespace {

class StdoutSink : public bc::LineSink {
 public:
  void write_line(std::string_view line) override { std::cout << line << '\n'; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: golden_trace MODEL.gguf None|AVX|AVX2|AVX512\n";
    return 2;
  }
  std::optional<bc::SimdLevel> simd;
  for (auto level :
       {bc::SimdLevel::None, bc::SimdLevel::AVX, bc::SimdLevel::AVX2, bc::SimdLevel::AVX512})
    if (bc::name(level) == argv[2]) simd = level;
  if (!simd) {
    std::cerr << "unknown SIMD level '" << argv[2] << "'\n";
    return 2;
  }
  // This machine, seen with one core and the chosen level.
  auto machine = [&] {
    bc::HardwareProfile hardware = bc::detect_hardware();
    hardware.cpu.simd_level = *simd;
    hardware.cpu.core_count = 1;
    return hardware;
  };

  // The traced call: optimize(MODEL, "gguf", gpu="cpu", max_latency_ms=50,
  // use_cache=False).
  bc::OptimizeRequest request;
  request.model_path = argv[1];
  request.format = "gguf";
  request.gpu = "cpu";
  request.max_latency_ms = 50.0;
  request.use_cache = false;
  // The nominal machine: the same figures wherever the traces are checked.
  request.cost.speed = bc::nominal_machine_speed(1);
  StdoutSink sink;
  // Progress as the module shows it when standard error is not a terminal.
  bc::ProgressScope progress(bc::ProgressMode::Lines,
                             [](std::string_view bytes) { std::cout << bytes; });
  auto outcome = bc::optimize_model_with(request, machine, sink);
  std::cout.flush();
  if (outcome) {
    std::cerr << "result: " << bc::to_json_compact(outcome->result) << '\n';
  } else {
    std::cerr << outcome.error().full_message() << '\n';
  }
  return 0;
}
