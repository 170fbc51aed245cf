#pragma once
// What a model needs in memory, and where: weights, KV cache and compute
// buffers as llama.cpp allocates them, the split between RAM and a GPU's
// memory, and the same for each quantization llama-quantize could make from
// the file. Everything comes from the file's header; nothing is loaded.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "model/gguf_reader.hpp"
#include "model/onnx_weights.hpp"
#include "plan/split_records.hpp"

namespace bc {

struct PlanOptions {
  std::optional<uint64_t> context;         // absent: the trained length, at most 4096
  std::string kv_type = "f16";             // llama.cpp's --cache-type-k/-v names
  uint64_t batch = 512;                    // tokens evaluated at once (llama.cpp's -ub)
  std::optional<double> vram_headroom_mb;  // absent: llama.cpp's --fit-target default
};

// The bounds a caller's options must keep; the message names the value.
[[nodiscard]] Status check_plan_options(const PlanOptions& o);

inline constexpr uint64_t kPlanMaxContext = uint64_t{1} << 24;
inline constexpr uint64_t kPlanMaxBatch = uint64_t{1} << 20;
// llama-cli's context when none is given on an older command line, and the
// least --fit leaves it: the default plan caps the trained length here.
inline constexpr uint64_t kPlanDefaultContextCap = 4096;
// llama.cpp's --fit-target: the memory it leaves free on each device.
inline constexpr double kLlamaFitTargetMb = 1024.0;

struct WeightPlan {
  uint64_t total_bytes = 0;
  std::vector<uint64_t> layer_bytes;   // blk.N.*
  uint64_t token_embedding_bytes = 0;  // token_embd.*: always on the CPU
  uint64_t output_bytes = 0;           // output.*, output_norm.*
  uint64_t other_bytes = 0;            // anything else outside the layers
  // The CPU backend keeps a second, repacked copy of Q4_0, Q4_K and IQ4_NL
  // matrices (AVX2 and later), beside the mapped file.
  uint64_t cpu_repack_bytes = 0;
  std::vector<uint64_t> layer_repack_bytes;
};

struct KvPlan {
  uint64_t cells = 0;  // the context rounded up to a multiple of 256
  uint64_t bytes = 0;
  std::vector<uint64_t> layer_bytes;
};

struct ComputePlan {
  uint64_t ubatch = 0;
  uint64_t bytes = 0;         // the compute buffer of the device running the layers
  uint64_t output_bytes = 0;  // logits of one output row
  uint64_t width = 0;         // embedding_length
  uint64_t feed_forward = 0;  // the FFN's width (the chosen experts' together)
};

struct OffloadPlan {
  std::string gpu;
  uint64_t vram_bytes = 0;
  uint64_t headroom_bytes = 0;
  std::string headroom_source;
  uint32_t gpu_layers = 0;      // llama.cpp's -ngl: layers + 1 for the output head
  uint32_t max_gpu_layers = 0;  // block count + 1
  uint64_t gpu_bytes = 0;
  uint64_t cpu_bytes = 0;
  std::optional<uint64_t> max_context_all_on_gpu;
};

struct QuantizationPlan {
  std::string name;        // llama.cpp's file type name
  bool is_source = false;  // the file itself: exact figures
  uint64_t weight_bytes = 0;
  uint64_t file_bytes = 0;
  uint64_t cpu_total_bytes = 0;
  std::optional<uint32_t> gpu_layers;
  WeightPlan weights;  // by group, for the cost of a token
  // The cost model's prediction at the plan's speed threads, on the CPU and
  // the planned GPU layers; absent until predict_plan_speeds fills them.
  std::optional<double> generation_tokens_per_sec;
  std::optional<double> prompt_tokens_per_sec;
};

// What the plan's predicted speeds stand on.
struct PlanSpeed {
  uint32_t threads = 0;
  std::string basis;  // "from the probe", "calibrated from N runs"
};

struct MemoryPlan {
  std::string model_path;
  ModelFormat format = ModelFormat::Gguf;
  std::optional<std::string> architecture;
  std::optional<std::string> file_type;
  std::optional<uint64_t> parameter_count;
  std::optional<uint64_t> embedding_length;
  std::optional<uint64_t> head_count;     // attention heads (of the first layer)
  std::optional<uint64_t> head_count_kv;  // KV heads (of the first layer)
  std::optional<uint64_t> context;
  std::optional<uint64_t> trained_context;
  bool context_capped = false;
  std::string kv_type;
  uint64_t batch = 0;
  WeightPlan weights;
  std::optional<KvPlan> kv;
  std::optional<ComputePlan> compute;
  // The llama-cli process itself (program, libraries, tokenizer), measured.
  std::optional<uint64_t> runtime_overhead_bytes;
  std::optional<uint64_t> cpu_total_bytes;  // everything on the CPU
  std::optional<OffloadPlan> offload;
  std::vector<QuantizationPlan> quantizations;
  std::optional<PlanSpeed> speed;
  // Across several devices or hosts, when the caller named them.
  std::optional<SplitPlan> split;
  // Why a figure is absent, by figure name.
  std::map<std::string, std::string> absent;
  // Header values the reader refused (each names its key); what needed them
  // is absent.
  std::vector<std::string> warnings;
};

// Pure planning from what the readers return.
[[nodiscard]] Expected<MemoryPlan> plan_gguf(const GgufMetadata& m, uint64_t file_size,
                                             const std::optional<GpuInfo>& gpu, SimdLevel simd,
                                             const PlanOptions& o);
MemoryPlan plan_onnx(const OnnxWeights& w, const PlanOptions& o);

// What llama.cpp holds on the CPU and on a GPU with the model's weights in
// `file_type` (the file's own type, or one llama-quantize would make from
// it) and `gpu_layers` given to -ngl, at the options' context and batch.
struct PlacedMemory {
  uint64_t cpu_bytes = 0;
  uint64_t gpu_bytes = 0;
};
[[nodiscard]] Expected<PlacedMemory> placed_memory(const GgufMetadata& m,
                                                   std::string_view file_type, uint32_t gpu_layers,
                                                   SimdLevel simd, const PlanOptions& o);

// Reads the file (by its extension) and plans for the named GPU, or the
// detected one when `gpu_name` is absent ("cpu" names none).
[[nodiscard]] Expected<MemoryPlan> plan_model(const std::string& path,
                                              const std::optional<std::string>& gpu_name,
                                              const PlanOptions& o);

std::string plan_to_json(const MemoryPlan& p);
std::string plan_summary(const MemoryPlan& p);

}  // namespace bc
