// Any bytes given to the GGUF reader give a result or an error, within the
// input's own size in memory and time; the file reader, which reads through
// a buffer of its own, says exactly what the reader over memory says. What
// it keeps is a value a model can have (widths, lengths and counts within
// the 32 bits llama.cpp holds them in, an alignment that is a power of two);
// anything else is absent and its refusal names the key.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "model/gguf_reader.hpp"
#include "model/model_ir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bc::fuzz::InputFile file;
  auto m = bc::read_gguf_bytes({data, size});
  if (m) {
    for (const std::optional<uint64_t>* kept :
         {&m->context_length, &m->embedding_length, &m->head_count, &m->head_count_kv,
          &m->feed_forward_length, &m->key_length, &m->value_length}) {
      FUZZ_CHECK(!*kept || **kept <= UINT32_MAX);
    }
    FUZZ_CHECK(!m->embedding_length || *m->embedding_length > 0);
    FUZZ_CHECK(!m->block_count || *m->block_count <= bc::kGgufMaxLayers);
    FUZZ_CHECK(!m->alignment || (*m->alignment <= bc::kGgufMaxAlignment &&
                                 (*m->alignment & (*m->alignment - 1)) == 0 && *m->alignment > 0));
    for (const bc::GgufRefusal& r : m->refused) {
      FUZZ_CHECK(r.message.ends_with("; the value is ignored"));
    }
    const bc::ModelIr ir = bc::model_ir_from_gguf(*m);
    FUZZ_CHECK(ir.warnings.size() == m->refused.size());
    (void)bc::tensor_parameter_count(*m);
    (void)bc::file_quantization(*m);
  }
  const std::string& path = file.hold({data, size});
  auto from_file = bc::read_gguf(path);
  FUZZ_CHECK(from_file.has_value() == m.has_value());
  if (m) {
    FUZZ_CHECK(*from_file == *m);
  } else {
    FUZZ_CHECK(from_file.error().full_message() ==
               "read GGUF file: " + path + ": " + m.error().full_message());
  }
  return 0;
}
