// A made-file record's bytes are a record or an error. What is read is
// written back by the record's own writer and read again as the same record,
// so a record we accept is one we could have written.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tuner/made_file_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = bc::read_made_file_record(bc::fuzz::as_text(data, size));
  if (record) {
    auto again = bc::read_made_file_record(bc::made_file_record_json(*record));
    FUZZ_CHECK(again && *again == *record);
  }
  return 0;
}
