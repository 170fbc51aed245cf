#include "tuner/candidates.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"

namespace bc {
namespace {

constexpr std::string_view kDefaultTargets[] = {"F16", "Q8_0", "Q4_K_M", "Q4_0"};

// The types llama-quantize makes that we can rank by precision.
constexpr std::string_view kKnownTypes[] = {
    "F32",    "F16",    "BF16", "Q8_0", "Q6_K",   "Q5_K_M", "Q5_K_S", "Q5_1", "Q5_0",
    "Q4_K_M", "Q4_K_S", "Q4_1", "Q4_0", "Q3_K_L", "Q3_K_M", "Q3_K_S", "Q2_K", "Q2_K_S",
};

// What onnxruntime's float16 converter and dynamic quantizer make.
constexpr std::string_view kOnnxTypes[] = {"F16", "Int8"};

template <class T>
std::vector<T> without_repeats(const std::vector<T>& items) {
  std::vector<T> out;
  for (const T& item : items)
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  return out;
}

}  // namespace

std::vector<uint32_t> default_thread_counts(uint32_t physical, uint32_t logical) {
  logical = std::max<uint32_t>(logical, 1);
  physical = std::clamp<uint32_t>(physical, 1, logical);
  std::set<uint32_t> counts{1, physical, logical};
  for (uint32_t t = 2; t < physical; t *= 2) counts.insert(t);
  return {counts.begin(), counts.end()};
}

std::vector<std::string> default_quantizations(const std::optional<std::string>& file_type) {
  if (!file_type || !precision_rank(*file_type)) return {std::string(kOriginalQuantization)};
  std::vector<std::string> out{upper_ascii(*file_type)};
  for (std::string_view target : kDefaultTargets)
    if (!quantization_refusal(file_type, target) && target != out.front()) out.emplace_back(target);
  return out;
}

std::vector<uint32_t> default_gpu_layers(uint32_t max_layers) {
  std::set<uint32_t> layers{0, max_layers / 4, max_layers / 2, max_layers * 3 / 4, max_layers};
  return {layers.begin(), layers.end()};
}

Expected<std::string> quantization_name(std::string_view text) {
  const std::string upper = upper_ascii(text);
  if (upper == upper_ascii(kOriginalQuantization)) return std::string(kOriginalQuantization);
  for (std::string_view known : kKnownTypes)
    if (known == upper) return upper;
  std::string list;
  for (std::string_view known : kKnownTypes)
    list += (list.empty() ? "" : ", ") + std::string(known);
  return fail("unknown quantization '" + std::string(text) + "'; expected one of " + list +
              " or '" + std::string(kOriginalQuantization) + "'");
}

Expected<std::string> onnx_quantization_name(std::string_view text) {
  const std::string upper = upper_ascii(text);
  if (upper == upper_ascii(kOriginalQuantization)) return std::string(kOriginalQuantization);
  for (std::string_view known : kOnnxTypes)
    if (upper_ascii(known) == upper) return std::string(known);
  return fail("unknown quantization '" + std::string(text) +
              "' for an ONNX model; expected F16, Int8 or '" + std::string(kOriginalQuantization) +
              "'");
}

Expected<std::string> quantization_name(ModelFormat format, std::string_view text) {
  return format == ModelFormat::Onnx ? onnx_quantization_name(text) : quantization_name(text);
}

std::optional<std::string> quantization_refusal(const std::optional<std::string>& source,
                                                std::string_view target) {
  if (target == kOriginalQuantization) return std::nullopt;
  const std::string wanted = upper_ascii(target);
  auto own_rank = source ? precision_rank(*source) : std::nullopt;
  if (!own_rank)
    return "the model's own type is " + (source ? "'" + *source + "'" : std::string("unknown")) +
           ", so it is measured only as it is";
  const std::string own = upper_ascii(*source);
  if (own == wanted) return std::nullopt;
  const int wanted_rank = precision_rank(wanted).value_or(0);
  if (*own_rank == wanted_rank)
    return "the model is " + own + ", of the same precision as " + wanted +
           "; a copy would only cost disk";
  if (*own_rank < wanted_rank)
    return "the model is " + own + "; " + wanted + " would need precision the file no longer has";
  return std::nullopt;
}

Expected<std::vector<TuneRow>> candidate_rows(const ModelFacts& model, const MachineFacts& machine,
                                              const CandidateChoice& choice, uint32_t context,
                                              std::optional<double> memory_budget_mb) {
  std::vector<std::string> quantizations;
  if (choice.quantizations) {
    if (choice.quantizations->empty()) return fail("quantizations is an empty list");
    for (const std::string& q : *choice.quantizations) {
      auto name = quantization_name(model.format, q);
      if (!name) return std::unexpected(name.error());
      quantizations.push_back(*name);
    }
    quantizations = without_repeats(quantizations);
  } else if (model.format == ModelFormat::Onnx) {
    // Making a copy costs about three times the model in memory and a
    // rewrite on disk, and float16 weights are often slower on a CPU than
    // the float32 ones: copies are made only when asked for.
    quantizations = {std::string(kOriginalQuantization)};
  } else {
    quantizations = default_quantizations(model.file_type);
  }

  std::vector<uint32_t> threads;
  if (choice.threads) {
    if (choice.threads->empty()) return fail("threads is an empty list");
    if (std::find(choice.threads->begin(), choice.threads->end(), 0u) != choice.threads->end())
      return fail("threads must be at least 1");
    threads = without_repeats(*choice.threads);
  } else {
    threads = default_thread_counts(machine.physical_cores, machine.logical_cores);
  }

  const uint64_t ram_limit = memory_budget_mb ? static_cast<uint64_t>(*memory_budget_mb * 1048576.0)
                                              : machine.available_ram_mb << 20;
  std::optional<uint64_t> vram_limit;
  if (machine.gpu) vram_limit = machine.gpu->vram_mb << 20;

  std::vector<TuneRow> rows;
  for (const std::string& q : quantizations) {
    const auto refusal =
        model.format == ModelFormat::Onnx ? std::nullopt : quantization_refusal(model.file_type, q);
    const bool as_given =
        q == kOriginalQuantization || (model.file_type && upper_ascii(*model.file_type) == q);
    const uint64_t weights = as_given ? model_bytes(model) : predicted_file_bytes(model, q);
    const std::string file_type = as_given ? model.file_type.value_or("") : q;
    std::vector<uint32_t> layers;
    if (choice.gpu_layers) {
      if (choice.gpu_layers->empty()) return fail("gpu_layers is an empty list");
      layers = without_repeats(*choice.gpu_layers);
    } else if (machine.gpu && model.format == ModelFormat::Gguf) {
      layers =
          default_gpu_layers(max_gpu_layers(model, file_type, *vram_limit, context, machine.simd));
    } else {
      layers = {0};
    }
    for (uint32_t t : threads) {
      for (uint32_t g : layers) {
        const auto need = memory_need(model, file_type, weights, g, context, machine.simd);
        std::optional<std::string> why;
        TuneRow row;
        row.candidate = {q, t, g};
        if (refusal) {
          row.status = RowStatus::Skipped;
          row.note = "refused: " + *refusal;
        } else if (g > 0 && !machine.gpu) {
          row.status = RowStatus::Skipped;
          row.note = "no GPU to offload layers to";
        } else if (need && (why = does_not_fit(*need, ram_limit, vram_limit))) {
          row.status = RowStatus::Skipped;
          row.note = "does not fit: " + *why;
        }
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

}  // namespace bc
