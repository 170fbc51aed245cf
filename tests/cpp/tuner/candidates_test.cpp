// Which configurations a run measures, and which it leaves out with a reason.

#include "tuner/candidates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plan/memory_plan.hpp"
#include "support/llama_shape.hpp"
#include "tuner/memory_check.hpp"

namespace bc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These facts carry no GGUF header, so memory_need can only report the weights alone. They are
// also the base for predicted_file_bytes scaling, where 6,000,000 bytes of F32 predict 3,000,000
// bytes at F16.
ModelFacts tiny_f32() {
  ModelFacts m;
  m.path = "/m/tiny.gguf";
  m.file_bytes = 6'000'000;
  m.file_type = "F32";
  m.layer_count = 2;
  return m;
}

using test::tensor;

// A header the memory plan can read: llama-shaped, F16 matrices of width
// 1024 (about 14 MB a layer), 4 heads of 256, 2 KV heads.
ModelFacts planned_f16(uint32_t layers) {
  // This header has the layout of test::llama_shape at four times the width. Type 1 marks the F16
  // matrices and type 0 the F32 norms.
  GgufMetadata m;
  m.architecture = "llama";
  m.block_count = layers;
  m.embedding_length = 1024;
  m.feed_forward_length = 2048;
  m.head_count = 4;
  m.head_count_kv = 2;
  m.context_length = 2048;
  m.file_type = 1;
  std::vector<GgufTensorInfo> t = {tensor("token_embd.weight", {1024, 4096}, 1)};
  for (uint32_t i = 0; i < layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    t.push_back(tensor(p + "attn_norm.weight", {1024}, 0));
    t.push_back(tensor(p + "attn_q.weight", {1024, 1024}, 1));
    t.push_back(tensor(p + "attn_k.weight", {1024, 512}, 1));
    t.push_back(tensor(p + "attn_v.weight", {1024, 512}, 1));
    t.push_back(tensor(p + "attn_output.weight", {1024, 1024}, 1));
    t.push_back(tensor(p + "ffn_norm.weight", {1024}, 0));
    t.push_back(tensor(p + "ffn_gate.weight", {1024, 2048}, 1));
    t.push_back(tensor(p + "ffn_up.weight", {1024, 2048}, 1));
    t.push_back(tensor(p + "ffn_down.weight", {2048, 1024}, 1));
  }
  t.push_back(tensor("output_norm.weight", {1024}, 0));
  t.push_back(tensor("output.weight", {1024, 4096}, 1));
  m.tensors = t;
  m.tensor_infos_end = 8000;
  // The data starts 32 bytes into the next 32-byte block after the tensor infos: 8000 / 32 * 32 +
  // 32 = 8032. It moves a full 32 bytes even though 8000 is already aligned.
  m.data_offset = 8000 / 32 * 32 + 32;
  ModelFacts facts;
  facts.path = "/m/planned.gguf";
  facts.file_type = "F16";
  facts.layer_count = layers;
  // With a header present, memory_need plans from the tensors instead of falling back to weights
  // alone. file_bytes is left at its default.
  facts.header = std::move(m);
  return facts;
}

// This machine has no GPU. Its default thread counts come out as 1, 2, 4 and 8, as the ONNX test
// counts.
MachineFacts cpu_machine() { return {8, 4, std::nullopt, 16000}; }

// Only adjacent repeats are collapsed, so each type appears once as long as candidate_rows groups
// rows by quantization.
std::vector<std::string> quantizations_of(const std::vector<TuneRow>& rows) {
  std::vector<std::string> out;
  for (const TuneRow& r : rows)
    if (out.empty() || out.back() != r.candidate.quantization)
      out.push_back(r.candidate.quantization);
  return out;
}

// Each expected list holds the powers of two up to the physical count, then the physical and
// logical counts themselves. For 6/12 that gives 1, 2, 4, 6, 12, with 8 absent because it passes
// 6.
TEST(Candidates, ThreadCountsThatMatterOnThisMachine) {
  const std::tuple<uint32_t, uint32_t, std::vector<uint32_t>> cases[] = {
      {1, 1, {1}},
      {1, 2, {1, 2}},
      {2, 2, {1, 2}},
      {4, 8, {1, 2, 4, 8}},
      {6, 12, {1, 2, 4, 6, 12}},
      {64, 128, {1, 2, 4, 8, 16, 32, 64, 128}},
      {8, 4, {1, 2, 4}},  // never more physical than logical cores
  };
  for (const auto& [physical, logical, counts] : cases)
    EXPECT_EQ(default_thread_counts(physical, logical), counts) << physical << "/" << logical;
}

// Each list starts at the model's own type and runs down the ladder F32, F16, Q8_0, Q4_K_M, Q4_0.
// Names are matched without regard to case. BF16 skips F16, which has the same precision. Q2_K is
// on no rung, so it yields only itself. An unknown type, or one like MXFP4_MOE, yields "original".
TEST(Candidates, QuantizationsNeverGoUpward) {
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {"F32", {"F32", "F16", "Q8_0", "Q4_K_M", "Q4_0"}},
      {"f16", {"F16", "Q8_0", "Q4_K_M", "Q4_0"}},
      {"BF16", {"BF16", "Q8_0", "Q4_K_M", "Q4_0"}},
      {"Q8_0", {"Q8_0", "Q4_K_M", "Q4_0"}},
      {"Q4_K_M", {"Q4_K_M", "Q4_0"}},
      {"Q4_0", {"Q4_0"}},
      {"Q2_K", {"Q2_K"}},
      {std::nullopt, {"original"}},
      {"MXFP4_MOE", {"original"}},
  };
  for (const auto& [own, expected] : cases)
    EXPECT_EQ(default_quantizations(own), expected) << own.value_or("unknown");
}

// A lower or equal type is allowed. A higher one is refused for lost precision. An equally wide
// but different type is refused as a disk cost only. When the own type is unknown, only "original"
// passes.
TEST(Candidates, WhyAQuantizationIsNotMade) {
  EXPECT_EQ(quantization_refusal("Q4_0", "Q4_0"), std::nullopt);
  EXPECT_EQ(quantization_refusal("Q8_0", "Q4_0"), std::nullopt);
  EXPECT_EQ(quantization_refusal(std::nullopt, "original"), std::nullopt);
  EXPECT_EQ(quantization_refusal("Q4_0", "Q8_0"),
            "the model is Q4_0; Q8_0 would need precision the file no longer has");
  EXPECT_EQ(quantization_refusal("BF16", "F16"),
            "the model is BF16, of the same precision as F16; a copy would only cost disk");
  EXPECT_EQ(quantization_refusal(std::nullopt, "Q4_0"),
            "the model's own type is unknown, so it is measured only as it is");
}

// Names are matched without regard to case and returned in canonical form, with "original" in
// lower case. The error for an unknown name lists the accepted ones.
TEST(Candidates, QuantizationNamesAreCheckedAndNormalised) {
  EXPECT_EQ(quantization_name("q4_k_m"), "Q4_K_M");
  EXPECT_EQ(quantization_name("ORIGINAL"), "original");
  auto bad = quantization_name("Q9_9");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().full_message(),
              StartsWith("unknown quantization 'Q9_9'; expected one of F32, F16,"));
}

// "q4_0" and "Q4_0" normalise to the same name and yield one set of rows. The rows run
// quantization by quantization, with threads in the order given (2 before 1), so two types times
// two thread counts gives four rows. Neither type is above the model's Q8_0, so all of them are
// pending.
TEST(Candidates, EveryCombinationInOrderWithRowsForWhatCannotRun) {
  CandidateChoice choice;
  choice.quantizations = {"q4_0", "Q8_0", "Q4_0"};
  choice.threads = {2, 1};
  ModelFacts model = tiny_f32();
  model.file_type = "Q8_0";
  auto rows = candidate_rows(model, cpu_machine(), choice, 512, std::nullopt);
  ASSERT_TRUE(rows) << rows.error().full_message();
  ASSERT_EQ(rows->size(), 4u);  // repeats are measured once
  EXPECT_EQ((*rows)[0].candidate, (TuneCandidate{"Q4_0", 2, 0}));
  EXPECT_EQ((*rows)[1].candidate, (TuneCandidate{"Q4_0", 1, 0}));
  EXPECT_EQ((*rows)[2].candidate, (TuneCandidate{"Q8_0", 2, 0}));
  for (const TuneRow& r : *rows) EXPECT_EQ(r.status, RowStatus::Pending);

  // An explicit upward type is a row that says why it is not measured.
  choice.quantizations = {"F16", "Q4_0"};
  // F16 is above Q8_0, so its rows carry "refused: " plus the quantization_refusal text. The Q4_0
  // rows, starting at index 2, stay pending.
  rows = candidate_rows(model, cpu_machine(), choice, 512, std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].status, RowStatus::Skipped);
  EXPECT_EQ((*rows)[0].note,
            "refused: the model is Q8_0; F16 would need precision the file no longer has");
  EXPECT_EQ((*rows)[2].status, RowStatus::Pending);
}

TEST(Candidates, WhatDoesNotFitTheMemoryIsLeftOut) {
  ModelFacts model = tiny_f32();
  model.file_bytes = 1000ull << 20;  // F32: F16 about 500 MB, Q4_0 about 141 MB
  CandidateChoice choice;
  choice.threads = {1};
  // The explicit budget of 300 MB takes the place of the machine's available RAM. The note's
  // figure of 1000 MB is file_bytes counted in units of 2^20 bytes.
  auto rows = candidate_rows(model, cpu_machine(), choice, 512, 300.0);
  ASSERT_TRUE(rows);
  EXPECT_THAT(quantizations_of(*rows), ElementsAre("F32", "F16", "Q8_0", "Q4_K_M", "Q4_0"));
  EXPECT_EQ((*rows)[0].status, RowStatus::Skipped);
  // The header says too little to plan: its weights alone are the floor.
  EXPECT_EQ((*rows)[0].note, "does not fit: its weights alone need 1000 MB of RAM, 300 MB allowed");
  EXPECT_EQ((*rows)[1].status, RowStatus::Skipped);
  EXPECT_EQ((*rows)[3].status, RowStatus::Pending);
  EXPECT_EQ((*rows)[4].status, RowStatus::Pending);

  // Without a budget, the available memory is the limit.
  MachineFacts small = cpu_machine();
  small.available_ram_mb = 200;
  // With no budget passed, the machine's 200 MB of available RAM becomes the allowance in the
  // note.
  rows = candidate_rows(model, small, choice, 512, std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_THAT((*rows)[0].note, HasSubstr("200 MB allowed"));
}

TEST(Candidates, GpuLayersOnlyWithAGpu) {
  ModelFacts model = tiny_f32();
  model.layer_count = 32;
  model.file_bytes = 4000ull << 20;
  model.file_type = "Q4_0";
  CandidateChoice choice;
  choice.threads = {4};
  MachineFacts gpu = cpu_machine();
  gpu.gpu = GpuInfo{"Test GPU", 2000, std::nullopt, GpuVendor::Nvidia};
  // Without a header, the offload levels step by 8 (a quarter of the 32 layers) up to 33, one more
  // than layer_count.
  auto rows = candidate_rows(model, gpu, choice, 512, std::nullopt);
  ASSERT_TRUE(rows);
  std::vector<uint32_t> layers;
  for (const TuneRow& r : *rows) layers.push_back(r.candidate.gpu_layers);
  // A header that cannot be planned says nothing of where offloaded layers
  // go: every level up to all 33 is measured, none refused on a guess.
  EXPECT_THAT(layers, ElementsAre(0, 8, 16, 24, 33));
  for (const TuneRow& r : *rows) EXPECT_EQ(r.status, RowStatus::Pending) << r.note;

  // A planned one offloads as many layers as the plan fits in the GPU.
  const ModelFacts planned = planned_f16(32);
  // VRAM is cut to 300 MB. For the planned F16 model, the last row holds the largest level
  // offered. fits asks memory_need again for n layers, so most fitting and most + 1 not fitting
  // shows the level is exactly the largest one the plan places within 300 MiB.
  gpu.gpu->vram_mb = 300;
  CandidateChoice f16 = choice;
  f16.quantizations = {"F16"};
  rows = candidate_rows(planned, gpu, f16, 512, std::nullopt);
  ASSERT_TRUE(rows);
  const uint32_t most = rows->back().candidate.gpu_layers;
  ASSERT_GT(most, 0u);
  ASSERT_LT(most, 33u);
  auto fits = [&](uint32_t n) {
    auto need = memory_need(planned, "F16", 0, n, 512, SimdLevel::None);
    return need && !need->weights_only && need->vram_bytes <= (uint64_t{300} << 20);
  };
  EXPECT_TRUE(fits(most));
  EXPECT_FALSE(fits(most + 1));

  choice.gpu_layers = {0, 10};
  // On a machine with no GPU, an explicit level of 0 stays pending and 10 becomes a skipped row
  // rather than an error.
  rows = candidate_rows(model, cpu_machine(), choice, 512, std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].status, RowStatus::Pending);
  EXPECT_EQ((*rows)[1].status, RowStatus::Skipped);
  EXPECT_EQ((*rows)[1].note, "no GPU to offload layers to");
}

TEST(Candidates, OnnxModelsAreMeasuredAsTheyAreUnlessF16OrInt8AreAskedFor) {
  ModelFacts model;
  model.path = "/m/model.onnx";
  model.format = ModelFormat::Onnx;
  model.file_bytes = 1 << 20;
  // With no choice given, an ONNX model gets only "original", at each of the default thread
  // counts.
  auto rows = candidate_rows(model, cpu_machine(), {}, 512, std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_THAT(quantizations_of(*rows), ElementsAre("original"));
  EXPECT_EQ(rows->size(), 4u);  // 1, 2, 4 and 8 threads

  // Whether the weights can be made narrower is the runner's to say when it
  // reads them; the names are the cache's keys, so they are normalised.
  CandidateChoice choice;
  choice.quantizations = {"int8", "F16", "ORIGINAL", "INT8"};
  choice.threads = {1};
  // Names are normalised by case, repeats are removed, and the first appearance fixes the order.
  rows = candidate_rows(model, cpu_machine(), choice, 512, std::nullopt);
  ASSERT_TRUE(rows) << rows.error().full_message();
  EXPECT_THAT(quantizations_of(*rows), ElementsAre("Int8", "F16", "original"));
  for (const TuneRow& r : *rows) EXPECT_EQ(r.status, RowStatus::Pending) << r.note;

  // Any other name, including the empty one, fails the whole call rather than becoming a skipped
  // row. This holds even when a valid F16 comes before it.
  for (const char* name : {"Q4_0", "F32", "Int4", ""}) {
    choice.quantizations = {"F16", name};
    auto refused = candidate_rows(model, cpu_machine(), choice, 512, std::nullopt);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().full_message(),
              "unknown quantization '" + std::string(name) +
                  "' for an ONNX model; expected F16, Int8 or 'original'");
  }
  // And the other way round: ONNX names are not llama.cpp types.
  EXPECT_FALSE(quantization_name(ModelFormat::Gguf, "Int8"));
  // quantization_name with a format uses that format's own vocabulary of types.
  EXPECT_EQ(quantization_name(ModelFormat::Gguf, "q8_0"), "Q8_0");
}

// One memory figure: the plan's where the header can be planned; else the
// weights alone, said to be only that, and nothing at all for offloaded
// layers.
TEST(MemoryCheck, ThePlansFigureOrTheWeightsAloneOrNothing) {
  // With a plannable header, ram_bytes equals the CPU bytes placed_memory gives for the same type
  // and context of 512. The 1 passed as the weights figure does not enter the result.
  const ModelFacts planned = planned_f16(4);
  PlanOptions options;
  options.context = 512;
  auto placed = placed_memory(*planned.header, "Q8_0", 0, SimdLevel::None, options);
  ASSERT_TRUE(placed);
  auto need = memory_need(planned, "Q8_0", 1, 0, 512, SimdLevel::None);
  ASSERT_TRUE(need);
  EXPECT_EQ(need->ram_bytes, placed->cpu_bytes);
  EXPECT_FALSE(need->weights_only);

  const ModelFacts model = tiny_f32();
  // Without a header, the weights figure passed in (3000) becomes ram_bytes and is flagged
  // weights_only. Asking for 2 GPU layers fails, since a weights figure cannot say where offloaded
  // layers go.
  need = memory_need(model, "F32", 3000, 0, 512, SimdLevel::None);
  ASSERT_TRUE(need);
  EXPECT_EQ(need->ram_bytes, 3000u);
  EXPECT_TRUE(need->weights_only);
  EXPECT_FALSE(memory_need(model, "F32", 3000, 2, 512, SimdLevel::None));

  // Without a header the prediction scales the file size: F32 to F16 halves 6,000,000 to
  // 3,000,000. With a header it matches the plan's file_bytes for every quantization except the
  // source. An unknown name such as "Q9" returns the file size unchanged.
  EXPECT_EQ(predicted_file_bytes(model, "F16"), 3'000'000u);
  auto plan = plan_gguf(*planned.header, 0, std::nullopt, SimdLevel::None, PlanOptions{});
  ASSERT_TRUE(plan);
  for (const QuantizationPlan& q : plan->quantizations) {
    if (q.is_source) continue;
    EXPECT_EQ(predicted_file_bytes(planned, q.name), q.file_bytes) << q.name;
  }
  EXPECT_EQ(predicted_file_bytes(model, "Q9"), model.file_bytes);
  // A need of 2 MiB against an allowance of 1 MiB is reported in MB. A need exactly equal to the
  // allowance fits and gives nullopt.
  EXPECT_EQ(does_not_fit({2u << 20, 0}, 1u << 20, std::nullopt),
            "needs about 2 MB of RAM, 1 MB allowed");
  EXPECT_EQ(does_not_fit({1u << 20, 0}, 1u << 20, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace bc
