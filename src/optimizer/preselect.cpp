/*
 * preselect_runtimes picks at most two runtimes for the search. A GGUF model is offered llama.cpp
 * and Ollama; any other format is offered ONNX Runtime, TensorRT and vLLM. The hardware can
 * eliminate TensorRT and vLLM, and each elimination is printed with its reason. The survivors are
 * ranked by a fixed score, highest first.
 */
#include "optimizer/preselect.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/progress_scope.hpp"

namespace bc {
namespace {

struct Candidate {
  RuntimeKind runtime;
  uint32_t score;
  std::string_view reason;  // empty: the candidate stays
};

std::vector<Candidate> candidates_for(ModelFormat format, const HardwareSummary& summary,
                                      const ModelAnalysis& analysis) {
  if (format == ModelFormat::Gguf) {
    return {{RuntimeKind::LlamaCpp, 10, {}}, {RuntimeKind::Ollama, 8, {}}};
  }
  std::string_view tensorrt_reason;
  if (!summary.is_nvidia) tensorrt_reason = "TensorRT requires NVIDIA GPU";
  std::string_view vllm_reason;
  if (!summary.has_gpu) {
    vllm_reason = "vLLM requires a GPU";
  } else if (analysis.kv_pressure && summary.vram_mb.value_or(0) == 0) {
    vllm_reason = "vLLM cannot handle KV pressure without VRAM";
  }
  return {{RuntimeKind::OnnxRuntime, 8, {}},
          {RuntimeKind::TensorRT, 10, tensorrt_reason},
          {RuntimeKind::Vllm, 7, vllm_reason}};
}

}  // namespace

std::vector<RuntimeKind> preselect_runtimes(ModelFormat format, const HardwareSummary& summary,
                                            const ModelAnalysis& analysis, LineSink& sink) {
  std::vector<Candidate> kept;
  for (const Candidate& c : candidates_for(format, summary, analysis)) {
    if (c.reason.empty()) {
      kept.push_back(c);
      continue;
    }
    std::string line = "[Stage 3/7] Eliminated ";
    line += name(c.runtime);
    line += ": ";
    line += c.reason;
    write_progress_line(sink, line);
  }
  // stable_sort keeps list order among equal scores. For example, on an NVIDIA GPU with VRAM,
  // TensorRT (10), ONNX Runtime (8) and vLLM (7) all stay, and the first two are kept. On a
  // machine without a GPU, only ONNX Runtime is left.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<RuntimeKind> result;
  for (const Candidate& c : kept) {
    if (result.size() == 2) break;
    result.push_back(c.runtime);
  }
  return result;
}

}  // namespace bc
