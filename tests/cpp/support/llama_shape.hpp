#pragma once
// A llama-shaped model described the way the GGUF reader returns it, for
// the tests of what is planned from a header.

#include <string>
#include <vector>

#include "model/gguf_reader.hpp"

namespace bc::test {

inline GgufTensorInfo tensor(std::string name, std::vector<uint64_t> dims, uint32_t type) {
  GgufTensorInfo t;
  t.name = std::move(name);
  t.n_dims = static_cast<uint32_t>(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) t.dims[i] = dims[i];
  t.type = type;
  return t;
}

// Width 256, FFN 512, 4 heads of 64, 2 KV heads, a vocabulary of 512;
// the matrices in `matrix_type` (1: F16), the norms in F32.
inline GgufMetadata llama_shape(uint64_t layers = 2, uint32_t matrix_type = 1) {
  GgufMetadata m;
  m.architecture = "llama";
  m.block_count = layers;
  m.embedding_length = 256;
  m.feed_forward_length = 512;
  m.head_count = 4;
  m.head_count_kv = 2;
  m.context_length = 2048;
  m.file_type = matrix_type == 1 ? 1 : 7;
  std::vector<GgufTensorInfo> t = {tensor("token_embd.weight", {256, 512}, matrix_type)};
  for (uint64_t i = 0; i < layers; ++i) {
    std::string p = "blk." + std::to_string(i) + ".";
    t.push_back(tensor(p + "attn_norm.weight", {256}, 0));
    t.push_back(tensor(p + "attn_q.weight", {256, 256}, matrix_type));
    t.push_back(tensor(p + "attn_k.weight", {256, 128}, matrix_type));
    t.push_back(tensor(p + "attn_v.weight", {256, 128}, matrix_type));
    t.push_back(tensor(p + "attn_output.weight", {256, 256}, matrix_type));
    t.push_back(tensor(p + "ffn_norm.weight", {256}, 0));
    t.push_back(tensor(p + "ffn_gate.weight", {256, 512}, matrix_type));
    t.push_back(tensor(p + "ffn_up.weight", {256, 512}, matrix_type));
    t.push_back(tensor(p + "ffn_down.weight", {512, 256}, matrix_type));
  }
  t.push_back(tensor("output_norm.weight", {256}, 0));
  t.push_back(tensor("output.weight", {256, 512}, matrix_type));
  m.tensors = t;
  m.tensor_infos_end = 4000;
  m.data_offset = 4000 / 32 * 32 + 32;
  return m;
}

}  // namespace bc::test
