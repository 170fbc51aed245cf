#pragma once
// Forward-only readers over a model file's bytes: one over memory, one over a
// regular file read with pread through a bounded buffer. Both know how much
// is left, so a corrupt length can be refused as a short read before
// anything is allocated or looped over.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "core/error.hpp"
#include "model/model_file.hpp"

namespace bc {

// The cause of every read that runs out of bytes.
Error short_read_error();

class SpanReader {
 public:
  explicit SpanReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // A short read consumes what was left and fails.
  [[nodiscard]] Status read(void* dst, size_t n);
  // Moving past the end consumes what was left and fails as a short read.
  [[nodiscard]] Status skip(uint64_t n);
  uint64_t remaining() const { return bytes_.size() - pos_; }
  uint64_t position() const { return pos_; }

  // The bytes available without further I/O, and how to step over them; they
  // let tight loops walk many small items without a call per item.
  std::span<const uint8_t> window() const { return bytes_.subspan(pos_); }
  void consume(size_t n) { pos_ += n; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

class FileReader {
 public:
  // Large enough that walking a tokenizer vocabulary costs few system calls,
  // small enough to be nothing beside the process.
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit FileReader(const ModelFile& file)
      : file_(&file), buffer_(std::make_unique<uint8_t[]>(kBufferSize)) {}

  [[nodiscard]] Status read(void* dst, size_t n);
  [[nodiscard]] Status skip(uint64_t n);
  uint64_t remaining() const { return file_->size() - position(); }
  uint64_t position() const { return file_pos_ - (len_ - pos_); }

  std::span<const uint8_t> window() const { return {buffer_.get() + pos_, len_ - pos_}; }
  void consume(size_t n) { pos_ += n; }

 private:
  [[nodiscard]] Status refill();

  const ModelFile* file_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t file_pos_ = 0;  // offset of the byte after the buffered ones
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Little-endian fixed-width reads; the error is the reader's.
template <class Reader, class T>
[[nodiscard]] Expected<T> read_le(Reader& r) {
  uint8_t raw[sizeof(T)];
  if (auto s = r.read(raw, sizeof raw); !s) return std::unexpected(s.error());
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<T>(static_cast<T>(raw[i]) << (8 * i));
  }
  return v;
}

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // One unaligned load: this sits on the path of every skipped string.
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

}  // namespace bc
