/*
 * Holds fixed tables of ggml tensor types and llama.cpp file types and answers lookups over them
 * by linear scan. Tensor byte sizes and bits per weight come from a type's block size and bytes
 * per block. File types link to tensor types through each Ftype's main_type, and kGuess maps a
 * dominant tensor type back to a file type.
 */
#include "model/ggml_types.hpp"

#include <array>

namespace bc {
namespace {

constexpr GgmlType kTypes[] = {
    {0, "F32", 1, 4},         {1, "F16", 1, 2},         {2, "Q4_0", 32, 18},
    {3, "Q4_1", 32, 20},      {6, "Q5_0", 32, 22},      {7, "Q5_1", 32, 24},
    {8, "Q8_0", 32, 34},      {9, "Q8_1", 32, 36},      {10, "Q2_K", 256, 84},
    {11, "Q3_K", 256, 110},   {12, "Q4_K", 256, 144},   {13, "Q5_K", 256, 176},
    {14, "Q6_K", 256, 210},   {15, "Q8_K", 256, 292},   {16, "IQ2_XXS", 256, 66},
    {17, "IQ2_XS", 256, 74},  {18, "IQ3_XXS", 256, 98}, {19, "IQ1_S", 256, 50},
    {20, "IQ4_NL", 32, 18},   {21, "IQ3_S", 256, 110},  {22, "IQ2_S", 256, 82},
    {23, "IQ4_XS", 256, 136}, {24, "I8", 1, 1},         {25, "I16", 1, 2},
    {26, "I32", 1, 4},        {27, "I64", 1, 8},        {28, "F64", 1, 8},
    {29, "IQ1_M", 256, 56},   {30, "BF16", 1, 2},       {34, "TQ1_0", 256, 54},
    {35, "TQ2_0", 256, 66},   {39, "MXFP4", 32, 17},    {40, "NVFP4", 64, 36},
    {41, "Q1_0", 128, 18},    {42, "Q2_0", 64, 18},     {43, "F8_E4M3", 1, 1},
};

// A llama.cpp file type; its main_type must be a code present in kTypes, because
// llama_ftype_bits_per_weight dereferences that lookup's result, and every current entry meets
// this.
struct Ftype {
  uint32_t code;
  std::string_view name;
  uint32_t main_type;  // the ggml type most of its tensors are stored in
};

// llama.cpp's LLAMA_FTYPE numbering; 4-6 and 33-35 were removed upstream.
constexpr Ftype kFtypes[] = {
    {0, "F32", 0},         {1, "F16", 1},      {2, "Q4_0", 2},     {3, "Q4_1", 3},
    {7, "Q8_0", 8},        {8, "Q5_0", 6},     {9, "Q5_1", 7},     {10, "Q2_K", 10},
    {11, "Q3_K_S", 11},    {12, "Q3_K_M", 11}, {13, "Q3_K_L", 11}, {14, "Q4_K_S", 12},
    {15, "Q4_K_M", 12},    {16, "Q5_K_S", 13}, {17, "Q5_K_M", 13}, {18, "Q6_K", 14},
    {19, "IQ2_XXS", 16},   {20, "IQ2_XS", 17}, {21, "Q2_K_S", 10}, {22, "IQ3_XS", 21},
    {23, "IQ3_XXS", 18},   {24, "IQ1_S", 19},  {25, "IQ4_NL", 20}, {26, "IQ3_S", 21},
    {27, "IQ3_M", 21},     {28, "IQ2_S", 22},  {29, "IQ2_M", 22},  {30, "IQ4_XS", 23},
    {31, "IQ1_M", 29},     {32, "BF16", 30},   {36, "TQ1_0", 34},  {37, "TQ2_0", 35},
    {38, "MXFP4_MOE", 39}, {39, "NVFP4", 40},  {40, "Q1_0", 41},   {41, "Q2_0", 42},
    {42, "F8_E4M3", 43},
};

// The guess llama.cpp's model loader makes from the most common tensor type.
constexpr std::pair<uint32_t, uint32_t> kGuess[] = {
    {0, 0},   {1, 1},   {30, 32}, {2, 2},   {3, 3},   {6, 8},   {7, 9},   {8, 7},
    {10, 10}, {11, 12}, {12, 15}, {13, 17}, {14, 18}, {34, 36}, {35, 37}, {16, 19},
    {17, 20}, {22, 28}, {18, 23}, {19, 24}, {29, 31}, {20, 25}, {23, 30}, {21, 26},
    {40, 39}, {41, 40}, {42, 41}, {43, 42}, {39, 38},
};

}  // namespace

std::span<const GgmlType> ggml_types() { return kTypes; }

// Codes are unique in kTypes, so the first match is the only one; an unlisted code, including the
// gaps in the numbering, gives null.
const GgmlType* ggml_type(uint32_t code) {
  for (const GgmlType& t : kTypes) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

const GgmlType* ggml_type_by_name(std::string_view name) {
  for (const GgmlType& t : kTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::optional<uint64_t> ggml_tensor_bytes(uint32_t code, uint64_t row, uint64_t elements) {
  const GgmlType* t = ggml_type(code);
  // `row` serves only this divisibility check, and the size comes from `elements` alone. For Q4_K
  // (256 weights, 144 bytes per block), a 4096 by 4096 tensor is 65536 blocks, or 9437184 bytes,
  // while a row of 100 weights gives nothing.
  if (t == nullptr || row % t->block_size != 0 || elements % t->block_size != 0) {
    return std::nullopt;
  }
  uint64_t out = 0;
  // An overflowing product returns nothing rather than a wrapped size.
  if (__builtin_mul_overflow(elements / t->block_size, uint64_t{t->bytes_per_block}, &out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string_view> llama_ftype_name(uint64_t ftype) {
  for (const Ftype& f : kFtypes) {
    if (f.code == ftype) return f.name;
  }
  return std::nullopt;
}

std::optional<uint32_t> llama_ftype_from_name(std::string_view name) {
  for (const Ftype& f : kFtypes) {
    if (f.name == name) return f.code;
  }
  return std::nullopt;
}

std::optional<uint32_t> llama_ftype_for_tensor_type(uint32_t ggml_code) {
  // Each tensor type appears once in kGuess; types without an entry, such as the integer types,
  // give nothing.
  for (auto [type, ftype] : kGuess) {
    if (type == ggml_code) return ftype;
  }
  return std::nullopt;
}

std::optional<double> llama_ftype_bits_per_weight(uint32_t ftype) {
  for (const Ftype& f : kFtypes) {
    if (f.code != ftype) continue;
    const GgmlType* t = ggml_type(f.main_type);
    // Q4_K_M's main type Q4_K gives 8 × 144 / 256 = 4.5 bits, and F32 gives 8 × 4 / 1 = 32.
    return 8.0 * t->bytes_per_block / t->block_size;
  }
  return std::nullopt;
}

}  // namespace bc
