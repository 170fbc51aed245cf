/*
 * Checks the GGUF metadata reader against byte images built with the test builder or by hand:
 * header errors, the version 1 layout, integer coercion, which duplicate key gives each field,
 * lenient refusals, skipping of every value type and corrupt or truncated input. Most tests go
 * through `parse`, which runs the in-memory reader. The file tests run `read_gguf` on temporary
 * files and expect the same result, with errors carrying a "read GGUF file: <path>: " prefix.
 * Errors are compared as the full message text, so a change to any context string in the reader
 * shows up here.
 */
#include "model/gguf_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "model/alloc_probe.hpp"
#include "model/gguf_builder.hpp"
#include "model/temp_dir.hpp"

namespace bc {
namespace {

using test::GgufBuilder;
// The largest u64, used both as a value that must survive coercion and as a count no file can back
// with bytes.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The builder overload serializes the builder with `bytes()` first, so later builder calls do not
// affect a parse already made.
Expected<GgufMetadata> parse(const GgufBuilder& b) { return read_gguf_bytes(b.bytes()); }
Expected<GgufMetadata> parse(const std::vector<uint8_t>& bytes) { return read_gguf_bytes(bytes); }

// A fixed placeholder on success lets `EXPECT_EQ` print a readable mismatch instead of calling
// `error()` on a value.
std::string error_of(const Expected<GgufMetadata>& r) {
  return r ? std::string("<no error>") : r.error().full_message();
}

// Only the magic and the version, with no counts, so tests can append exactly the bytes they want
// cut short.
std::vector<uint8_t> header(uint32_t version) {
  std::vector<uint8_t> b = {'G', 'G', 'U', 'F'};
  test::put_u32(b, version);
  return b;
}

// A little of everything a real file holds, under recognised and
// unrecognised keys.
GgufBuilder typical_model() {
  // Default version 3, so counts and string lengths are 64-bit. The token list holds five entries,
  // one empty and one with multi-byte UTF-8, and its size becomes the expected vocab size.
  GgufBuilder b;
  b.kv_string("general.architecture", "llama")
      .kv_string("general.name", "tiny")
      .kv_u32("general.file_type", 15)
      .kv_u32("llama.block_count", 32)
      .kv_u32("llama.context_length", 8192)
      .kv_u32("llama.embedding_length", 4096)
      .kv_u32("llama.feed_forward_length", 14336)
      .kv_u32("llama.attention.head_count", 32)
      .kv_u32("llama.attention.head_count_kv", 8)
      .kv_f32("llama.rope.freq_base", 500000.0f)
      .kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
      .kv_string("tokenizer.ggml.model", "gpt2")
      .kv_string_array("tokenizer.ggml.tokens", {"<s>", "</s>", "a", "", "\xc3\xa9t\xc3\xa9"});
  // Scores 0, -1, -2, -3, -4, matching the count of 5 given to `kv_array` below.
  std::vector<uint8_t> scores;
  for (int i = 0; i < 5; ++i) test::put_f32(scores, -1.0f * i);
  b.kv_array("tokenizer.ggml.scores", test::kF32, 5, scores)
      .kv_bool("tokenizer.ggml.add_bos_token", true)
      .tensor_info("token_embd.weight", {4096, 128256}, 12, 0);
  return b;
}

// The exact result `typical_model` must parse to. Keys it does not set here (the name, rope base,
// epsilon, tokenizer model, scores, BOS flag) are expected to leave no trace in the metadata.
GgufMetadata typical_metadata() {
  GgufMetadata m;
  m.architecture = "llama";
  m.file_type = 15;
  m.vocab_size = 5;
  GgufTensorInfo embd;
  embd.name = "token_embd.weight";
  embd.n_dims = 2;
  // Dimensions are padded to four with 1s, while `n_dims` keeps the real count of 2.
  embd.dims = {4096, 128256, 1, 1};
  embd.type = 12;
  m.tensors = std::vector<GgufTensorInfo>{embd};
  // The tensor infos are the last bytes written, so their end is the whole file size.
  m.tensor_infos_end = typical_model().bytes().size();
  // Rounds up to the next multiple of 32 with no alignment key given. For example, an end of 1000
  // gives (1000 + 31) / 32 * 32 = 1024; an end already on a multiple stays put.
  m.data_offset = (*m.tensor_infos_end + 31) / 32 * 32;
  m.block_count = 32;
  m.context_length = 8192;
  m.embedding_length = 4096;
  m.feed_forward_length = 14336;
  m.head_count = 32;
  m.head_count_kv = 8;
  return m;
}

// Each input stops or goes wrong at a different header step, and the message must name that step.
TEST(GgufHeader, FailuresNameTheStep) {
  // The first four bytes are not the magic; the message reports them as decimal bytes.
  auto zip = std::vector<uint8_t>{80, 75, 3, 4, 20, 0, 0, 0, 8, 0};
  auto v0 = header(0);
  auto v4 = header(4);
  // Only two of the four version bytes.
  auto short_version = std::vector<uint8_t>{'G', 'G', 'U', 'F', 3, 0};
  // Version 3 wants an 8-byte tensor count; only 4 bytes follow.
  auto short_tensor_count = header(3);
  test::put_u32(short_tensor_count, 7);
  // A full 8-byte tensor count, then a single byte of the kv count.
  auto short_kv_count = header(3);
  test::put_u64(short_kv_count, 7);
  short_kv_count.push_back(1);

  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {{}, "read GGUF magic: failed to fill whole buffer"},
      {{'G', 'G', 'U'}, "read GGUF magic: failed to fill whole buffer"},
      {zip, "not a GGUF file (bad magic: [80, 75, 3, 4])"},
      {{'g', 'g', 'u', 'f', 3, 0, 0, 0}, "not a GGUF file (bad magic: [103, 103, 117, 102])"},
      {v0, "unsupported GGUF version 0; expected 1\u20133"},
      {v4, "unsupported GGUF version 4; expected 1\u20133"},
      {short_version, "read GGUF version: failed to fill whole buffer"},
      {short_tensor_count, "read tensor_count: failed to fill whole buffer"},
      {short_kv_count, "read kv_count: failed to fill whole buffer"},
  };
  // Every case is a failure, so `error_of` returns the reader's message for each.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse(c.bytes)), c.message);
  }
}

// The same pairs and tensors under versions 1, 2 and 3. The builder switches counts, string
// lengths and dimensions to 32 bits for version 1, and each version must read the same.
TEST(GgufHeader, VersionOneHasItsOwnLayout) {
  std::vector<uint8_t> u16s;
  test::put_u16(u16s, 1);
  test::put_u16(u16s, 2);
  // The expected parameter count is 64 * 32 + 64 = 2112, the product of the dimensions of each
  // tensor, summed.
  for (uint32_t v : {1u, 2u, 3u}) {
    auto b = GgufBuilder(v)
                 .kv_string("general.architecture", "llama")
                 .kv_string_array("tokenizer.ggml.tokens", {"a", "bc", ""})
                 .kv_array("x.shorts", test::kU16, 2, u16s)
                 .kv_u32("llama.block_count", 12)
                 .tensor_info("blk.0.attn_q.weight", {64, 32}, 8, 0)
                 .tensor_info("blk.0.attn_norm.weight", {64}, 0, 2176);
    auto r = parse(b);
    ASSERT_TRUE(r) << "version " << v << ": " << error_of(r);
    EXPECT_EQ(r->architecture, "llama") << "version " << v;
    EXPECT_EQ(r->vocab_size, 3u) << "version " << v;
    EXPECT_EQ(r->block_count, 12u) << "version " << v;
    // The tensor list can fail on its own while the rest still parses; `tensor_error` then holds
    // the reason.
    ASSERT_TRUE(r->tensors) << "version " << v << ": " << r->tensor_error.value_or("");
    ASSERT_EQ(r->tensors->size(), 2u);
    EXPECT_EQ((*r->tensors)[0].dims, (std::array<uint64_t, 4>{64, 32, 1, 1}));
    EXPECT_EQ((*r->tensors)[1].offset, 2176u);
    EXPECT_EQ(tensor_parameter_count(*r), 64u * 32 + 64);
  }
  // A version 1 file cut inside its 32-bit counts.
  auto cut = header(1);
  test::put_u32(cut, 0);
  test::put_u16(cut, 0);
  EXPECT_EQ(error_of(parse(cut)), "read kv_count: failed to fill whole buffer");
}

// A header with zero tensors and zero pairs parses to an all-default metadata value.
TEST(GgufMetadataRead, NoPairsMeansEverythingAbsent) {
  auto r = parse(GgufBuilder());
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, GgufMetadata{});
}

TEST(GgufMetadataRead, ReadsATypicalModel) {
  auto r = parse(typical_model());
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, typical_metadata());
}

// Every integer type is widened to u64 for the parameter count. Unsigned maxima, including 2^64 -
// 1, come through unchanged, and signed values must be zero or more.
TEST(GgufMetadataRead, IntegerCoercionOfEveryType) {
  struct Case {
    GgufBuilder file;
    uint64_t expected;
  } cases[] = {
      {GgufBuilder().kv_u8("general.parameter_count", 200), 200},
      {GgufBuilder().kv_i8("general.parameter_count", 127), 127},
      {GgufBuilder().kv_u16("general.parameter_count", 65535), 65535},
      {GgufBuilder().kv_i16("general.parameter_count", 32767), 32767},
      {GgufBuilder().kv_u32("general.parameter_count", 4000000000u), 4000000000u},
      {GgufBuilder().kv_i32("general.parameter_count", 2147483647), 2147483647},
      {GgufBuilder().kv_u64("general.parameter_count", 7000000000ull), 7000000000ull},
      {GgufBuilder().kv_u64("general.parameter_count", kMax), kMax},
      {GgufBuilder().kv_i64("general.parameter_count", 7000000000ll), 7000000000ull},
      {GgufBuilder().kv_i64("general.parameter_count", 0), 0},
  };
  for (const auto& c : cases) {
    auto r = parse(c.file);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->parameter_count, c.expected);
  }
}

// Unlike the shape keys, a parameter count that cannot be read fails the whole parse.
TEST(GgufMetadataRead, ParameterCountFailuresAreFatal) {
  // Two bytes as a value whose type needs 8 (u64) or 4 (i32). Being the last pair, its read runs
  // off the end of the file.
  std::vector<uint8_t> two_bytes;
  test::put_u16(two_bytes, 7);
  struct Case {
    GgufBuilder file;
    std::string message;
  } cases[] = {
      {GgufBuilder().kv_f64("general.parameter_count", 7e9),
       "read general.parameter_count (type=Float64): cannot coerce value type Float64 to u64"},
      {GgufBuilder().kv_f32("general.parameter_count", 7e9f),
       "read general.parameter_count (type=Float32): cannot coerce value type Float32 to u64"},
      {GgufBuilder().kv_bool("general.parameter_count", true),
       "read general.parameter_count (type=Bool): cannot coerce value type Bool to u64"},
      {GgufBuilder().kv_string("general.parameter_count", "7B"),
       "read general.parameter_count (type=String): cannot coerce value type String to u64"},
      {GgufBuilder().kv_string_array("general.parameter_count", {"7"}),
       "read general.parameter_count (type=Array): cannot coerce value type Array to u64"},
      {GgufBuilder().kv_raw("general.parameter_count", test::kU64, two_bytes),
       "read general.parameter_count (type=Uint64): read uint64 value: failed to fill whole "
       "buffer"},
      {GgufBuilder().kv_raw("general.parameter_count", test::kI32, two_bytes),
       "read general.parameter_count (type=Int32): read int32 value (reinterp): failed to fill "
       "whole buffer"},
      // Once read as 255 and 2^64 - 1 parameters.
      {GgufBuilder().kv_i8("general.parameter_count", -1),
       "general.parameter_count = -1 is negative; a model holds zero or more parameters"},
      {GgufBuilder().kv_i16("general.parameter_count", -2),
       "general.parameter_count = -2 is negative; a model holds zero or more parameters"},
      {GgufBuilder().kv_i32("general.parameter_count", -1),
       "general.parameter_count = -1 is negative; a model holds zero or more parameters"},
      {GgufBuilder().kv_i64("general.parameter_count", INT64_MIN),
       "general.parameter_count = -9223372036854775808 is negative; a model holds zero or more "
       "parameters"},
  };
  // The message gives the key and its type name, then the step that failed.
  for (const auto& c : cases) EXPECT_EQ(error_of(parse(c.file)), c.message);
}

// A shape key of the wrong type leaves its field absent without an error and without stopping the
// read of later keys.
TEST(GgufMetadataRead, UnreadableShapeValuesAreLeftAbsent) {
  auto r = parse(GgufBuilder()
                     .kv_f32("llama.context_length", 8192.0f)
                     .kv_string("llama.attention.head_count", "32")
                     .kv_string_array("llama.feed_forward_length", {"1", "2"})
                     .kv_u32("llama.block_count", 32));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->context_length, std::nullopt);
  EXPECT_EQ(r->head_count, std::nullopt);
  EXPECT_EQ(r->feed_forward_length, std::nullopt);
  EXPECT_EQ(r->block_count, 32u);
}

// A value no model can have leaves its field absent and is kept as a
// refusal naming the key; the values at the edge of each range are read.
TEST(GgufMetadataRead, ImpossibleLenientValuesAreRefusedByName) {
  // Writes each int32 as its two's-complement bits in little-endian order, so -1 becomes four 0xFF
  // bytes.
  auto layers = [](std::vector<int32_t> v) {
    std::vector<uint8_t> b;
    for (int32_t x : v) test::put_u32(b, static_cast<uint32_t>(x));
    return b;
  };
  struct Case {
    GgufBuilder file;
    const char* field;
    // Pointer to the optional field under test, so one loop can check every field.
    std::optional<uint64_t> GgufMetadata::*member;
    std::string refusal;  // empty: read as `value`
    uint64_t value = 0;
  } cases[] = {
      {GgufBuilder().kv_i32("llama.embedding_length", -1), "embedding_length",
       &GgufMetadata::embedding_length, "llama.embedding_length = -1 is negative"},
      {GgufBuilder().kv_u32("llama.embedding_length", 0), "embedding_length",
       &GgufMetadata::embedding_length, "llama.embedding_length = 0 is below 1"},
      {GgufBuilder().kv_u64("llama.embedding_length", uint64_t{1} << 32), "embedding_length",
       &GgufMetadata::embedding_length, "llama.embedding_length = 4294967296 is above 4294967295"},
      {GgufBuilder().kv_u32("llama.embedding_length", UINT32_MAX), "embedding_length",
       &GgufMetadata::embedding_length, "", UINT32_MAX},
      {GgufBuilder().kv_i32("llama.context_length", -5), "context_length",
       &GgufMetadata::context_length, "llama.context_length = -5 is negative"},
      {GgufBuilder().kv_i8("llama.block_count", -1), "block_count", &GgufMetadata::block_count,
       "llama.block_count = -1 is negative"},
      {GgufBuilder().kv_u32("llama.block_count", 65537), "block_count", &GgufMetadata::block_count,
       "llama.block_count = 65537 is above 65536"},
      {GgufBuilder().kv_u32("llama.block_count", 65536), "block_count", &GgufMetadata::block_count,
       "", 65536},
      {GgufBuilder().kv_i16("llama.attention.head_count", -1), "head_count",
       &GgufMetadata::head_count, "llama.attention.head_count = -1 is negative"},
      // No attention at all (a recurrent model) is a head count of 0.
      {GgufBuilder().kv_u32("llama.attention.head_count", 0), "head_count",
       &GgufMetadata::head_count, "", 0},
      {GgufBuilder().kv_i8("llama.attention.head_count_kv", -1), "head_count_kv",
       &GgufMetadata::head_count_kv, "llama.attention.head_count_kv = -1 is negative"},
      {GgufBuilder().kv_i64("llama.feed_forward_length", -2), "feed_forward_length",
       &GgufMetadata::feed_forward_length, "llama.feed_forward_length = -2 is negative"},
      {GgufBuilder().kv_u32("llama.attention.key_length", 0), "key_length",
       &GgufMetadata::key_length, "llama.attention.key_length = 0 is below 1"},
      {GgufBuilder().kv_u64("general.alignment", uint64_t{1} << 63), "alignment",
       &GgufMetadata::alignment, "general.alignment = 9223372036854775808 is above 2147483648"},
      {GgufBuilder().kv_u32("general.alignment", 48), "alignment", &GgufMetadata::alignment,
       "general.alignment = 48 is not a power of two"},
      {GgufBuilder().kv_u32("general.alignment", 0), "alignment", &GgufMetadata::alignment,
       "general.alignment = 0 is below 1"},
      {GgufBuilder().kv_u32("general.alignment", 1u << 31), "alignment", &GgufMetadata::alignment,
       "", uint64_t{1} << 31},
      {GgufBuilder().kv_i32("general.file_type", -1), "file_type", &GgufMetadata::file_type,
       "general.file_type = -1 is negative"},
      {GgufBuilder().kv_array("llama.attention.head_count", test::kI32, 3, layers({8, 8, -1})),
       "head_count", &GgufMetadata::head_count, "llama.attention.head_count[2] = -1 is negative"},
  };
  // A value at the edge of a range must be read with no refusal at all. A refused one leaves the
  // field absent, adds exactly one refusal under the field name, and makes `absence_reason` return
  // the same text.
  for (const auto& c : cases) {
    auto r = parse(c.file);
    ASSERT_TRUE(r) << error_of(r);
    if (c.refusal.empty()) {
      EXPECT_EQ((*r).*c.member, c.value) << c.field;
      EXPECT_EQ(r->refused, std::vector<GgufRefusal>{}) << c.field;
      continue;
    }
    EXPECT_EQ((*r).*c.member, std::nullopt) << c.refusal;
    EXPECT_EQ(r->refused,
              (std::vector<GgufRefusal>{{c.field, c.refusal + "; the value is ignored"}}));
    EXPECT_EQ(absence_reason(*r, c.field), c.refusal + "; the value is ignored");
  }
  // One bad layer also leaves the per-layer list absent, not a partial list.
  auto layered =
      parse(GgufBuilder().kv_array("llama.attention.head_count", test::kI32, 2, layers({8, -1})));
  ASSERT_TRUE(layered) << error_of(layered);
  EXPECT_EQ(layered->head_count_per_layer, std::nullopt);
}

// Embedding length and alignment are first-wins, so their refused first keys give way to later
// good ones. Head count is last-wins, so the refused later -1 clears the earlier 32.
TEST(GgufMetadataRead, ALaterKeyReplacesARefusal) {
  // The first readable key of a first-wins kind wins; a refused one is not
  // readable, so the next one gives the field.
  auto r = parse(GgufBuilder()
                     .kv_i32("a.embedding_length", -1)
                     .kv_u32("b.embedding_length", 4096)
                     .kv_u32("a.attention.head_count", 32)
                     .kv_i32("b.attention.head_count", -1)
                     .kv_u64("general.alignment", 3)
                     .kv_u32("general.alignment", 64));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->embedding_length, 4096u);
  EXPECT_EQ(r->head_count, std::nullopt);
  EXPECT_EQ(r->alignment, 64u);
  // The refusals replaced by a later value are dropped; only the one that still explains an absent
  // field stays.
  EXPECT_EQ(r->refused,
            (std::vector<GgufRefusal>{{"head_count",
                                       "b.attention.head_count = -1 is negative; the value is "
                                       "ignored"}}));
  // A field no key mentions gets a plain "gives no" reason, not a refusal.
  EXPECT_EQ(absence_reason(*r, "feed_forward_length"), "the file gives no feed_forward_length");
}

TEST(GgufMetadataRead, ArchitectureRules) {
  // A numeric architecture is ignored without error and does not stop later keys.
  auto number = parse(GgufBuilder().kv_u32("general.architecture", 5).kv_u32("x.block_count", 3));
  ASSERT_TRUE(number) << error_of(number);
  EXPECT_EQ(number->architecture, std::nullopt);
  EXPECT_EQ(number->block_count, 3u);

  // A later string replaces an earlier one; a later non-string keeps it.
  auto replaced = parse(GgufBuilder()
                            .kv_string("general.architecture", "llama")
                            .kv_string("general.architecture", "qwen2")
                            .kv_f32("general.architecture", 1.0f));
  ASSERT_TRUE(replaced) << error_of(replaced);
  EXPECT_EQ(replaced->architecture, "qwen2");

  // An invalid UTF-8 byte is replaced by the UTF-8 encoding of U+FFFD, not refused.
  auto lossy = parse(GgufBuilder().kv_string("general.architecture", "ll\xffma"));
  ASSERT_TRUE(lossy) << error_of(lossy);
  EXPECT_EQ(lossy->architecture, "ll\xEF\xBF\xBDma");

  // A declared length of 10 with one byte behind it. Unlike a shape key, a cut architecture string
  // is a fatal error.
  std::vector<uint8_t> cut;
  test::put_u64(cut, 10);
  cut.push_back('l');
  EXPECT_EQ(error_of(parse(GgufBuilder().kv_raw("general.architecture", test::kString, cut))),
            "read general.architecture value: failed to fill whole buffer");
  // An architecture of non-string type is skipped, and a failure while skipping it is fatal and
  // says so.
  EXPECT_EQ(error_of(parse(GgufBuilder().kv_array("general.architecture", 13, 1, {0}))),
            "skip general.architecture (unexpected type): unknown array element type 13");
}

// Block count and context length are first-wins; head count, head count kv and feed-forward length
// are last-wins. A key without a dot is not a shape key, while any dotted prefix, `general`
// included, is.
TEST(GgufMetadataRead, WhichKeyWinsForEachTarget) {
  auto r = parse(GgufBuilder()
                     .kv_u32("a.block_count", 32)
                     .kv_u32("b.block_count", 40)
                     .kv_f32("clip.context_length", 1.0f)  // unreadable: not a winner
                     .kv_u64("llama.context_length", 4096)
                     .kv_u64("clip.context_length", 77)
                     .kv_u32("a.attention.head_count", 32)
                     .kv_u32("b.attention.head_count", 8)
                     .kv_u32("a.attention.head_count_kv", 8)
                     .kv_f32("b.attention.head_count_kv", 8.0f)  // replaces with absent
                     .kv_u64("a.feed_forward_length", 100)
                     .kv_u16("b.feed_forward_length", 200)
                     .kv_u32("embedding_length", 99)  // no '.': not a shape key
                     .kv_u32("general.embedding_length", 4096));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->block_count, 32u);
  EXPECT_EQ(r->context_length, 4096u);
  EXPECT_EQ(r->head_count, 8u);
  EXPECT_EQ(r->head_count_kv, std::nullopt);
  EXPECT_EQ(r->feed_forward_length, 200u);
  EXPECT_EQ(r->embedding_length, 4096u);
}

// Drops the last 3 of the 8 bytes of the u64 value of the final pair. A lenient value cut at the
// end of the file is dropped, and the parse still succeeds.
TEST(GgufMetadataRead, AShortLenientValueAtTheEndIsDropped) {
  auto bytes = GgufBuilder().kv_u32("a.block_count", 1).kv_u64("b.attention.head_count", 9).bytes();
  bytes.resize(bytes.size() - 3);
  auto r = parse(bytes);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->block_count, 1u);
  EXPECT_EQ(r->head_count, std::nullopt);

  // With a pair after it, the next read fails in its turn.
  auto more = GgufBuilder().kv_u64("b.attention.head_count", 9).kv_count(2).bytes();
  more.resize(more.size() - 3);
  EXPECT_EQ(error_of(parse(more)), "read KV key: failed to fill whole buffer");
}

// 13 is one past the highest type code 12. An unknown type is fatal for any key, including a
// recognised one, and as an array element type.
TEST(GgufMetadataRead, UnknownTypeCodes) {
  EXPECT_EQ(error_of(parse(GgufBuilder().kv_raw("x.y", 13, {0}))),
            "unknown value type 13 for key 'x.y'");
  EXPECT_EQ(error_of(parse(GgufBuilder().kv_raw("general.architecture", 4000000000u, {}))),
            "unknown value type 4000000000 for key 'general.architecture'");
  EXPECT_EQ(error_of(parse(GgufBuilder().kv_array("x.y", 13, 2, {0, 0}))),
            "skip key 'x.y': unknown array element type 13");
}

// Every scalar type, strings, a plain array, nested arrays and empty arrays must be skipped
// byte-exactly, or the block count after them would not be found.
TEST(GgufMetadataRead, SkipsEveryTypeIncludingNestedArrays) {
  using B = GgufBuilder;
  std::vector<uint8_t> strings;
  test::put_str(strings, "ab");
  test::put_str(strings, "");
  // Three inner arrays, each in the form `array_value` gives: a 4-byte element type, an 8-byte
  // count, then the elements.
  std::vector<uint8_t> nested;  // [[u16 x2], [strings x2], []]
  auto a = B::array_value(test::kU16, 2, {1, 0, 2, 0});
  auto s = B::array_value(test::kString, 2, strings);
  auto e = B::array_value(test::kF64, 0, {});
  for (const auto* part : {&a, &s, &e}) nested.insert(nested.end(), part->begin(), part->end());

  auto r = parse(B().kv_u8("x.u8", 1)
                     .kv_i8("x.i8", -1)
                     .kv_u16("x.u16", 1)
                     .kv_i16("x.i16", 1)
                     .kv_u32("x.u32", 1)
                     .kv_i32("x.i32", 1)
                     .kv_f32("x.f32", 1)
                     .kv_bool("x.bool", false)
                     .kv_string("x.string", "text")
                     .kv_u64("x.u64", 1)
                     .kv_i64("x.i64", 1)
                     .kv_f64("x.f64", 1)
                     .kv_array("x.u32s", test::kU32, 3, std::vector<uint8_t>(12, 7))
                     .kv_array("x.nested", test::kArray, 3, nested)
                     .kv_array("x.empty", test::kArray, 0, {})
                     .kv_u32("nodot", 3)
                     .kv_u32("x.block_count", 7));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->block_count, 7u);
}

// Lengths and counts far larger than the input must end in a short read without allocating by the
// declared size; the probe checks that no single allocation reaches 1 MiB.
TEST(GgufBadInput, CorruptLengthsAndCountsFailAsShortReadsWithoutAllocating) {
  // 2^62, large enough that allocating it would fail, with only a few bytes actually behind it.
  constexpr uint64_t kHuge = uint64_t{1} << 62;
  std::vector<uint8_t> huge_len;
  test::put_u64(huge_len, kHuge);
  huge_len.push_back('x');
  // Hand-written header: zero tensors, one pair, then a key length of 2^62 and no key bytes.
  std::vector<uint8_t> huge_key = {'G', 'G', 'U', 'F', 3, 0, 0, 0};
  test::put_u64(huge_key, 0);
  test::put_u64(huge_key, 1);
  test::put_u64(huge_key, kHuge);

  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {huge_key, "read KV key: failed to fill whole buffer"},
      {GgufBuilder().kv_raw("general.architecture", test::kString, huge_len).bytes(),
       "read general.architecture value: failed to fill whole buffer"},
      {GgufBuilder().kv_raw("x.y", test::kString, huge_len).bytes(),
       "skip key 'x.y': seek past string value: failed to fill whole buffer"},
      {GgufBuilder().kv_array("x.y", test::kU8, kHuge, {1, 2}).bytes(),
       "skip key 'x.y': skip array element: seek past scalar value: failed to fill whole buffer"},
      {GgufBuilder().kv_array("x.y", test::kF64, kMax, {1, 2}).bytes(),
       "skip key 'x.y': skip array element: seek past scalar value: failed to fill whole buffer"},
      {GgufBuilder().kv_array("x.y", test::kString, kHuge, {0, 0, 0, 0, 0, 0, 0, 0}).bytes(),
       "skip key 'x.y': skip array element: string length in skip: failed to fill whole buffer"},
      {GgufBuilder().kv_array("x.y", test::kString, 1, huge_len).bytes(),
       "skip key 'x.y': skip array element: seek past string value: failed to fill whole buffer"},
      {GgufBuilder().kv_array("x.y", test::kArray, kHuge, {}).bytes(),
       "skip key 'x.y': skip array element: array element type: failed to fill whole buffer"},
      {GgufBuilder().kv_u32("x.y", 1).kv_count(kMax).bytes(),
       "read KV key: failed to fill whole buffer"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    // Created per case, so `largest()` covers both the in-memory and the file read of that case.
    test::AllocProbe probe;
    EXPECT_EQ(error_of(parse(c.bytes)), c.message);
    // The same through the buffered file reader, which names the file.
    std::string path = dir.write("bad.gguf", c.bytes);
    EXPECT_EQ(error_of(read_gguf(path)), "read GGUF file: " + path + ": " + c.message);
    EXPECT_LT(probe.largest(), size_t{1} << 20);
  }
}

// `depth` arrays, each the single element of the one around it.
std::vector<uint8_t> nested_arrays(int depth) {
  std::vector<uint8_t> v;
  for (int i = 1; i < depth; ++i) {
    test::put_u32(v, test::kArray);
    test::put_u64(v, 1);
  }
  test::put_u32(v, test::kU8);
  test::put_u64(v, 0);
  return v;
}

TEST(GgufBadInput, DeepNestingIsRefusedNotRecursedInto) {
  // Exactly the maximum depth must still parse.
  auto ok = parse(GgufBuilder().kv_raw("x.y", test::kArray, nested_arrays(kGgufMaxArrayDepth)));
  EXPECT_TRUE(ok) << error_of(ok);

  // Far past the limit; the test expects a refusal naming 64 levels, not a crash.
  auto deep = parse(GgufBuilder().kv_raw("x.y", test::kArray, nested_arrays(200000)));
  ASSERT_FALSE(deep);
  std::string message = deep.error().full_message();
  // Only the start and end are checked, since the middle repeats with the nesting.
  EXPECT_TRUE(message.starts_with("skip key 'x.y': skip array element: ")) << message;
  EXPECT_TRUE(message.ends_with(": GGUF arrays nested deeper than 64 levels")) << message;
}

// Every proper prefix of a typical file, from empty up to one byte short. Either outcome is
// allowed, but the in-memory and file readers must agree: equal results, or the same error with
// the file prefix added.
TEST(GgufBadInput, EveryTruncationGivesAnErrorOrAResult) {
  auto bytes = typical_model().bytes();
  test::TempDir dir;
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::span<const uint8_t> prefix(bytes.data(), n);
    auto from_memory = read_gguf_bytes(prefix);
    // The same file name is overwritten on every iteration.
    std::string path = dir.write("cut.gguf", prefix);
    auto from_file = read_gguf(path);
    ASSERT_EQ(from_memory.has_value(), from_file.has_value()) << "at " << n;
    if (from_memory) {
      EXPECT_EQ(*from_memory, *from_file) << "at " << n;
    } else {
      EXPECT_EQ("read GGUF file: " + path + ": " + from_memory.error().full_message(),
                from_file.error().full_message());
    }
  }
  auto whole = read_gguf_bytes(bytes);
  ASSERT_TRUE(whole) << error_of(whole);
  EXPECT_EQ(*whole, typical_metadata());
}

TEST(GgufFile, StringsAcrossTheReadBufferMatchTheInMemoryRead) {
  std::vector<std::string> tokens;
  // 4000 tokens of lengths 0 to 36 and a 9000-byte string make a file whose strings span the file
  // reader's buffer boundaries.
  for (int i = 0; i < 4000; ++i) tokens.push_back(std::string(static_cast<size_t>(i % 37), 'a'));
  auto b = typical_model()
               .kv_string_array("tokenizer.ggml.merges", tokens)
               .kv_string("general.architecture", std::string(9000, 'q'))
               .kv_u64("general.parameter_count", 123);
  test::TempDir dir;
  auto path = dir.write("big.gguf", b.bytes());
  auto from_file = read_gguf(path);
  ASSERT_TRUE(from_file) << error_of(from_file);
  EXPECT_EQ(*from_file, *read_gguf_bytes(b.bytes()));
  EXPECT_EQ(from_file->architecture->size(), 9000u);
  EXPECT_EQ(from_file->parameter_count, 123u);
}

// The message carries the OS error text and number after the path.
TEST(GgufFile, OpenFailuresNameThePath) {
  test::TempDir dir;
  std::string missing = dir.file("missing.gguf");
  EXPECT_EQ(error_of(read_gguf(missing)),
            "open GGUF file: " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(error_of(read_gguf(dir.path())),
            "open GGUF file: " + dir.path() + ": Is a directory (os error 21)");
}

// A FIFO and two character devices are all refused at open.
TEST(GgufFile, OnlyRegularFilesAreRead) {
  test::TempDir dir;
  // A FIFO without a writer: opening it must not wait for one.
  std::string fifo = dir.file("pipe.gguf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The device files would never end; each path must get the same refusal.
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom")}) {
    EXPECT_EQ(error_of(read_gguf(path)), "open GGUF file: " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace bc
