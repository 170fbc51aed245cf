#pragma once
// The configurations a tuning run measures: quantizations the file can be
// made into, thread counts that matter on this machine, GPU layers when
// there is a GPU. "None" chooses; an explicit list is used as given, except
// that what cannot be made or does not fit becomes a row that says why.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "tuner/memory_check.hpp"
#include "tuner/tune_records.hpp"

namespace bc {

struct MachineFacts {
  uint32_t logical_cores = 1;
  uint32_t physical_cores = 1;
  std::optional<GpuInfo> gpu;
  uint64_t available_ram_mb = 0;
  SimdLevel simd = SimdLevel::None;  // the CPU backend repacks some types from AVX2 on
};

struct CandidateChoice {
  std::optional<std::vector<std::string>> quantizations;
  std::optional<std::vector<uint32_t>> threads;
  std::optional<std::vector<uint32_t>> gpu_layers;
};

// 1, the powers of two below the physical cores, the physical cores and
// the logical ones, ascending, without repeats.
std::vector<uint32_t> default_thread_counts(uint32_t physical, uint32_t logical);

// The file's own type, then those of F16, Q8_0, Q4_K_M and Q4_0 below it in
// precision; only the file as given when its type is unknown.
std::vector<std::string> default_quantizations(const std::optional<std::string>& file_type);

// 0, a quarter, half and three quarters of `max_layers`, and `max_layers`.
std::vector<uint32_t> default_gpu_layers(uint32_t max_layers);

// A type name llama-quantize makes, in upper case; an error naming the
// known ones otherwise.
[[nodiscard]] Expected<std::string> quantization_name(std::string_view text);

// "F16" or "Int8" (what onnxruntime's tools make of an ONNX model), in
// that spelling whatever the case given; an error naming them otherwise.
[[nodiscard]] Expected<std::string> onnx_quantization_name(std::string_view text);

// The name for a model of `format`: quantization_name() for GGUF,
// onnx_quantization_name() for ONNX.
[[nodiscard]] Expected<std::string> quantization_name(ModelFormat format, std::string_view text);

// Why a file of type `source` is not made into `target`: never upward in
// precision, and a type of the same precision would only cost disk. Nothing
// when `target` is lower, or is the file's own type.
std::optional<std::string> quantization_refusal(const std::optional<std::string>& source,
                                                std::string_view target);

// Every combination, quantizations outermost, in the order given or chosen.
// Rows that cannot be measured are Skipped with the reason; the others are
// Pending. Errors are faults of the caller's lists. An ONNX model is
// measured as it is unless F16 or Int8 are asked for; whether its weights
// can be made narrower is only known once the runner reads them, so those
// rows stay Pending here.
[[nodiscard]] Expected<std::vector<TuneRow>> candidate_rows(const ModelFacts& model,
                                                            const MachineFacts& machine,
                                                            const CandidateChoice& choice,
                                                            uint32_t context,
                                                            std::optional<double> memory_budget_mb);

}  // namespace bc
