/*
 * Turns a tool's measured throughput for a GGUF file into a MeasuredRun record. It reads the
 * file's header, plans its memory with no GPU and no SIMD repacking, and asks token_work for the
 * bytes and operations one token costs at the run's GPU layer count. Any failure along that path
 * yields no record.
 */
#include "optimizer/run_records.hpp"

#include <cmath>

#include "cost/token_work.hpp"
#include "model/gguf_reader.hpp"
#include "plan/memory_plan.hpp"

namespace bc {

std::optional<MeasuredRun> measured_run_of(const std::string& machine, const std::string& file,
                                           const MeasuredFigures& figures) {
  // The negated form also rejects NaN and infinities, so a zero, negative or non-finite generation
  // rate never reaches the record.
  if (!std::isfinite(figures.generation_tokens_per_sec) || figures.generation_tokens_per_sec <= 0)
    return std::nullopt;
  auto header = read_gguf(file);
  if (!header) return std::nullopt;
  auto plan = plan_gguf(*header, 0, std::nullopt, SimdLevel::None, PlanOptions{});
  if (!plan || !plan->file_type) return std::nullopt;
  auto work = token_work(*plan, *plan->file_type, figures.gpu_layers);
  if (!work) return std::nullopt;
  MeasuredRun run;
  run.machine = machine;
  run.tool = figures.tool;
  run.weight_type = work->weight_type;
  run.threads = figures.threads;
  run.gpu_layers = figures.gpu_layers;
  run.layers = work->layers;
  // CPU and GPU shares are summed, so the record holds a whole token's work however the layers
  // were split.
  run.weight_bytes = work->cpu_weight_bytes + work->gpu_weight_bytes;
  run.flops = work->cpu_flops + work->gpu_flops;
  run.generation_tokens_per_sec = figures.generation_tokens_per_sec;
  // A missing or bad prompt rate is only left out; it does not cost the record.
  if (figures.prompt_tokens_per_sec && std::isfinite(*figures.prompt_tokens_per_sec) &&
      *figures.prompt_tokens_per_sec > 0)
    run.prompt_tokens_per_sec = figures.prompt_tokens_per_sec;
  return run;
}

}  // namespace bc
