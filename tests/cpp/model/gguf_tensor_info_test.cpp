/*
 * Checks how the GGUF reader handles tensor descriptions and what model_ir_from_gguf derives from
 * them. It covers kept and counted descriptions, and bad descriptions that land in tensor_error
 * while the read itself still succeeds. It also covers the order in which the parameter count is
 * chosen, the naming of the file quantization, and the reading of planning keys and per-layer
 * arrays. Each test builds a file with GgufBuilder, parses it with read_gguf_bytes, and compares
 * the parsed fields or the derived ModelIr.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "model/alloc_probe.hpp"
#include "model/gguf_builder.hpp"
#include "model/gguf_reader.hpp"
#include "model/model_ir.hpp"

namespace bc {
namespace {

using test::GgufBuilder;
// kI64Max + 1 is 2^63, the smallest dimension that reads as negative when taken as a signed 64-bit
// value.
constexpr uint64_t kI64Max = std::numeric_limits<int64_t>::max();

// Metadata shared by most cases: block_count 2 and embedding_length 64 give the shape estimate 12
// x 2 x 64 x 64 = 98304 whenever no tensor count is available.
GgufBuilder shaped_model() {
  GgufBuilder b;
  b.kv_string("general.architecture", "llama")
      .kv_u32("general.alignment", 64)
      .kv_u32("llama.block_count", 2)
      .kv_u32("llama.embedding_length", 64);
  return b;
}

TEST(GgufTensorInfo, DescriptionsAreKeptAndCounted) {
  // Descriptions of two, one, three and zero dimensions, with the type and offset stored as given.
  auto b = shaped_model()
               .tensor_info("token_embd.weight", {64, 1000}, 12, 0)
               .tensor_info("blk.0.attn_norm.weight", {64}, 0, 36864)
               .tensor_info("blk.0.ffn_gate_exps.weight", {64, 128, 8}, 8, 37120)
               .tensor_info("scalar", {}, 0, 200000);
  auto bytes = b.bytes();
  auto r = read_gguf_bytes(bytes);
  ASSERT_TRUE(r) << r.error().full_message();
  // tensors and tensor_error exclude each other: the error text is printed only if the
  // descriptions are missing.
  ASSERT_TRUE(r->tensors) << r->tensor_error.value_or("");
  EXPECT_EQ(r->tensor_error, std::nullopt);
  const auto& t = *r->tensors;
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].name, "token_embd.weight");
  EXPECT_EQ(t[0].n_dims, 2u);
  EXPECT_EQ(t[0].type, 12u);
  // Unused trailing dimensions are filled with 1, so {64, 128, 8} is stored as {64, 128, 8, 1}.
  EXPECT_EQ(t[2].dims, (std::array<uint64_t, 4>{64, 128, 8, 1}));
  EXPECT_EQ(t[2].offset, 37120u);
  EXPECT_EQ(t[3].n_dims, 0u);
  // A tensor with no dimensions holds one element, the empty product.
  EXPECT_EQ(t[3].elements(), 1u);
  // The data section starts at the next multiple of general.alignment.
  EXPECT_EQ(r->data_offset, (bytes.size() + 63) / 64 * 64);
  // 64 x 1000 + 64 + 64 x 128 x 8 + 1 for the scalar, summed over every description.
  EXPECT_EQ(tensor_parameter_count(*r), 64000u + 64 + 65536 + 1);
}

TEST(GgufTensorInfo, BadDescriptionsAreReportedWithoutFailingTheRead) {
  // Two 4-D descriptions, then 5 bytes are cut, so the last field of 'b', its 8-byte data offset,
  // cannot be filled.
  std::vector<uint8_t> cut = shaped_model()
                                 .tensor_info("a", {64, 64, 64, 64}, 0, 0)
                                 .tensor_info("b", {64, 64, 64, 64}, 0, 0)
                                 .bytes();
  cut.resize(cut.size() - 5);
  // Each case pairs the file bytes with the exact tensor_error expected; an empty error means the
  // descriptions must be kept. The product 2^32 x 2^32 x 2 wraps past 2^64 and must give the same
  // refusal as 2^62 x 2 rather than a small wrapped count.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"cut inside the last description", cut,
       "read tensor info 1: read data offset of 'b': failed to fill whole buffer"},
      {"a count the file cannot hold",
       shaped_model().tensor_info("a", {64}, 0, 0).tensor_count(uint64_t{1} << 40).bytes(),
       "read 1099511627776 tensor infos: failed to fill whole buffer"},
      {"the largest count",
       shaped_model().tensor_info("a", {64}, 0, 0).tensor_count(UINT64_MAX).bytes(),
       "read 18446744073709551615 tensor infos: failed to fill whole buffer"},
      {"five dimensions", shaped_model().tensor_info("five", {1, 2, 3, 4, 5}, 0, 0).bytes(),
       "read tensor info 0: tensor 'five' has 5 dimensions; at most 4"},
      {"zero-sized dimensions are valid",
       shaped_model().tensor_info("many", std::vector<uint64_t>(4), 0, 0).bytes(), ""},
      {"a negative dimension", shaped_model().tensor_info("neg", {64, kI64Max + 1}, 0, 0).bytes(),
       "read tensor info 0: tensor 'neg' has a negative dimension"},
      {"elements past 2^63 - 1",
       shaped_model().tensor_info("big", {uint64_t{1} << 62, 2}, 0, 0).bytes(),
       "read tensor info 0: tensor 'big' has more than 2^63 - 1 elements"},
      {"a product past 2^64",
       shaped_model().tensor_info("wrap", {uint64_t{1} << 32, uint64_t{1} << 32, 2}, 0, 0).bytes(),
       "read tensor info 0: tensor 'wrap' has more than 2^63 - 1 elements"},
      {"a name longer than llama.cpp takes",
       shaped_model().tensor_info(std::string(64, 'n'), {64}, 0, 0).bytes(),
       "read tensor info 0: tensor name of 64 bytes; at most 63"},
  };
  for (const auto& c : cases) {
    // The check on probe.largest() below ties each case to a ceiling of 2^20, so a declared count
    // of 2^40 or 2^64 - 1 must fail on the read, not on a huge reservation.
    test::AllocProbe probe;
    auto r = read_gguf_bytes(c.bytes);
    ASSERT_TRUE(r) << c.name << ": " << r.error().full_message();
    EXPECT_LT(probe.largest(), size_t{1} << 20) << c.name;
    // The metadata read before the descriptions survives every failure.
    EXPECT_EQ(r->block_count, 2u) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r->tensors) << c.name;
      continue;
    }
    // A failed description drops both the list and the data offset, since the offset depends on
    // where the descriptions end.
    EXPECT_EQ(r->tensors, std::nullopt) << c.name;
    EXPECT_EQ(r->tensor_error, c.error) << c.name;
    EXPECT_EQ(r->data_offset, std::nullopt) << c.name;
    // The parameter count falls back to the shape estimate.
    EXPECT_EQ(model_ir_from_gguf(*r).param_count, 12u * 2 * 64 * 64) << c.name;
  }
}

// The general.parameter_count key wins over the tensor count, and the tensor count wins over the
// shape estimate.
TEST(GgufTensorInfo, ParameterCountPrecedence) {
  auto with_key = read_gguf_bytes(
      shaped_model().kv_u64("general.parameter_count", 7).tensor_info("a", {64, 10}, 0, 0).bytes());
  ASSERT_TRUE(with_key);
  EXPECT_EQ(model_ir_from_gguf(*with_key).param_count, 7u);

  auto counted = read_gguf_bytes(shaped_model().tensor_info("a", {64, 10}, 0, 0).bytes());
  ASSERT_TRUE(counted);
  // 64 x 10 elements in the single description.
  EXPECT_EQ(model_ir_from_gguf(*counted).param_count, 640u);

  // No descriptions at all: 12 x L x E^2, absent past 64 bits.
  auto bare = read_gguf_bytes(shaped_model().bytes());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->tensor_error, std::nullopt);
  // 12 x 2 x 64^2 = 98304.
  EXPECT_EQ(model_ir_from_gguf(*bare).param_count, 98304u);
  // 12 x 65536 x (2^32 - 1)^2 does not fit in 64 bits, so the estimate is absent. The keys are
  // found under the prefix 'x.' with no general.architecture set.
  auto huge = read_gguf_bytes(GgufBuilder()
                                  .kv_u64("x.block_count", 65536)
                                  .kv_u64("x.embedding_length", UINT32_MAX)
                                  .bytes());
  ASSERT_TRUE(huge);
  EXPECT_EQ(model_ir_from_gguf(*huge).param_count, std::nullopt);
  EXPECT_EQ(model_ir_from_gguf(*huge).flops_per_token, std::nullopt);
}

TEST(GgufTensorInfo, FileQuantization) {
  // Two 256 x 4 tensors of main_type and one type-0 norm, so main_type is the most common type.
  auto tensors = [](GgufBuilder b, uint32_t main_type) {
    return b.tensor_info("a", {256, 4}, main_type, 0)
        .tensor_info("b", {256, 4}, main_type, 0)
        .tensor_info("norm", {256}, 0, 0);
  };
  // general.file_type codes map to names. A code the reader does not name (5 here) yields the
  // tensor-based guess, or nothing when there are no tensors. With no key, a lone type-0 norm
  // gives F32.
  struct Case {
    GgufBuilder file;
    std::optional<std::string_view> name;
  } cases[] = {
      {GgufBuilder().kv_u32("general.file_type", 15), "Q4_K_M"},
      {GgufBuilder().kv_u32("general.file_type", 0), "F32"},
      {GgufBuilder().kv_u32("general.file_type", 1), "F16"},
      {GgufBuilder().kv_u32("general.file_type", 7), "Q8_0"},
      {GgufBuilder().kv_u32("general.file_type", 2), "Q4_0"},
      {GgufBuilder().kv_u32("general.file_type", 32), "BF16"},
      // The key wins over the tensors; an unknown code falls back to them.
      {tensors(GgufBuilder().kv_u32("general.file_type", 7), 12), "Q8_0"},
      {tensors(GgufBuilder().kv_u32("general.file_type", 5), 8), "Q8_0"},
      // llama.cpp's guess: the most common tensor type.
      {tensors(GgufBuilder(), 12), "Q4_K_M"},
      {tensors(GgufBuilder(), 1), "F16"},
      {tensors(GgufBuilder(), 2), "Q4_0"},
      {GgufBuilder().tensor_info("norm", {256}, 0, 0), "F32"},
      {GgufBuilder().kv_u32("general.file_type", 5), std::nullopt},
      {GgufBuilder(), std::nullopt},
  };
  for (auto& c : cases) {
    auto r = read_gguf_bytes(c.file.bytes());
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(file_quantization(*r), c.name);
    ModelIr ir = model_ir_from_gguf(*r);
    // ModelIr.file_type carries the same name as an owned string.
    EXPECT_EQ(ir.file_type, c.name ? std::optional<std::string>(*c.name) : std::nullopt);
  }
}

TEST(GgufMetadataRead, PlanningKeysAndPerLayerArrays) {
  std::vector<uint8_t> kv_heads;
  // Four little 4-byte elements appended one after another, read below as a kI32 array.
  for (uint32_t h : {8u, 8u, 0u, 4u}) test::put_u32(kv_heads, h);
  // Four zero floats of 4 bytes each.
  std::vector<uint8_t> floats(16, 0);
  // The attention keys are found under gemma3. and x. prefixes alike, and the string array's
  // length becomes vocab_size.
  auto r = read_gguf_bytes(GgufBuilder()
                               .kv_u32("gemma3.attention.key_length", 256)
                               .kv_u32("gemma3.attention.value_length", 128)
                               .kv_u32("gemma3.attention.sliding_window", 1024)
                               .kv_u32("x.expert_count", 8)
                               .kv_u32("x.expert_used_count", 2)
                               .kv_array("x.attention.head_count_kv", test::kI32, 4, kv_heads)
                               .kv_array("x.attention.head_count", test::kF32, 4, floats)
                               .kv_u32("general.alignment", 64)
                               .kv_string_array("tokenizer.ggml.tokens", {"a", "b"})
                               .bytes());
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->key_length, 256u);
  EXPECT_EQ(r->value_length, 128u);
  EXPECT_EQ(r->sliding_window, 1024u);
  EXPECT_EQ(r->expert_count, 8u);
  EXPECT_EQ(r->expert_used_count, 2u);
  EXPECT_EQ(r->alignment, 64u);
  EXPECT_EQ(r->vocab_size, 2u);
  // An integer array fills only the per-layer field and leaves the single value unset.
  EXPECT_EQ(r->head_count_kv, std::nullopt);
  EXPECT_EQ(r->head_count_kv_per_layer, (std::vector<uint64_t>{8, 8, 0, 4}));
  // A float array is no head count at all.
  EXPECT_EQ(r->head_count, std::nullopt);
  EXPECT_EQ(r->head_count_per_layer, std::nullopt);

  // A later number replaces an earlier array, and the other way round.
  auto replaced =
      read_gguf_bytes(GgufBuilder()
                          .kv_array("x.attention.head_count_kv", test::kU32, 4, kv_heads)
                          .kv_u32("y.attention.head_count_kv", 2)
                          .bytes());
  ASSERT_TRUE(replaced);
  // The later scalar head_count_kv clears the per-layer array set by the earlier key.
  EXPECT_EQ(replaced->head_count_kv, 2u);
  EXPECT_EQ(replaced->head_count_kv_per_layer, std::nullopt);

  // An array the file cannot hold is a failed skip, as for any key.
  auto corrupt = read_gguf_bytes(
      GgufBuilder().kv_array("x.attention.head_count_kv", test::kU32, 1000, kv_heads).bytes());
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().full_message(),
            "skip key 'x.attention.head_count_kv': skip array element: seek past scalar value: "
            "failed to fill whole buffer");
}

}  // namespace
}  // namespace bc
