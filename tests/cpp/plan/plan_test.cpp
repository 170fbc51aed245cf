/*
 * Tests the memory planner and the quantization rules it uses. ggml_tensor_bytes sizes a tensor
 * from its ggml type. plan_gguf sums weights by group, sizes the KV cache and compute buffer,
 * splits layers between GPU and CPU, and lists the quantizations it can plan. placed_memory gives
 * the CPU/GPU share for one type and layer count, and must agree with the plan. Figures that
 * cannot be worked out are left empty, with a reason in absent. Bad options, tensor types, layer
 * counts and tensor tables are refused with exact messages. A long plan stops when a cancellation
 * check answers true. The model() and plan() helpers fix a small llama-shaped model and the
 * remaining plan_gguf arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/cancellation.hpp"
#include "model/ggml_types.hpp"
#include "plan/memory_plan.hpp"
#include "plan/quantize_rules.hpp"
#include "support/llama_shape.hpp"

namespace bc {
namespace {

// One MiB in bytes, used to turn VRAM sizes and headroom between MiB and bytes.
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Each case is a type, a row length, a row count and the expected bytes. Q4_0 stores 32 weights in
// 18 bytes, so a 4096×4096 tensor is 4096×4096/32×18 = 9,437,184 bytes. Q8_0 at 34 bytes per 32
// weights gives 17,825,792.
TEST(GgmlTensorBytes, EveryBlockType) {
  struct Case {
    const char* type;
    uint64_t row, rows;
    uint64_t bytes;
  } cases[] = {
      {"F32", 4096, 1, 16384},
      {"F16", 4096, 4096, 33554432},
      {"BF16", 4096, 2, 16384},
      {"F64", 3, 1, 24},
      {"I8", 7, 1, 7},
      {"I16", 7, 1, 14},
      {"I32", 7, 1, 28},
      {"I64", 7, 1, 56},
      {"Q4_0", 4096, 4096, 9437184},
      {"Q4_1", 4096, 1, 2560},
      {"Q5_0", 4096, 1, 2816},
      {"Q5_1", 4096, 1, 3072},
      {"Q8_0", 4096, 4096, 17825792},
      {"Q8_1", 4096, 1, 4608},
      {"Q2_K", 4096, 1, 1344},
      {"Q3_K", 4096, 1, 1760},
      {"Q4_K", 4096, 4096, 9437184},
      {"Q5_K", 4096, 1, 2816},
      {"Q6_K", 4096, 4096, 13762560},
      {"Q8_K", 4096, 1, 4672},
      {"IQ2_XXS", 4096, 1, 1056},
      {"IQ2_XS", 4096, 1, 1184},
      {"IQ2_S", 4096, 1, 1312},
      {"IQ3_XXS", 4096, 1, 1568},
      {"IQ3_S", 4096, 1, 1760},
      {"IQ1_S", 4096, 1, 800},
      {"IQ1_M", 4096, 1, 896},
      {"IQ4_NL", 4096, 1, 2304},
      {"IQ4_XS", 4096, 1, 2176},
      {"TQ1_0", 4096, 1, 864},
      {"TQ2_0", 4096, 1, 1056},
      {"MXFP4", 4096, 1, 2176},
  };
  for (const auto& c : cases) {
    const GgmlType* t = ggml_type_by_name(c.type);
    ASSERT_NE(t, nullptr) << c.type;
    // The arguments are the type code, the row length and the total element count, so row × rows
    // is passed.
    EXPECT_EQ(ggml_tensor_bytes(t->code, c.row, c.row * c.rows), c.bytes) << c.type;
  }
  EXPECT_EQ(ggml_tensor_bytes(2, 100, 100), std::nullopt);              // not whole Q4_0 blocks
  EXPECT_EQ(ggml_tensor_bytes(4, 32, 32), std::nullopt);                // a code llama.cpp removed
  EXPECT_EQ(ggml_tensor_bytes(0, 1, uint64_t{1} << 63), std::nullopt);  // past 2^64 bytes
}

using test::tensor;

// Type code 1 gives F16 matrices, and model(2, 0) is used below for a file whose matrices are of
// type 0.
GgufMetadata model(uint64_t layers = 2, uint32_t matrix_type = 1) {
  return test::llama_shape(layers, matrix_type);
}

// Every test plans through plan_gguf with the same fixed second argument and AVX2, varying only
// the metadata, the options and the GPU.
Expected<MemoryPlan> plan(const GgufMetadata& m, PlanOptions o = {},
                          std::optional<GpuInfo> gpu = std::nullopt) {
  return plan_gguf(m, 1 << 20, gpu, SimdLevel::AVX2, o);
}

TEST(MemoryPlanWeights, ExactBytesByGroup) {
  auto p = plan(model());
  ASSERT_TRUE(p) << p.error().full_message();
  // F16 matrices, F32 norms.
  const uint64_t layer = 2048 + 2 * (256 * 256 * 2) + 2 * (256 * 128 * 2) + 3 * (256 * 512 * 2);
  EXPECT_EQ(p->weights.layer_bytes, (std::vector<uint64_t>{layer, layer}));
  EXPECT_EQ(p->weights.token_embedding_bytes, 256u * 512 * 2);
  // The output group is a 256-wide F32 norm (1024 bytes) plus a 256×512 F16 matrix.
  EXPECT_EQ(p->weights.output_bytes, 1024u + 256 * 512 * 2);
  EXPECT_EQ(p->weights.total_bytes, 2 * layer + 256 * 512 * 2 + 1024 + 256 * 512 * 2);
  EXPECT_EQ(p->weights.cpu_repack_bytes, 0u);
  // Per layer: 512 norm values plus the matrix elements. Then two 131,072-element matrices and a
  // 256-value norm for the embedding and the output.
  EXPECT_EQ(p->parameter_count, 2 * (512u + 2 * 65536 + 2 * 32768 + 3 * 131072) + 2 * 131072 + 256);
}

// The bytes per cell are layers × 2 (keys and values) × 1024 values × bytes per value. For q8_0,
// that is 1024/32 blocks of 34 bytes per row.
TEST(MemoryPlanKv, GroupedQueryAttentionForEachKvType) {
  // 32 layers of width 4096, 32 heads of 128, 8 KV heads: 1024 values per
  // row for keys and as many for values.
  GgufMetadata m;
  m.block_count = 32;
  m.embedding_length = 4096;
  m.feed_forward_length = 14336;
  m.head_count = 32;
  m.head_count_kv = 8;
  m.context_length = 131072;
  // Every layer holds a tensor of its own, or there is no such layer.
  m.tensors.emplace();
  for (int i = 0; i < 32; ++i) {
    m.tensors->push_back(tensor("blk." + std::to_string(i) + ".attn_norm.weight", {4096}, 0));
  }
  struct Case {
    const char* kv_type;
    uint64_t per_cell;  // bytes for all layers
  } cases[] = {
      {"f16", 32 * 2 * 1024 * 2},          {"f32", 32 * 2 * 1024 * 4},
      {"bf16", 32 * 2 * 1024 * 2},         {"q8_0", 32 * 2 * (1024 / 32 * 34)},
      {"q4_0", 32 * 2 * (1024 / 32 * 18)}, {"q5_1", 32 * 2 * (1024 / 32 * 24)},
  };
  for (const auto& c : cases) {
    PlanOptions o;
    o.kv_type = c.kv_type;
    auto p = plan(m, o);
    ASSERT_TRUE(p) << p.error().full_message();
    ASSERT_TRUE(p->kv) << c.kv_type;
    // The default context: the trained 131,072 capped at 4096, and said so.
    EXPECT_EQ(p->context, 4096u);
    EXPECT_TRUE(p->context_capped);
    EXPECT_EQ(p->kv->bytes, c.per_cell * 4096) << c.kv_type;
  }
  PlanOptions odd;
  odd.context = 1000;  // llama.cpp rounds the cells up to a multiple of 256
  auto p = plan(m, odd);
  ASSERT_TRUE(p);
  // 1000 rounded up to a multiple of 256 is 1024 cells: 32 × 2 × 1024 × 2 bytes per cell.
  EXPECT_EQ(p->kv->cells, 1024u);
  EXPECT_EQ(p->kv->bytes, 32u * 2 * 1024 * 2 * 1024);
  EXPECT_FALSE(p->context_capped);

  // Explicit head widths and per-layer KV heads (a layer without attention
  // keeps no cache).
  m.key_length = 192;
  m.value_length = 128;
  m.head_count_kv.reset();
  m.head_count_kv_per_layer = std::vector<uint64_t>(32, 4);
  (*m.head_count_kv_per_layer)[3] = 0;
  auto widths = plan(m, odd);
  ASSERT_TRUE(widths);
  EXPECT_EQ(widths->kv->layer_bytes[3], 0u);
  // Layer 0: (192 + 128) values × 4 KV heads × 2 bytes × 1024 cells. The total counts the 31
  // layers that have heads.
  EXPECT_EQ(widths->kv->layer_bytes[0], (192u + 128) * 4 * 2 * 1024);
  EXPECT_EQ(widths->kv->bytes, 31u * (192 + 128) * 4 * 2 * 1024);
}

TEST(MemoryPlanKv, UnplannedAttentionIsSaidNotGuessed) {
  auto m = model();
  m.sliding_window = 4096;
  auto p = plan(m);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->kv);
  EXPECT_EQ(p->absent.at("kv"),
            "sliding-window attention (window 4096) keeps a smaller cache for some layers; it is "
            "not planned yet");
  // Without a KV figure there is no CPU total either.
  EXPECT_FALSE(p->cpu_total_bytes);

  // Rows that are not whole blocks of the KV type fail like llama.cpp would.
  auto narrow = model();
  narrow.head_count_kv = 1;
  // With 4 heads, a width of 80 gives 20-value key and value rows, not a whole 32-value q8_0
  // block.
  narrow.embedding_length = 80;  // 20-value heads
  PlanOptions q8;
  q8.kv_type = "q8_0";
  auto r = plan(narrow, q8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->absent.at("kv"),
            "KV type Q8_0 needs rows of whole blocks of 32 values; layer 0 has 20 and 20");
}

TEST(MemoryPlanOffload, TheSplitAtTheVramEdge) {
  auto m = model(4);
  auto cpu_only = plan(m);
  ASSERT_TRUE(cpu_only);
  const auto& w = cpu_only->weights;
  const auto& kv = *cpu_only->kv;
  const uint64_t compute = cpu_only->compute->bytes;
  // -ngl 3: the output head and the last two layers.
  const uint64_t three = w.output_bytes + compute + w.layer_bytes[2] + w.layer_bytes[3] +
                         kv.layer_bytes[2] + kv.layer_bytes[3];
  // A card of whole MiB whose headroom leaves exactly that free, and one
  // byte less.
  const uint64_t vram_mb = three / kMiB + 2;
  for (uint64_t short_by : {0, 1}) {
    PlanOptions o;
    // The headroom is a fraction of a MiB, so it can be fixed to the byte. Being one byte short
    // drops the split from 3 to 2 layers.
    o.vram_headroom_mb = static_cast<double>(vram_mb * kMiB - three + short_by) / kMiB;
    auto p = plan(m, o, GpuInfo{"Test GPU", vram_mb, std::nullopt, GpuVendor::Nvidia});
    ASSERT_TRUE(p) << p.error().full_message();
    ASSERT_TRUE(p->offload);
    // max_gpu_layers is 5: the four layers plus the output head.
    EXPECT_EQ(p->offload->max_gpu_layers, 5u);
    EXPECT_EQ(p->offload->gpu_layers, short_by == 0 ? 3u : 2u) << short_by;
    if (short_by == 0) {
      EXPECT_EQ(p->offload->gpu_bytes, three);
    }
  }
  // The default headroom is llama.cpp's 1024 MiB: a 1 GiB card fits nothing.
  auto small = plan(m, {}, GpuInfo{"Small", 1024, std::nullopt, GpuVendor::Nvidia});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->offload->gpu_layers, 0u);
  EXPECT_EQ(small->offload->headroom_bytes, 1024 * kMiB);
  EXPECT_FALSE(small->offload->max_context_all_on_gpu);
  auto big = plan(m, {}, GpuInfo{"Big", 24576, std::nullopt, GpuVendor::Nvidia});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->offload->gpu_layers, 5u);
  // Everything fits up to the trained length.
  EXPECT_EQ(big->offload->max_context_all_on_gpu, 2048u);
}

TEST(PlacedMemory, TheSplitForAnyLayerCountAndQuantization) {
  auto m = model(4);
  PlanOptions o;
  o.context = 1000;
  auto p = plan(m, o);
  ASSERT_TRUE(p) << p.error().full_message();
  // All on the CPU: the plan's total, for the file's own type and for each
  // quantization it plans.
  auto own = placed_memory(m, "F16", 0, SimdLevel::AVX2, o);
  ASSERT_TRUE(own) << own.error().full_message();
  // With 0 GPU layers, placed_memory for the file's own type must equal the plan's CPU total. The
  // same holds for each planned quantization's cpu_total_bytes.
  EXPECT_EQ(own->cpu_bytes, *p->cpu_total_bytes);
  EXPECT_EQ(own->gpu_bytes, 0u);
  for (const QuantizationPlan& q : p->quantizations) {
    auto placed = placed_memory(m, q.name, 0, SimdLevel::AVX2, o);
    ASSERT_TRUE(placed) << q.name;
    EXPECT_EQ(placed->cpu_bytes, q.cpu_total_bytes) << q.name;
  }
  // -ngl 3: the output head, its compute buffer and the last two layers with
  // their KV cells on the GPU; more layers than there are is all of them.
  const auto& w = p->weights;
  const auto& kv = *p->kv;
  auto three = placed_memory(m, "F16", 3, SimdLevel::AVX2, o);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->gpu_bytes, w.output_bytes + p->compute->bytes + w.layer_bytes[2] +
                                  w.layer_bytes[3] + kv.layer_bytes[2] + kv.layer_bytes[3]);
  // A layer count of 99 is clamped to the 5 that exist, so it places the same bytes as 5.
  auto all = placed_memory(m, "F16", 99, SimdLevel::AVX2, o);
  auto five = placed_memory(m, "F16", 5, SimdLevel::AVX2, o);
  ASSERT_TRUE(all && five);
  EXPECT_EQ(all->gpu_bytes, five->gpu_bytes);
  EXPECT_GT(all->gpu_bytes, three->gpu_bytes);
  EXPECT_LT(all->cpu_bytes, three->cpu_bytes);

  // What cannot be planned says so rather than guessing.
  EXPECT_EQ(placed_memory(m, "Q5_K_M", 0, SimdLevel::AVX2, o).error().full_message(),
            "no plan for Q5_K_M weights");
  GgufMetadata no_heads = m;
  // Without head counts no KV figure exists, and placed_memory reports the plan's reason after the
  // prefix.
  no_heads.head_count.reset();
  no_heads.head_count_kv.reset();
  auto unplanned = placed_memory(no_heads, "F16", 0, SimdLevel::AVX2, o);
  ASSERT_FALSE(unplanned);
  EXPECT_TRUE(unplanned.error().full_message().starts_with("no kv figure to place: "))
      << unplanned.error().full_message();
}

TEST(MemoryPlanQuantizations, OnlyNarrowerTypesAndOnlyForRankedSources) {
  // Each call sets the file's llama file type code and lists the planned quantizations, plus the
  // absent reason if there is one. The list holds the file's own type and the narrower ones among
  // F16, Q8_0, Q4_K_M and Q4_0.
  auto names = [](uint64_t llama_ftype) {
    auto m = model();
    m.file_type = llama_ftype;
    auto p = plan(m);
    std::vector<std::string> out;
    for (const auto& q : p->quantizations) out.push_back(q.name);
    if (auto why = p->absent.find("quantizations"); why != p->absent.end())
      out.push_back("absent: " + why->second);
    return out;
  };
  EXPECT_EQ(names(1), (std::vector<std::string>{"F16", "Q8_0", "Q4_K_M", "Q4_0"}));
  EXPECT_EQ(names(7), (std::vector<std::string>{"Q8_0", "Q4_K_M", "Q4_0"}));
  // The narrowest types have nothing narrower to plan, and say nothing is
  // missing; a type without a rank says so.
  EXPECT_EQ(names(10), std::vector<std::string>{});  // Q2_K
  EXPECT_EQ(names(21), std::vector<std::string>{});  // Q2_K_S
  EXPECT_EQ(names(19), (std::vector<std::string>{
                           "absent: the file's own type is unknown or not ranked"}));  // IQ2_XXS
}

TEST(MemoryPlanRefusals, BadOptionsAndFiles) {
  auto with = [](auto set) {
    PlanOptions o;
    set(o);
    return o;
  };
  struct Case {
    PlanOptions o;
    std::string message;
  } cases[] = {
      {with([](PlanOptions& o) { o.context = 0; }), "context 0 is outside 1 to 16777216"},
      {with([](PlanOptions& o) { o.context = uint64_t{1} << 40; }),
       "context 1099511627776 is outside 1 to 16777216"},
      {with([](PlanOptions& o) { o.batch = 0; }), "batch 0 is outside 1 to 1048576"},
      {with([](PlanOptions& o) { o.kv_type = "q3_k"; }),
       "kv_type 'q3_k' is not one of f32, f16, bf16, q8_0, q4_0, q4_1, q5_0, q5_1, iq4_nl"},
      {with([](PlanOptions& o) { o.vram_headroom_mb = -1.0; }),
       "vram_headroom_mb -1 is not a size of zero or more"},
      {with([](PlanOptions& o) { o.vram_headroom_mb = std::nan(""); }),
       "vram_headroom_mb nan is not a size of zero or more"},
  };
  for (const auto& c : cases) {
    auto p = plan(model(), c.o);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().full_message(), c.message);
  }
  auto unknown = model();
  (*unknown.tensors)[1].type = 4;
  EXPECT_EQ(plan(unknown).error().full_message(),
            "tensor 'blk.0.attn_norm.weight' has ggml type 4, which is not a type llama.cpp "
            "stores");
  auto ragged = model();
  (*ragged.tensors)[2].type = 2;
  (*ragged.tensors)[2].dims[0] = 100;
  EXPECT_EQ(plan(ragged).error().full_message(),
            "tensor 'blk.0.attn_q.weight' has rows of 100 weights, not whole Q4_0 blocks of 32");
  GgufMetadata none;
  // The reader's tensor error is passed through as the reason there is nothing to plan.
  none.tensor_error = "read tensor info 0: failed to fill whole buffer";
  EXPECT_EQ(plan(none).error().full_message(),
            "no tensor descriptions to plan from: read tensor info 0: failed to fill whole buffer");
}

TEST(MemoryPlanLayers, ACountBeyondTheLayerTensorsIsRefused) {
  // One tensor named for layer 65535 once made a plan of 65,536 layers, in
  // time quadratic in them.
  GgufMetadata far;
  far.tensors = std::vector<GgufTensorInfo>{tensor("blk.65535.attn_norm.weight", {64}, 0)};
  // model() with two layers has 18 layer tensors, so block_count 18 is accepted and 19 is refused.
  // A layer count may not exceed the number of layer tensors. Above 65536 it is refused outright.
  auto claimed = [](uint64_t blocks) {
    auto m = model();
    m.block_count = blocks;
    return m;
  };
  struct Case {
    GgufMetadata m;
    std::string message;
  } cases[] = {
      {far,
       "tensor 'blk.65535.attn_norm.weight' (layer 65535) makes 65536 layers, but only 1 of the "
       "file's tensors belong to a layer; every layer holds tensors of its own"},
      {claimed(19),
       "block_count 19 makes 19 layers, but only 18 of the file's tensors belong to a layer; "
       "every layer holds tensors of its own"},
      {claimed(65537), "block_count 65537 is above 65536"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.m).error().full_message(), c.message);
  auto as_many = plan(claimed(18));
  ASSERT_TRUE(as_many) << as_many.error().full_message();
  EXPECT_EQ(as_many->weights.layer_bytes.size(), 18u);
}

TEST(MemoryPlanLayers, TheGpuSplitIsTheMostLayersThatFitForEveryBudget) {
  // The split is found in one walk; it must be the largest -ngl whose GPU
  // share fits, as placed_memory reports each share.
  auto m = model(6);
  PlanOptions o;
  o.context = 512;
  const uint64_t vram_mb = 64;
  // For a six-layer model, n runs up to 7: all layers plus the output head. Free VRAM is set to
  // exactly n's GPU share, then one byte less, and the split must be n and then n − 1.
  for (uint32_t n = 1; n <= 7; ++n) {
    auto share = placed_memory(m, "F16", n, SimdLevel::AVX2, o);
    ASSERT_TRUE(share) << share.error().full_message();
    for (uint64_t short_by : {0, 1}) {
      PlanOptions at = o;
      at.vram_headroom_mb =
          static_cast<double>(vram_mb * kMiB - share->gpu_bytes + short_by) / kMiB;
      auto p = plan(m, at, GpuInfo{"Test GPU", vram_mb, std::nullopt, GpuVendor::Nvidia});
      ASSERT_TRUE(p) << p.error().full_message();
      EXPECT_EQ(p->offload->gpu_layers, n - short_by) << n << " " << short_by;
    }
  }
}

TEST(MemoryPlanLayers, RefusedHeaderValuesAreTheReasonsFiguresAreAbsent) {
  // Each refused header value is recorded with its message, and the field is cleared as the reader
  // would have done. The message then becomes the reason for every figure that needed it, and a
  // plan warning.
  auto refused = [](std::string field, std::string message) {
    auto m = model();
    m.refused.push_back({field, message});
    if (field == "embedding_length") m.embedding_length.reset();
    if (field == "head_count") m.head_count.reset();
    if (field == "alignment") m.alignment.reset();
    return m;
  };
  const std::string width = "llama.embedding_length = -1 is negative; the value is ignored";
  auto p = plan(refused("embedding_length", width));
  ASSERT_TRUE(p) << p.error().full_message();
  EXPECT_EQ(p->absent.at("kv"), width);
  EXPECT_EQ(p->absent.at("compute"), width);
  EXPECT_EQ(p->warnings, std::vector<std::string>{width});

  const std::string heads = "llama.attention.head_count = -1 is negative; the value is ignored";
  auto h = plan(refused("head_count", heads));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->absent.at("kv"), heads);

  const std::string align = "general.alignment = 48 is not a power of two; the value is ignored";
  auto a = plan(refused("alignment", align));
  ASSERT_TRUE(a);
  // A refused alignment leaves file sizes unknown, so no quantization is planned.
  EXPECT_TRUE(a->quantizations.empty());
  EXPECT_EQ(a->absent.at("quantizations"), align);

  // More heads than the width has values: no head can be that narrow.
  auto narrow = model();
  // 256 values over 512 heads rounds to zero-width heads, so the KV figure is refused.
  narrow.head_count = 512;
  auto n = plan(narrow);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->absent.at("kv"),
            "attention heads of no width: embedding_length 256 over 512 heads in layer 0");
}

// Counts calls to the cancellation check. It is a global because the scope takes a plain function
// pointer.
int g_checks = 0;
bool cancel_at_once() {
  ++g_checks;
  return true;
}

TEST(MemoryPlanLayers, ALongPlanStopsWhenTheCallIsCancelled) {
  // 600 layers give the loops enough tensors to reach a check. The check answers true at once, so
  // the plan stops with "interrupted".
  auto m = model(600);  // 5,403 tensors: the loops over them ask on the way
  g_checks = 0;
  CancellationScope scope(&cancel_at_once);
  auto p = plan(m);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().full_message(), "interrupted");
  EXPECT_GT(g_checks, 0);
}

TEST(QuantizeRules, TypesLlamaQuantizeWrites) {
  auto m = model(2);
  // quantized_types returns one type code per tensor, in tensor order. type_of finds a tensor by
  // name and yields 999 if there is none.
  auto k = quantized_types(m, "Q4_K_M");
  ASSERT_TRUE(k);
  auto type_of = [&](const std::vector<uint32_t>& types, std::string_view name) {
    for (size_t i = 0; i < m.tensors->size(); ++i) {
      if ((*m.tensors)[i].name == name) return types[i];
    }
    return uint32_t{999};
  };
  EXPECT_EQ(type_of(*k, "token_embd.weight"), 12u);
  // Under Q4_K_M the last layer's attn_v and ffn_down get 14, while the other matrices get 12.
  // Norms stay at 0 in every scheme.
  EXPECT_EQ(type_of(*k, "output.weight"), 14u);  // Q6_K
  EXPECT_EQ(type_of(*k, "blk.0.attn_norm.weight"), 0u);
  EXPECT_EQ(type_of(*k, "blk.0.attn_v.weight"), 12u);
  EXPECT_EQ(type_of(*k, "blk.1.attn_v.weight"), 14u);  // more bits for the last layers
  EXPECT_EQ(type_of(*k, "blk.1.ffn_down.weight"), 14u);
  EXPECT_EQ(type_of(*k, "blk.1.ffn_up.weight"), 12u);
  auto q8 = quantized_types(m, "Q8_0");
  EXPECT_EQ(type_of(*q8, "output.weight"), 8u);
  auto q4 = quantized_types(m, "Q4_0");
  // Q4_0 writes its matrices as code 2 but keeps the output at 14.
  EXPECT_EQ(type_of(*q4, "output.weight"), 14u);
  EXPECT_EQ(type_of(*q4, "blk.0.ffn_down.weight"), 2u);
  auto f16 = quantized_types(model(2, 0), "F16");
  EXPECT_EQ(type_of(*f16, "blk.0.ffn_down.weight"), 1u);
  EXPECT_EQ(type_of(*f16, "blk.0.ffn_norm.weight"), 0u);
  // Q3_K_S has no rules, so no types are returned.
  EXPECT_FALSE(quantized_types(m, "Q3_K_S"));

  // A plan of the F16 file offers the lower types only, with file sizes.
  auto p = plan(m);
  ASSERT_TRUE(p);
  std::vector<std::string> names;
  for (const auto& q : p->quantizations) names.push_back(q.name);
  EXPECT_EQ(names, (std::vector<std::string>{"F16", "Q8_0", "Q4_K_M", "Q4_0"}));
  // The first entry is the source itself, and its weight bytes are the plan's weight total.
  EXPECT_TRUE(p->quantizations[0].is_source);
  EXPECT_EQ(p->quantizations[0].weight_bytes, p->weights.total_bytes);
  EXPECT_LT(p->quantizations[3].file_bytes, p->quantizations[1].file_bytes);
}

TEST(MemoryPlanOnnx, WeightsOnlyWithReasons) {
  OnnxWeights w{3, 1000, 400, 1};
  // The fields give 1000 counted bytes and 1 initializer without a fixed size, which is reported
  // in absent. An ONNX plan never has a KV figure.
  MemoryPlan p = plan_onnx(w, {});
  EXPECT_EQ(p.weights.total_bytes, 1000u);
  EXPECT_FALSE(p.kv);
  EXPECT_EQ(p.absent.at("weights"),
            "1 initializers have no fixed element size and are not counted");
  EXPECT_EQ(p.absent.count("kv"), 1u);
  EXPECT_EQ(onnx_element_bits(1), 32u);
  EXPECT_EQ(onnx_element_bits(22), 4u);
  // Element type 8 has no fixed width and gives 0 bits. That is the case counted as uncounted
  // initializers.
  EXPECT_EQ(onnx_element_bits(8), 0u);
}

}  // namespace
}  // namespace bc
