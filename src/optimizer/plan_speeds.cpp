/*
 * predict_plan_speeds asks the cost model for each quantization row's generation and prompt speed,
 * with that row's planned GPU layers offloaded. Each prediction is calibrated from the machine's
 * recorded runs. The plan then gets one speed note naming the thread count and the basis.
 */
#include "optimizer/plan_speeds.hpp"

#include "cost/speed_prediction.hpp"
#include "cost/token_work.hpp"

namespace bc {

void predict_plan_speeds(MemoryPlan& plan, const HardwareProfile& hardware,
                         const MeasuredMachine& machine, uint32_t threads) {
  if (!plan.kv || !plan.compute) return;
  SpeedQuestion question;
  question.cores = hardware.cpu.core_count;
  // For example, 8 cores and threads 0 gives 8; a core count of 0 still gives 1 thread.
  question.threads = threads == 0 ? std::max<uint32_t>(question.cores, 1) : threads;
  question.gpu = hardware.gpu;
  std::string basis;
  for (QuantizationPlan& q : plan.quantizations) {
    auto work = token_work(plan, q.name, q.gpu_layers.value_or(0));
    // A row without token work keeps whatever speeds it already had.
    if (!work) continue;
    const Calibration calibration =
        calibration_for(machine.runs, machine.machine, *work, question, machine.speed);
    const SpeedPrediction p = predict_speed(*work, question, machine.speed, calibration);
    q.generation_tokens_per_sec = p.generation_tokens_per_sec;
    q.prompt_tokens_per_sec = p.prompt_tokens_per_sec;
    // One note for the plan: the least calibrated of its rows.
    if (basis.empty() || p.basis == "from the probe") basis = p.basis;
  }
  // When no row was predicted, the plan's speed note is left unset.
  if (!basis.empty()) plan.speed = PlanSpeed{question.threads, basis};
}

}  // namespace bc
