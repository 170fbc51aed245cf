/*
 * Checks a tool's reported rates before the tuner trusts them. check_rate refuses a mean or spread
 * that is not a finite number of zero or more, and a spread larger than its mean.
 * check_measurement applies that check to both rates, then compares the generation mean with the
 * ceiling from max_generation_tps. file_bytes_per_token supplies that ceiling's divisor by
 * planning the model file's weights.
 */
#include "tuner/measurement_checks.hpp"

#include <cmath>

#include "core/text.hpp"
#include "model/gguf_reader.hpp"
#include "model/onnx_weights.hpp"
#include "plan/memory_plan.hpp"
#include "plan/token_reads.hpp"

namespace bc {
namespace {

// Four significant digits, whatever the size: "1e+300", "5.772e+05", "12.5".
std::string figure(double v) { return format_general(v, 4); }

// `what` names the rate ("prompt" or "generation") in each message. NaN fails isfinite, so a NaN
// figure is refused here; otherwise it would slip past the later comparisons, which are all false
// for NaN.
Status check_rate(const RateStats& r, const char* what) {
  if (!std::isfinite(r.mean) || r.mean < 0)
    return fail(std::string(what) + " rate " + figure(r.mean) + " tokens/s is not a rate");
  if (!std::isfinite(r.stddev) || r.stddev < 0)
    return fail(std::string(what) + " spread " + figure(r.stddev) + " tokens/s is not a spread");
  // Rates cannot go below zero, so runs whose spread passes their mean did
  // not measure one thing.
  if (r.stddev > r.mean)
    return fail(std::string(what) + " rate " + figure(r.mean) + " \u00b1 " + figure(r.stddev) +
                " tokens/s varies by more than its own size");
  return {};
}

}  // namespace

std::optional<double> max_generation_tps(const GenerationBound& bound) {
  // Worked example: 1e12 B/s, 4e9 bytes per token and allowance 3 give 3 * 1e12 / 4e9 = 750
  // tokens/s as the highest rate accepted.
  if (bound.bytes_per_token == 0) return std::nullopt;
  return bound.allowance * bound.memory_bandwidth_bytes_per_s /
         static_cast<double>(bound.bytes_per_token);
}

Status check_measurement(const Measurement& m, const GenerationBound& bound) {
  if (m.prompt) {
    if (auto s = check_rate(*m.prompt, "prompt"); !s) return s;
  }
  if (auto s = check_rate(m.generation, "generation"); !s) return s;
  auto ceiling = max_generation_tps(bound);
  // The message divides the ceiling by the allowance again, so it shows the bare bandwidth figure
  // next to the multiple that is tolerated.
  if (ceiling && m.generation.mean > *ceiling) {
    return fail("generation rate " + figure(m.generation.mean) +
                " tokens/s is not physically possible: reading " +
                figure(static_cast<double>(bound.bytes_per_token) / 1e6) +
                " MB of weights per token at " + figure(bound.memory_bandwidth_bytes_per_s / 1e9) +
                " GB/s allows " + figure(*ceiling / bound.allowance) + " tokens/s (" +
                figure(bound.allowance) + "x that is the most taken as true)");
  }
  return {};
}

std::optional<uint64_t> file_bytes_per_token(const std::string& path, ModelFormat format) {
  std::optional<WeightPlan> weights;
  if (format == ModelFormat::Onnx) {
    if (auto w = read_onnx_weights(path)) weights = plan_onnx(*w, PlanOptions{}).weights;
  } else if (auto meta = read_gguf(path)) {
    if (auto plan = plan_gguf(*meta, 0, std::nullopt, SimdLevel::None, PlanOptions{}))
      weights = plan->weights;
  }
  if (!weights) return std::nullopt;
  const uint64_t bytes = bytes_read_per_token(*weights);
  // A plan that counts no bytes is reported as none, like one that could not be made, so no bound
  // is built from it.
  if (bytes == 0) return std::nullopt;
  return bytes;
}

}  // namespace bc
