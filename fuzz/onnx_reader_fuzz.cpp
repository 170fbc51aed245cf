// Any bytes given to the ONNX reader give a result or an error; the decoder
// never reads outside the input and never recurses past its limit, and the
// file reader, which reads through a buffer of its own, says exactly what the
// reader over memory says.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "model/model_ir.hpp"
#include "model/onnx_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bc::fuzz::InputFile file;
  auto s = bc::read_onnx_bytes({data, size});
  if (s) (void)bc::model_ir_from_onnx(*s);
  const std::string& path = file.hold({data, size});
  auto from_file = bc::read_onnx(path);
  FUZZ_CHECK(from_file.has_value() == s.has_value());
  if (s) {
    FUZZ_CHECK(*from_file == *s);
  } else {
    FUZZ_CHECK(from_file.error().full_message() ==
               "read ONNX file: " + path + ": " + s.error().full_message());
  }
  return 0;
}
