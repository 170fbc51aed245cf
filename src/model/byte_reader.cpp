/*
 * Two readers share one read and skip contract: SpanReader works over bytes in memory, and
 * FileReader works over a file through a buffer refilled by positioned reads. A request beyond
 * what remains copies nothing and parks the reader at the end, so later calls fail too.
 */
#include "model/byte_reader.hpp"

#include <algorithm>
#include <cstring>

namespace bc {

Error short_read_error() { return Error("failed to fill whole buffer"); }

Status SpanReader::read(void* dst, size_t n) {
  if (n > remaining()) {
    pos_ = bytes_.size();
    return std::unexpected(short_read_error());
  }
  // memcpy is skipped for zero bytes, where dst may be null.
  if (n != 0) std::memcpy(dst, bytes_.data() + pos_, n);
  pos_ += n;
  return {};
}

Status SpanReader::skip(uint64_t n) {
  if (n > remaining()) {
    pos_ = bytes_.size();
    return std::unexpected(short_read_error());
  }
  pos_ += static_cast<size_t>(n);
  return {};
}

Status FileReader::refill() {
  pos_ = 0;
  len_ = 0;
  uint64_t left = file_->size() - file_pos_;
  if (left == 0) return {};
  // Reads at most kBufferSize bytes at file_pos_; at the end of the file the buffer stays empty.
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, kBufferSize));
  if (auto s = file_->read_at(file_pos_, buffer_.get(), want); !s) return s;
  len_ = want;
  file_pos_ += want;
  return {};
}

Status FileReader::read(void* dst, size_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  if (n > remaining()) {
    // Park at the end so that later reads fail as well.
    file_pos_ = file_->size();
    pos_ = len_ = 0;
    return std::unexpected(short_read_error());
  }
  while (n > 0) {
    if (pos_ == len_) {
      if (auto s = refill(); !s) return s;
      // A refill that yields nothing returns an error instead of looping forever.
      if (len_ == 0) return std::unexpected(short_read_error());
    }
    size_t take = std::min(n, len_ - pos_);
    std::memcpy(out, buffer_.get() + pos_, take);
    out += take;
    pos_ += take;
    n -= take;
  }
  return {};
}

Status FileReader::skip(uint64_t n) {
  if (n <= len_ - pos_) {
    pos_ += static_cast<size_t>(n);
    return {};
  }
  if (n > remaining()) {
    file_pos_ = file_->size();
    pos_ = len_ = 0;
    return std::unexpected(short_read_error());
  }
  // pread takes the offset with it: skipping is only arithmetic.
  file_pos_ = position() + n;
  pos_ = len_ = 0;
  return {};
}

}  // namespace bc
