/*
 * Walks protobuf wire format against static MessageType tables. It checks each field's wire type,
 * length and UTF-8 text, and reports every integer, and every submessage entered and left, to a
 * Visitor. ByteSource serves bytes from an in-memory span, or from a ModelFile through one reused
 * buffer window. The Decoder asks it for short views at absolute offsets. Every parse step is
 * bounded by an end offset, so a nested message cannot read past its parent's length. Context 0
 * marks a subtree the visitor is never told about.
 */
#include "model/protobuf_decoder.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"

namespace bc::proto {

// Returns a view at pos holding at least min(want, bytes left) bytes, or an empty one past the end
// or after an I/O error; from memory it is the whole rest of the span.
std::span<const uint8_t> ByteSource::at(uint64_t pos, size_t want) {
  if (pos >= size_) return {};
  uint64_t left = size_ - pos;
  if (file_ == nullptr) return bytes_.subspan(static_cast<size_t>(pos));
  // Once a read has failed the source stays empty, so the decoder sees a truncation and the caller
  // takes the real cause from io_error.
  if (io_error_) return {};
  uint64_t need = std::min<uint64_t>(want, left);
  // The file is read again only when the wanted range is not already inside the current window;
  // the window is then reloaded from pos with up to kBufferSize bytes.
  if (pos < buffer_pos_ || pos + need > buffer_pos_ + buffer_len_) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(left, kBufferSize));
    buffer_pos_ = pos;
    // Zeroing the length first means a failed read leaves no stale window that claims to cover
    // pos.
    buffer_len_ = 0;
    if (auto s = file_->read_at(pos, buffer_.get(), len); !s) {
      io_error_ = s.error();
      return {};
    }
    buffer_len_ = len;
  }
  size_t skip = static_cast<size_t>(pos - buffer_pos_);
  return {buffer_.get() + skip, buffer_len_ - skip};
}

namespace {

enum Wire : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Strings are validated in pieces of this size.
constexpr size_t kUtf8Chunk = 16 * 1024;

enum class VarintResult { Ok, Truncated, Malformed };

// A number missing from the table makes the field unknown, and it is skipped by its wire type
// alone.
const Field* find_field(const MessageType& type, uint32_t number) {
  for (const Field& f : type.fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

class Decoder {
 public:
  Decoder(ByteSource& source, Visitor& visitor) : src_(source), visitor_(visitor) {}

  // Each pass advances p past exactly one field, and `at` keeps that field's start for error
  // messages; an end-group tag here has no matching start.
  Status message(uint64_t p, uint64_t end, const MessageType& type, int depth, int context) {
    while (p < end) {
      uint64_t at = p;
      uint32_t number = 0;
      uint32_t wire = 0;
      if (auto s = tag(p, end, number, wire); !s) return s;
      if (wire == kEndGroup) return error("unexpected end-group tag", at);
      const Field* field = find_field(type, number);
      Status s = field == nullptr ? skip_unknown(p, end, number, wire, depth, at)
                                  : known(p, end, type, *field, wire, depth, context, at);
      if (!s) return s;
    }
    return {};
  }

 private:
  std::unexpected<Error> error(const std::string& what, uint64_t at) const {
    return fail(what + " at byte " + std::to_string(at));
  }
  std::unexpected<Error> truncated(uint64_t at) const { return error("truncated message", at); }
  static std::string field_name(const MessageType& type, const Field& field) {
    return std::string(type.name) + "." + field.name;
  }

  VarintResult read_varint(uint64_t& p, uint64_t end, uint64_t& out) {
    // A 64-bit varint takes at most 10 bytes; n limits the scan to both the bytes available and
    // the enclosing end.
    std::span<const uint8_t> w = src_.at(p, 10);
    size_t n = static_cast<size_t>(std::min<uint64_t>(w.size(), end - p));
    uint64_t v = 0;
    for (size_t i = 0; i < 10; ++i) {
      // Running out of bytes before a byte without the continuation bit is a truncation, not a
      // malformed value.
      if (i == n) return VarintResult::Truncated;
      uint8_t b = w[i];
      // Seven bits per byte, lowest group first: the bytes 96 01 give 0x16 | (1 << 7) = 150.
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        // The tenth byte holds only bit 63; anything more cannot be a 64-bit value.
        if (i == 9 && b > 1) return VarintResult::Malformed;
        out = v;
        p += i + 1;
        return VarintResult::Ok;
      }
    }
    // Ten bytes that all have the continuation bit set cannot end a 64-bit varint.
    return VarintResult::Malformed;
  }

  Status varint(uint64_t& p, uint64_t end, uint64_t& out) {
    uint64_t at = p;
    switch (read_varint(p, end, out)) {
      case VarintResult::Ok:
        return {};
      case VarintResult::Truncated:
        return truncated(at);
      case VarintResult::Malformed:
        return error("malformed varint", at);
    }
    return {};
  }

  Status tag(uint64_t& p, uint64_t end, uint32_t& number, uint32_t& wire) {
    uint64_t at = p;
    uint64_t raw = 0;
    if (auto s = varint(p, end, raw); !s) return s;
    // A tag wider than 32 bits, or one for field number 0, is invalid; raw 0x08 gives field 1 with
    // wire type 0.
    if (raw > 0xFFFFFFFFu || (raw >> 3) == 0)
      return error("invalid tag " + std::to_string(raw), at);
    number = static_cast<uint32_t>(raw >> 3);
    wire = static_cast<uint32_t>(raw & 7);
    // Wire types 6 and 7 are refused here; group types 3 and 4 pass and are handled by the
    // callers.
    if (wire > kFixed32) return error("invalid wire type " + std::to_string(wire), at);
    return {};
  }

  // Reads a length prefix and sets [p, body_end) to the payload.
  Status length(uint64_t& p, uint64_t end, uint64_t& body_end) {
    uint64_t len = 0;
    if (auto s = varint(p, end, len); !s) return s;
    // Comparing len with end - p, rather than p + len with end, cannot overflow on a huge length
    // prefix.
    if (len > end - p) return truncated(p);
    body_end = p + len;
    return {};
  }

  Status fixed(uint64_t& p, uint64_t end, size_t size) const {
    // p never passes end, so end - p is the number of bytes left.
    if (end - p < size) return truncated(p);
    p += size;
    return {};
  }

  // Validates [p, end) in pieces cut where a character starts, so no
  // sequence is split between two pieces.
  bool valid_utf8(uint64_t p, uint64_t end) {
    while (p < end) {
      std::span<const uint8_t> w = src_.at(p, kUtf8Chunk);
      size_t n = static_cast<size_t>(std::min<uint64_t>({w.size(), end - p, kUtf8Chunk}));
      if (n == 0) return true;  // the failed read is reported instead
      size_t cut = n;
      // Only a piece that stops before end can split a character. The scan looks back up to four
      // bytes for the last byte that is not a 10xxxxxx continuation and cuts before it: a piece
      // ending in E2 82 cuts two bytes early, and those bytes start the next piece.
      if (p + n < end) {
        for (size_t back = 1; back <= 4 && back <= n; ++back) {
          if ((w[n - back] & 0xC0) != 0x80) {
            cut = n - back;
            break;
          }
        }
        // A cut of 0 would leave p where it is and the loop would never end; checking the whole
        // piece keeps it moving forward.
        if (cut == 0) cut = n;
      }
      if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(w.data()), cut))) {
        return false;
      }
      p += cut;
    }
    return true;
  }

  // Length-delimited payloads are jumped over by moving p, so their bytes are never fetched from
  // the source.
  Status skip_unknown(uint64_t& p, uint64_t end, uint32_t number, uint32_t wire, int depth,
                      uint64_t at) {
    uint64_t ignored = 0;
    uint64_t body_end = 0;
    switch (wire) {
      case kVarint:
        return varint(p, end, ignored);
      case kFixed64:
        return fixed(p, end, 8);
      case kFixed32:
        return fixed(p, end, 4);
      case kLengthDelimited:
        if (auto s = length(p, end, body_end); !s) return s;
        p = body_end;
        return {};
      case kStartGroup:
        return skip_group(p, end, number, depth + 1, at);
      // Only end-group (4) can get here, since tag() refuses wire types above 5.
      default:
        return error("unexpected end-group tag", at);
    }
  }

  // Groups count toward the recursion limit like messages do.
  Status skip_group(uint64_t& p, uint64_t end, uint32_t number, int depth, uint64_t at) {
    if (depth > kRecursionLimit) return too_deep(at);
    // A group ends at an end-group tag with its own field number; reaching end first means the
    // closing tag never came.
    while (p < end) {
      uint64_t field_at = p;
      uint32_t inner = 0;
      uint32_t wire = 0;
      if (auto s = tag(p, end, inner, wire); !s) return s;
      if (wire == kEndGroup) {
        if (inner != number) return error("mismatched end-group tag", field_at);
        return {};
      }
      // A group nested inside goes back through skip_unknown, which raises the depth by one more.
      if (auto s = skip_unknown(p, end, inner, wire, depth, field_at); !s) return s;
    }
    return truncated(p);
  }

  std::unexpected<Error> too_deep(uint64_t at) const {
    return error(
        "messages nested deeper than the recursion limit of " + std::to_string(kRecursionLimit),
        at);
  }

  std::unexpected<Error> wrong_wire(const MessageType& type, const Field& field, uint32_t wire,
                                    uint64_t at) const {
    return error("wrong wire type " + std::to_string(wire) + " for field " +
                     field_name(type, field) + " (" + std::to_string(field.number) + ")",
                 at);
  }

  Status known(uint64_t& p, uint64_t end, const MessageType& type, const Field& field,
               uint32_t wire, int depth, int context, uint64_t at) {
    uint64_t body_end = 0;
    switch (field.type) {
      case FieldType::Int32:
      case FieldType::Int64:
      case FieldType::Uint64:
      case FieldType::Enum: {
        if (wire == kVarint) {
          uint64_t v = 0;
          if (auto s = varint(p, end, v); !s) return s;
          if (context != 0) visitor_.integer(context, field, v);
          return {};
        }
        // A packed run, a length-delimited series of varints, is accepted only for repeated
        // fields, and each value is reported on its own: 0A 02 02 03 gives integer calls with 2
        // and 3.
        if (wire != kLengthDelimited || !field.repeated) return wrong_wire(type, field, wire, at);
        if (auto s = length(p, end, body_end); !s) return s;
        while (p < body_end) {
          uint64_t v = 0;
          // A varint that runs past the end of the packed run is reported as a malformed field,
          // not as a truncation.
          if (read_varint(p, body_end, v) != VarintResult::Ok) {
            return error("malformed packed field " + field_name(type, field), at);
          }
          if (context != 0) visitor_.integer(context, field, v);
        }
        return {};
      }
      case FieldType::Float:
      case FieldType::Double: {
        uint32_t want = field.type == FieldType::Float ? kFixed32 : kFixed64;
        size_t size = field.type == FieldType::Float ? 4 : 8;
        // The visitor never sees float values, so they are only stepped over. A packed run must
        // hold whole elements: 12 bytes of floats is 3 values, but 10 bytes fails.
        if (wire == want) return fixed(p, end, size);
        if (wire != kLengthDelimited || !field.repeated) return wrong_wire(type, field, wire, at);
        if (auto s = length(p, end, body_end); !s) return s;
        if ((body_end - p) % size != 0) {
          return error("malformed packed field " + field_name(type, field), at);
        }
        p = body_end;
        return {};
      }
      case FieldType::String:
      case FieldType::Bytes: {
        if (wire != kLengthDelimited) return wrong_wire(type, field, wire, at);
        if (auto s = length(p, end, body_end); !s) return s;
        // Only string fields are checked as UTF-8; bytes fields, such as tensor payloads, are
        // passed over unread.
        if (field.type == FieldType::String && !valid_utf8(p, body_end)) {
          return error("invalid UTF-8 in string field " + field_name(type, field), at);
        }
        p = body_end;
        return {};
      }
      case FieldType::Message: {
        if (wire != kLengthDelimited) return wrong_wire(type, field, wire, at);
        if (auto s = length(p, end, body_end); !s) return s;
        // Depth counts nested messages from 0 for the outermost; a field that would go past the
        // limit fails before the visitor hears of it.
        if (depth + 1 > kRecursionLimit) return too_deep(at);
        // A watched context asks the visitor for the child's context; an unwatched one passes 0
        // down, so nothing beneath it is reported.
        int inner = context != 0 ? visitor_.enter_message(context, field) : 0;
        if (auto s = message(p, body_end, *field.message, depth + 1, inner); !s) return s;
        if (context != 0) {
          // A refusal from the visitor is wrapped again with the byte position of the submessage's
          // field.
          if (auto s = visitor_.leave_message(inner); !s) return error(s.error().message(), at);
        }
        // message() works on its own copy of the position, so the caller moves past the payload
        // here.
        p = body_end;
        return {};
      }
    }
    return {};
  }

  ByteSource& src_;
  Visitor& visitor_;
};

}  // namespace

// Decoding starts at offset 0, spans the whole source at depth 0, and uses the caller's context
// for the outermost message.
Status decode(ByteSource& source, const MessageType& type, Visitor& visitor, int context) {
  Decoder d(source, visitor);
  return d.message(0, source.size(), type, 0, context);
}

}  // namespace bc::proto
