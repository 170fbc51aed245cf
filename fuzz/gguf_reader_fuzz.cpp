// Any bytes given to the GGUF reader give a result or an error, within the
// input's own size in memory and time; the file reader, which reads through
// a buffer of its own, says exactly what the reader over memory says.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "model/gguf_reader.hpp"
#include "model/model_ir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bc::fuzz::InputFile file;
  auto m = bc::read_gguf_bytes({data, size});
  if (m) {
    (void)bc::model_ir_from_gguf(*m);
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
