#pragma once
// A table-driven Protocol Buffers decoder that validates a whole message
// against a schema without building it: nothing is copied, so bulk payloads
// such as tensor bytes are stepped over, never read.
//
// The bytes come from memory or from a file read front to back through a
// bounded buffer, so a payload that is stepped over is never read at all.
//
// It is stricter than the stock library: a known field with the wrong wire
// type and a `string` field that is not UTF-8 are errors. Unknown fields
// (including groups) are skipped. Repeated scalars are accepted packed and
// unpacked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "model/model_file.hpp"

namespace bc::proto {

enum class FieldType : uint8_t {
  Int32,
  Int64,
  Uint64,
  Enum,
  Float,
  Double,
  String,  // must be UTF-8
  Bytes,
  Message,
};

struct MessageType;

struct Field {
  uint32_t number;
  const char* name;
  FieldType type;
  bool repeated;
  const MessageType* message = nullptr;  // for FieldType::Message
};

struct MessageType {
  const char* name;
  std::span<const Field> fields;
};

// The stock library's default limit: messages nested below the outermost one.
inline constexpr int kRecursionLimit = 100;

// Receives what a caller wants out of a decode. Contexts are small integers
// the visitor hands out itself; 0 means "nothing of interest below here", and
// the decoder makes no calls at all for fields in context 0.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // A nested message is about to be decoded; returns the context for its
  // fields.
  virtual int enter_message(int context, const Field& field) = 0;
  // The message is whole; an error refuses it (and so the decode), for
  // values the schema allows but no model can hold.
  [[nodiscard]] virtual Status leave_message(int context) = 0;
  // One integer element of a varint-encoded field, packed or not.
  virtual void integer(int context, const Field& field, uint64_t value) = 0;
};

// Bytes by offset, for a reader that only moves forward.
class ByteSource {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit ByteSource(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
  explicit ByteSource(const ModelFile& file)
      : file_(&file), size_(file.size()), buffer_(std::make_unique<uint8_t[]>(kBufferSize)) {}

  uint64_t size() const { return size_; }
  // The bytes from `pos` on that are at hand: at least min(want, size() -
  // pos) of them (want <= kBufferSize), fewer only after a failed read,
  // which io_error() then holds. `pos` never moves backwards between calls.
  std::span<const uint8_t> at(uint64_t pos, size_t want);
  const std::optional<Error>& io_error() const { return io_error_; }

 private:
  std::span<const uint8_t> bytes_;
  const ModelFile* file_ = nullptr;
  uint64_t size_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t buffer_pos_ = 0;
  size_t buffer_len_ = 0;
  std::optional<Error> io_error_;
};

// Decodes the source's bytes as one message of `type`; `context` is the
// outermost message's context. The error says what was wrong and at which
// byte offset. After a failed read of the file the error is a truncation;
// the source's io_error() tells the cause.
[[nodiscard]] Status decode(ByteSource& source, const MessageType& type, Visitor& visitor,
                            int context);

}  // namespace bc::proto
