/*
 * Parses a GGUF header (magic, version, counts, key-value pairs and tensor descriptions) in one
 * forward pass into a GgufMetadata. Parser is a template over the reader, so bytes in memory and a
 * file read through a buffer share one parse. Keys used for planning are read into bounded
 * optional fields, where a value no model can hold becomes a refusal rather than an error, and
 * every other key is skipped without allocating for it. A failure among the tensor descriptions is
 * kept as text beside the key-value results, unless cancellation was requested. The free functions
 * at the end answer questions over the finished metadata.
 */
#include "model/gguf_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/cancellation.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "model/byte_reader.hpp"
#include "model/ggml_types.hpp"
#include "model/model_file.hpp"

namespace bc {

// Every enumerator has a name; a value cast from an unchecked code falls out of the switch to
// "Unknown".
std::string_view name(GgufValueType t) {
  switch (t) {
    case GgufValueType::Uint8:
      return "Uint8";
    case GgufValueType::Int8:
      return "Int8";
    case GgufValueType::Uint16:
      return "Uint16";
    case GgufValueType::Int16:
      return "Int16";
    case GgufValueType::Uint32:
      return "Uint32";
    case GgufValueType::Int32:
      return "Int32";
    case GgufValueType::Float32:
      return "Float32";
    case GgufValueType::Bool:
      return "Bool";
    case GgufValueType::String:
      return "String";
    case GgufValueType::Array:
      return "Array";
    case GgufValueType::Uint64:
      return "Uint64";
    case GgufValueType::Int64:
      return "Int64";
    case GgufValueType::Float64:
      return "Float64";
  }
  return "Unknown";
}

namespace {

using T = GgufValueType;

// Used when the file gives no usable general.alignment.
constexpr uint64_t kDefaultAlignment = 32;
// Loops over what a file claims ask whether the call was cancelled once per
// this many items: often enough for Ctrl-C to be prompt, rarely enough to
// cost nothing.
constexpr uint64_t kCancellationStride = 4096;

// True only on items 4095, 8191 and so on, so a loop of fewer than 4096 items never checks.
bool cancelled_at(uint64_t i) {
  return i % kCancellationStride == kCancellationStride - 1 && cancellation_requested();
}

std::unexpected<Error> short_read() { return std::unexpected(short_read_error()); }

// The encoded size of a fixed-width type, 0 for strings and arrays.
uint64_t fixed_size(uint32_t code) {
  switch (static_cast<T>(code)) {
    case T::Uint8:
    case T::Int8:
    case T::Bool:
      return 1;
    case T::Uint16:
    case T::Int16:
      return 2;
    case T::Uint32:
    case T::Int32:
    case T::Float32:
      return 4;
    case T::Uint64:
    case T::Int64:
    case T::Float64:
      return 8;
    case T::String:
    case T::Array:
      return 0;
  }
  // Codes outside the enumeration also give 0; read_pair and array_head reject codes at or above
  // kGgufValueTypeCount before any skip reaches this.
  return 0;
}

// Bool and the float types are not integers, so read_lenient skips them without a refusal.
bool is_integer(uint32_t code) {
  switch (static_cast<T>(code)) {
    case T::Uint8:
    case T::Int8:
    case T::Uint16:
    case T::Int16:
    case T::Uint32:
    case T::Int32:
    case T::Uint64:
    case T::Int64:
      return true;
    default:
      return false;
  }
}

// Whether the bits coerce_u64 returned for a value of `type` stand for a
// negative number.
bool is_negative(uint32_t type, uint64_t bits) {
  // coerce_u64 zero-extends an Int8 byte but sign-extends Int16 and Int32, so only Int8 needs its
  // own test. An Int16 of -2 arrives as 0xFFFFFFFFFFFFFFFE and reads as negative once cast to
  // int64.
  switch (static_cast<T>(type)) {
    case T::Int8:
      return bits > 127;
    case T::Int16:
    case T::Int32:
    case T::Int64:
      return static_cast<int64_t>(bits) < 0;
    default:
      return false;
  }
}

std::string value_text(uint32_t type, uint64_t bits) {
  if (!is_negative(type, bits)) return std::to_string(bits);
  // The Int8 byte 255 prints as 255 - 256 = -1.
  if (static_cast<T>(type) == T::Int8) return std::to_string(static_cast<int>(bits) - 256);
  return std::to_string(static_cast<int64_t>(bits));
}

// What a model can hold in a field. Widths, lengths and counts are 32-bit
// numbers to llama.cpp; zero is a value for the counts an attention-free or
// dense model sets to 0, never for a width or a length.
struct Bounds {
  uint64_t least = 0;
  // The default ceiling holds a field to 32 bits; a target written as {1} raises only the floor.
  uint64_t most = UINT32_MAX;
  bool power_of_two = false;
};

// Why a value of `type` does not fit `b`, or nothing when it does.
std::optional<std::string> misfit(uint32_t type, uint64_t bits, const Bounds& b) {
  // Sign is tested first, so a sign-extended -1 is reported as negative rather than above the
  // ceiling. With power_of_two, 64 & 63 is 0 and passes, while 48 & 47 is 32 and is refused; a
  // floor of 1 keeps 0 out.
  if (is_negative(type, bits)) return "is negative";
  if (bits < b.least) return "is below " + std::to_string(b.least);
  if (bits > b.most) return "is above " + std::to_string(b.most);
  if (b.power_of_two && (bits & (bits - 1)) != 0) return std::string("is not a power of two");
  return std::nullopt;
}

std::unexpected<Error> element_error(Error cause, const char* step) {
  // The step names the part that failed, and the outer context marks the failure as lying inside
  // an array.
  return fail_with(Error::wrap(std::move(cause), step), "skip array element");
}

// One pass over the file, front to back. Version 1 files store string
// lengths, array counts, the two header counts and tensor dimensions in 32
// bits; later versions in 64.
template <class R>
class Parser {
 public:
  // Holds a reference, so the reader must outlive the parser.
  explicit Parser(R& r) : r_(r) {}

  Expected<GgufMetadata> parse() {
    uint8_t magic[4];
    if (auto s = r_.read(magic, 4); !s) return fail_with(s.error(), "read GGUF magic");
    if (std::memcmp(magic, "GGUF", 4) != 0) {
      std::string list;
      // The four bytes read are listed in decimal, separated by commas.
      for (uint8_t b : magic) list += (list.empty() ? "" : ", ") + std::to_string(b);
      return fail("not a GGUF file (bad magic: [" + list + "])");
    }
    auto version = read_le<R, uint32_t>(r_);
    if (!version) return fail_with(version.error(), "read GGUF version");
    if (*version < 1 || *version > 3) {
      return fail("unsupported GGUF version " + std::to_string(*version) + "; expected 1\u20133");
    }
    // Must be set before the counts are read, since read_len picks its width from it.
    v1_ = *version == 1;
    auto tensor_count = read_len();
    if (!tensor_count) return fail_with(tensor_count.error(), "read tensor_count");
    auto kv_count = read_len();
    if (!kv_count) return fail_with(kv_count.error(), "read kv_count");

    // Every pair takes at least a key length and a type, so a corrupt count
    // ends with the file.
    for (uint64_t i = 0; i < *kv_count; ++i) {
      if (cancelled_at(i)) return fail(std::string(kInterrupted));
      if (auto s = read_pair(); !s) return std::unexpected(s.error());
    }
    // With no tensors, neither tensors nor data_offset is assigned.
    if (*tensor_count != 0) {
      if (auto t = read_tensor_infos(*tensor_count)) {
        m_.tensors = std::move(*t);
        uint64_t end = r_.position();
        m_.tensor_infos_end = end;
        // A refused alignment leaves the data's start unknown.
        if (refusal_of(m_, "alignment") == nullptr) {
          // An alignment present here passed its bounds (a power of two of at least 1), so the
          // modulo never divides by zero.
          uint64_t align = m_.alignment.value_or(kDefaultAlignment);
          // Pads the end up to the next multiple. An end of 1000 with alignment 32 gives (32 - 8)
          // % 32 = 24, so the data starts at 1024; an end of 1024 gives (32 - 0) % 32 = 0.
          m_.data_offset = saturating_add(end, (align - end % align) % align);
        }
      } else if (cancellation_requested()) {
        return fail(std::string(kInterrupted));
      } else {
        m_.tensor_error = t.error().full_message();
      }
    }
    return std::move(m_);
  }

 private:
  uint64_t len_size() const { return v1_ ? 4 : 8; }

  // Version 1 lengths are zero-extended to 64 bits, so callers handle a single width.
  Expected<uint64_t> read_len() {
    if (v1_) {
      auto v = read_le<R, uint32_t>(r_);
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    return read_le<R, uint64_t>(r_);
  }

  // The length is checked against what is left before any memory is taken.
  Expected<std::string> read_string() {
    auto len = read_len();
    if (!len) return std::unexpected(len.error());
    // On a length past the end, the skip consumes what is left, which leaves the reader at the end
    // for any later read.
    if (*len > r_.remaining()) {
      (void)r_.skip(*len);
      return short_read();
    }
    std::string raw(static_cast<size_t>(*len), '\0');
    if (auto s = r_.read(raw.data(), raw.size()); !s) return std::unexpected(s.error());
    // Keys and string values pass through decode_utf8_lossy, while tensor names are kept as raw
    // bytes.
    return decode_utf8_lossy(raw);
  }

  // Steps over the strings lying wholly inside `w`; returns the bytes passed
  // and lowers `count` by the strings passed.
  template <size_t Width>
  static size_t walk_strings(std::span<const uint8_t> w, uint64_t& count) {
    const uint8_t* p = w.data();
    const size_t n = w.size();
    size_t i = 0;
    uint64_t left = count;
    // Stops when fewer than Width bytes remain for a length or when a string runs past the window;
    // the caller then reads that string through the reader, which may fetch more bytes. With n =
    // 20, Width 8 and a first length of 4, i becomes 12; the next length needs 8 bytes and fits
    // only if it is 0.
    while (left > 0 && n - i >= Width) {
      uint64_t len = Width == 4 ? load_le32(p + i) : load_le64(p + i);
      // The loop condition keeps n - i - Width from underflowing.
      if (len > n - i - Width) break;
      i += Width + static_cast<size_t>(len);
      --left;
    }
    count = left;
    return i;
  }

  // Each string costs one length read and one seek; those lying wholly
  // inside the reader's window are walked in place, without a call per
  // element.
  Status skip_string_elements(uint64_t count) {
    const uint64_t width = len_size();
    uint64_t least = 0;
    // Every string holds at least its length field, so a count × width above what remains fails at
    // once, before any loop. In version 3, a count of 2^60 needs 2^63 bytes and stops here.
    if (__builtin_mul_overflow(count, width, &least) || least > r_.remaining()) {
      return element_error(short_read_error(), "string length in skip");
    }
    while (count > 0) {
      std::span<const uint8_t> w = r_.window();
      size_t i = v1_ ? walk_strings<4>(w, count) : walk_strings<8>(w, count);
      r_.consume(i);
      if (count == 0) break;
      // After a fast walk, the slow path handles exactly one string, then the loop returns to the
      // window, which may now hold newly buffered bytes.
      auto len = read_len();
      if (!len) return element_error(len.error(), "string length in skip");
      if (auto s = r_.skip(*len); !s) return element_error(s.error(), "seek past string value");
      --count;
    }
    return {};
  }

  Status skip_array_body(uint32_t elem, uint64_t count, int depth) {
    if (count == 0) return {};
    // Fixed-width elements are passed in one seek; a count whose byte size overflows counts as a
    // short read.
    if (uint64_t size = fixed_size(elem); size != 0) {
      uint64_t total = 0;
      Status s = __builtin_mul_overflow(count, size, &total) ? short_read() : r_.skip(total);
      if (!s) return element_error(s.error(), "seek past scalar value");
      return {};
    }
    if (static_cast<T>(elem) == T::String) return skip_string_elements(count);

    // Bounds the recursion through skip_array, which adds one level for each nested array.
    if (depth >= kGgufMaxArrayDepth) {
      return fail("GGUF arrays nested deeper than " + std::to_string(kGgufMaxArrayDepth) +
                  " levels");
    }
    // An element array takes at least its type and count.
    uint64_t least = 0;
    // Each nested array takes at least a 4-byte element type and a count of len_size bytes: 12
    // bytes in version 2 or 3.
    if (__builtin_mul_overflow(count, 4 + len_size(), &least) || least > r_.remaining()) {
      return element_error(short_read_error(), "array element type");
    }
    for (uint64_t i = 0; i < count; ++i) {
      if (auto s = skip_array(depth + 1); !s) return fail_with(s.error(), "skip array element");
    }
    return {};
  }

  struct ArrayHead {
    uint32_t elem;
    uint64_t count;
  };

  // Both fields are read before the element type is checked, so an unknown type fails with the
  // reader already past the count.
  Expected<ArrayHead> array_head() {
    auto elem = read_le<R, uint32_t>(r_);
    if (!elem) return fail_with(elem.error(), "array element type");
    auto count = read_len();
    if (!count) return fail_with(count.error(), "array element count");
    if (*elem >= kGgufValueTypeCount) {
      return fail("unknown array element type " + std::to_string(*elem));
    }
    return ArrayHead{*elem, *count};
  }

  Status skip_array(int depth) {
    auto head = array_head();
    if (!head) return std::unexpected(head.error());
    return skip_array_body(head->elem, head->count, depth);
  }

  Status skip_value(uint32_t type) {
    if (uint64_t size = fixed_size(type); size != 0) {
      if (auto s = r_.skip(size); !s) return fail_with(s.error(), "seek past scalar value");
      return {};
    }
    if (static_cast<T>(type) == T::String) {
      auto len = read_len();
      if (!len) return fail_with(len.error(), "string length in skip");
      if (auto s = r_.skip(*len); !s) return fail_with(s.error(), "seek past string value");
      return {};
    }
    // Any remaining type is an array; a top-level array starts at depth 1.
    return skip_array(1);
  }

  template <class U>
  Expected<U> read_context(const char* context) {
    auto v = read_le<R, U>(r_);
    if (!v) return fail_with(v.error(), context);
    return *v;
  }

  // Unsigned types are zero-extended, and Int16 and Int32 are sign-extended to 64 bits. Int8 and
  // Int64 keep their bits, and is_negative reads each accordingly. Bool, floats, strings and
  // arrays fail here.
  Expected<uint64_t> coerce_u64(uint32_t type) {
    switch (static_cast<T>(type)) {
      case T::Uint8:
        return read_context<uint8_t>("read uint8 value");
      case T::Uint16:
        return read_context<uint16_t>("read uint16 value");
      case T::Uint32:
        return read_context<uint32_t>("read uint32 value");
      case T::Uint64:
        return read_context<uint64_t>("read uint64 value");
      // The byte as it is: an Int8 of -1 reads as 255.
      case T::Int8:
        return read_context<uint8_t>("read int8 value (reinterp)");
      case T::Int16: {
        auto v = read_context<uint16_t>("read int16 value (reinterp)");
        if (!v) return std::unexpected(v.error());
        // An Int16 of 0xFFFF becomes int16 -1, then int64 -1, then all 64 bits set.
        return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(*v)));
      }
      case T::Int32: {
        auto v = read_context<uint32_t>("read int32 value (reinterp)");
        if (!v) return std::unexpected(v.error());
        return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(*v)));
      }
      case T::Int64:
        return read_context<uint64_t>("read int64 value (reinterp)");
      default:
        return fail("cannot coerce value type " + std::string(name(static_cast<T>(type))) +
                    " to u64");
    }
  }

  Status skip_key(uint32_t type, const std::string& key) {
    if (auto s = skip_value(type); !s) return fail_with(s.error(), "skip key '" + key + "'");
    return {};
  }

  // A field read leniently, with what it may hold.
  struct Target {
    std::optional<uint64_t>* slot;
    const char* field;
    Bounds bounds;
  };

  // A key giving `field` an outcome replaces an earlier key's refusal.
  void forget_refusal(std::string_view field) {
    // Removes every refusal for the field; since refuse runs only after this, at most one refusal
    // per field survives.
    std::erase_if(m_.refused, [&](const GgufRefusal& r) { return r.field == field; });
  }

  void refuse(std::string_view field, const std::string& key, const std::string& value,
              const std::string& why) {
    // A message reads like "llama.context_length = 0 is below 1; the value is ignored".
    m_.refused.push_back(
        {std::string(field), key + " = " + value + " " + why + "; the value is ignored"});
  }

  // A value that cannot be read leaves its target absent; the read after it
  // then fails in its turn if the file has ended. One no model can have is
  // refused.
  Status read_lenient(uint32_t type, const std::string& key, const Target& t) {
    // Clearing the field and its refusal first makes the last key of a kind decide the outcome,
    // whether that is a value, a refusal or absence.
    forget_refusal(t.field);
    t.slot->reset();
    // A non-integer value leaves the field absent with no refusal.
    if (!is_integer(type)) return skip_key(type, key);
    auto v = coerce_u64(type);
    if (!v) return {};
    if (auto why = misfit(type, *v, t.bounds)) {
      refuse(t.field, key, value_text(type, *v), *why);
      return {};
    }
    *t.slot = *v;
    return {};
  }

  // Like read_lenient, but an array of integers (one per layer) fills
  // `layers` instead; either outcome clears the other. One element no layer
  // can have refuses the whole array.
  Status read_lenient_layers(uint32_t type, const std::string& key, const Target& t,
                             std::optional<std::vector<uint64_t>>& layers) {
    // Cleared first, so a scalar key after an array key leaves no stale per-layer values.
    layers.reset();
    if (static_cast<T>(type) != T::Array) return read_lenient(type, key, t);
    forget_refusal(t.field);
    t.slot->reset();
    auto head = array_head();
    if (!head) return fail_with(head.error(), "skip key '" + key + "'");
    uint64_t size = fixed_size(head->elem);
    // The count is tested before the product is taken. An array of non-integers, of too many
    // entries or of more fixed bytes than remain is skipped, which leaves both the field and the
    // layers absent with no refusal.
    if (!is_integer(head->elem) || head->count > kGgufMaxLayers ||
        head->count * size > r_.remaining()) {
      if (auto s = skip_array_body(head->elem, head->count, 1); !s) {
        return fail_with(s.error(), "skip key '" + key + "'");
      }
      return {};
    }
    std::vector<uint64_t> values;
    values.reserve(static_cast<size_t>(head->count));
    std::optional<std::pair<uint64_t, uint64_t>> bad;  // index, bits
    for (uint64_t i = 0; i < head->count; ++i) {
      auto v = coerce_u64(head->elem);
      // A short read mid-array leaves both outcomes absent, since both were cleared above.
      if (!v) return {};
      // Only the first misfit is kept, but every element is still read, so the reader ends past
      // the array.
      if (!bad && misfit(head->elem, *v, t.bounds)) bad.emplace(i, *v);
      values.push_back(*v);
    }
    if (bad) {
      // An Int32 array [32, -1] under "llama.attention.head_count" is refused as
      // "llama.attention.head_count[1] = -1 is negative; the value is ignored".
      refuse(t.field, key + "[" + std::to_string(bad->first) + "]",
             value_text(head->elem, bad->second), *misfit(head->elem, bad->second, t.bounds));
      return {};
    }
    layers = std::move(values);
    return {};
  }

  // Keys whose last dotted part names a first-readable-wins target.
  std::optional<Target> first_wins_target(std::string_view key) {
    // Only the part after the last dot counts, so any prefix matches and a dotless key never does.
    // read_pair calls this only while the field is empty: after "llama.block_count" = 32, a later
    // "clip.vision.block_count" = 24 is skipped, while a refused or unreadable first key leaves
    // room for a later one.
    size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view tail = key.substr(dot + 1);
    if (tail == "block_count") return Target{&m_.block_count, "block_count", {1, kGgufMaxLayers}};
    if (tail == "context_length") return Target{&m_.context_length, "context_length", {1}};
    if (tail == "embedding_length") return Target{&m_.embedding_length, "embedding_length", {1}};
    return std::nullopt;
  }

  // Keys read for memory planning: a later key of the same kind replaces the
  // outcome.
  std::optional<Target> planning_target(std::string_view k) {
    // Empty bounds admit any non-negative 32-bit value, 0 included.
    if (k == "general.file_type") return Target{&m_.file_type, "file_type", {}};
    if (k == "general.alignment") {
      return Target{&m_.alignment, "alignment", {1, kGgufMaxAlignment, true}};
    }
    if (k == "general.quantization_version") {
      return Target{&m_.quantization_version, "quantization_version", {}};
    }
    if (k.ends_with(".attention.key_length")) return Target{&m_.key_length, "key_length", {1}};
    if (k.ends_with(".attention.value_length")) {
      return Target{&m_.value_length, "value_length", {1}};
    }
    if (k.ends_with(".attention.sliding_window")) {
      return Target{&m_.sliding_window, "sliding_window", {}};
    }
    if (k.ends_with(".attention.kv_lora_rank")) {
      return Target{&m_.kv_lora_rank, "kv_lora_rank", {}};
    }
    if (k.ends_with(".ssm.state_size")) return Target{&m_.ssm_state_size, "ssm_state_size", {}};
    // A key ending in ".expert_used_count" does not end in ".expert_count", so the two targets
    // never collide.
    if (k.ends_with(".expert_count")) return Target{&m_.expert_count, "expert_count", {}};
    if (k.ends_with(".expert_used_count")) {
      return Target{&m_.expert_used_count, "expert_used_count", {}};
    }
    return std::nullopt;
  }

  Status read_pair() {
    auto key = read_string();
    if (!key) return fail_with(key.error(), "read KV key");
    // The key and type are read before the type is checked, so an unknown type fails with the key
    // named.
    auto type = read_le<R, uint32_t>(r_);
    if (!type) return fail_with(type.error(), "read KV value type");
    if (*type >= kGgufValueTypeCount) {
      return fail("unknown value type " + std::to_string(*type) + " for key '" + *key + "'");
    }
    std::string_view k = *key;
    // A non-string architecture is skipped and leaves any earlier value in place, while a later
    // string value replaces it.
    if (k == "general.architecture") {
      if (static_cast<T>(*type) == T::String) {
        auto text = read_string();
        if (!text) return fail_with(text.error(), "read general.architecture value");
        m_.architecture = std::move(*text);
      } else if (auto s = skip_value(*type); !s) {
        return fail_with(s.error(), "skip general.architecture (unexpected type)");
      }
      return {};
    }
    if (k == "general.parameter_count") {
      // Unlike the lenient fields, a non-integer type, a short read or a negative value fails the
      // whole parse.
      auto v = coerce_u64(*type);
      if (!v) {
        return fail_with(v.error(), "read general.parameter_count (type=" +
                                        std::string(name(static_cast<T>(*type))) + ")");
      }
      if (is_negative(*type, *v)) {
        return fail("general.parameter_count = " + value_text(*type, *v) +
                    " is negative; a model holds zero or more parameters");
      }
      m_.parameter_count = *v;
      return {};
    }
    // Keys ending in "head_count_kv" do not match this suffix and fall to the next branch.
    if (k.ends_with(".attention.head_count")) {
      return read_lenient_layers(*type, *key, {&m_.head_count, "head_count", {}},
                                 m_.head_count_per_layer);
    }
    if (k.ends_with(".attention.head_count_kv")) {
      return read_lenient_layers(*type, *key, {&m_.head_count_kv, "head_count_kv", {}},
                                 m_.head_count_kv_per_layer);
    }
    if (k.ends_with(".feed_forward_length")) {
      return read_lenient(*type, *key, {&m_.feed_forward_length, "feed_forward_length", {}});
    }
    if (auto target = first_wins_target(k); target && !target->slot->has_value()) {
      return read_lenient(*type, *key, *target);
    }
    if (auto target = planning_target(k)) return read_lenient(*type, *key, *target);
    // Only an array gives a vocabulary size, and the size is the element count whatever the
    // element type; a tokens key of another type is skipped and leaves vocab_size as it was.
    if (k == "tokenizer.ggml.tokens" && static_cast<T>(*type) == T::Array) {
      // The vocabulary's size is its element count; the strings are skipped.
      auto head = array_head();
      if (!head) return fail_with(head.error(), "skip key '" + *key + "'");
      m_.vocab_size = head->count;
      if (auto s = skip_array_body(head->elem, head->count, 1); !s) {
        return fail_with(s.error(), "skip key '" + *key + "'");
      }
      return {};
    }
    return skip_key(*type, *key);
  }

  Expected<GgufTensorInfo> read_tensor_info() {
    GgufTensorInfo t;
    auto len = read_len();
    if (!len) return fail_with(len.error(), "read tensor name");
    // The name's length is limited before anything is allocated for it.
    if (*len > kGgufMaxTensorName) {
      return fail("tensor name of " + std::to_string(*len) + " bytes; at most " +
                  std::to_string(kGgufMaxTensorName));
    }
    t.name.resize(static_cast<size_t>(*len));
    if (auto s = r_.read(t.name.data(), t.name.size()); !s) {
      return fail_with(s.error(), "read tensor name");
    }
    auto n_dims = read_le<R, uint32_t>(r_);
    if (!n_dims) return fail_with(n_dims.error(), "read dimension count of '" + t.name + "'");
    // Checked before the loop writes t.dims[j].
    if (*n_dims > kGgufMaxDims) {
      return fail("tensor '" + t.name + "' has " + std::to_string(*n_dims) +
                  " dimensions; at most 4");
    }
    t.n_dims = *n_dims;
    uint64_t elements = 1;
    // Zero dimensions give 1 element. A product past 64 bits saturates at UINT64_MAX, which the
    // next check refuses, so 2^32 × 2^32 is refused as more than 2^63 - 1 elements.
    for (uint32_t j = 0; j < t.n_dims; ++j) {
      auto d = read_len();
      if (!d) return fail_with(d.error(), "read dimensions of '" + t.name + "'");
      // ggml keeps dimensions and element counts as signed 64-bit numbers.
      if (*d > uint64_t{std::numeric_limits<int64_t>::max()}) {
        return fail("tensor '" + t.name + "' has a negative dimension");
      }
      t.dims[j] = *d;
      elements = saturating_mul(elements, *d);
    }
    if (elements > uint64_t{std::numeric_limits<int64_t>::max()}) {
      return fail("tensor '" + t.name + "' has more than 2^63 - 1 elements");
    }
    // The type code is stored as read, without a lookup among ggml's types, and the offset is kept
    // raw.
    auto type = read_le<R, uint32_t>(r_);
    if (!type) return fail_with(type.error(), "read type of '" + t.name + "'");
    t.type = *type;
    auto offset = read_le<R, uint64_t>(r_);
    if (!offset) return fail_with(offset.error(), "read data offset of '" + t.name + "'");
    t.offset = *offset;
    return t;
  }

  Expected<std::vector<GgufTensorInfo>> read_tensor_infos(uint64_t count) {
    // A description takes at least a name length, a dimension count, a type
    // and an offset, so a count the file cannot hold is a short read before
    // anything is reserved.
    uint64_t least = 0;
    // Every description takes at least len_size + 16 bytes, so in version 3 a count of 10^9 needs
    // 24 × 10^9 bytes remaining or fails as a short read.
    if (__builtin_mul_overflow(count, len_size() + 16, &least) || least > r_.remaining()) {
      return fail_with(short_read_error(), "read " + std::to_string(count) + " tensor infos");
    }
    // Checked after the short-read test, so a count the file cannot hold reports the short read.
    if (count > kGgufMaxTensors) {
      return fail(std::to_string(count) + " tensors; at most " + std::to_string(kGgufMaxTensors) +
                  " are read");
    }
    std::vector<GgufTensorInfo> out;
    // The reserve is capped at 4096 entries, so a large count reserves no more before its
    // descriptions are actually read.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(count, 4096)));
    for (uint64_t i = 0; i < count; ++i) {
      if (cancelled_at(i)) return fail(std::string(kInterrupted));
      auto t = read_tensor_info();
      if (!t) return fail_with(t.error(), "read tensor info " + std::to_string(i));
      out.push_back(std::move(*t));
    }
    return out;
  }

  R& r_;
  bool v1_ = false;
  GgufMetadata m_;
};

}  // namespace

// Positions count from the start of the span.
Expected<GgufMetadata> read_gguf_bytes(std::span<const uint8_t> bytes) {
  SpanReader r(bytes);
  return Parser<SpanReader>(r).parse();
}

// Errors from opening and from parsing both carry the path.
Expected<GgufMetadata> read_gguf(const std::string& path) {
  auto file = ModelFile::open(path);
  if (!file) return fail_with(file.error(), "open GGUF file: " + path);
  FileReader r(*file);
  auto m = Parser<FileReader>(r).parse();
  if (!m) return fail_with(m.error(), "read GGUF file: " + path);
  return m;
}

const GgufRefusal* refusal_of(const GgufMetadata& m, std::string_view field) {
  // forget_refusal keeps at most one refusal per field, so the first match is the only one.
  auto it = std::ranges::find(m.refused, field, &GgufRefusal::field);
  return it == m.refused.end() ? nullptr : &*it;
}

std::string absence_reason(const GgufMetadata& m, std::string_view field) {
  if (const GgufRefusal* r = refusal_of(m, field)) return r->message;
  return "the file gives no " + std::string(field);
}

// Absent when tensors were not read or are empty; a sum past 64 bits returns UINT64_MAX rather
// than wrapping.
std::optional<uint64_t> tensor_parameter_count(const GgufMetadata& m) {
  if (!m.tensors || m.tensors->empty()) return std::nullopt;
  uint64_t total = 0;
  for (const GgufTensorInfo& t : *m.tensors) {
    if (__builtin_add_overflow(total, t.elements(), &total)) return UINT64_MAX;
  }
  return total;
}

std::optional<std::string_view> file_quantization(const GgufMetadata& m) {
  // A file_type with a known name wins; an unknown code falls through to the guess from the
  // tensors.
  if (m.file_type) {
    if (auto n = llama_ftype_name(*m.file_type)) return n;
  }
  if (!m.tensors || m.tensors->empty()) return std::nullopt;
  // llama.cpp's guess: the type of the most tensors, the first to reach the
  // highest count winning a tie.
  uint32_t counts[64] = {};
  uint32_t best = 0;
  uint32_t best_type = 0;
  for (const GgufTensorInfo& t : *m.tensors) {
    // Type codes of 64 or more are left out of the count.
    if (t.type >= 64) continue;
    // The test is strictly greater, so a tie stays with the first type to reach it. With types
    // [12, 14, 14, 12], type 14 becomes best at 2, and 12 reaching 2 later does not displace it;
    // 14 then maps to file type 18, "Q6_K".
    if (++counts[t.type] > best) {
      best = counts[t.type];
      best_type = t.type;
    }
  }
  // Zero only when every tensor type was 64 or more.
  if (best == 0) return std::nullopt;
  auto ftype = llama_ftype_for_tensor_type(best_type);
  // A dominant type with no entry in kGuess gives nothing.
  if (!ftype) return std::nullopt;
  return llama_ftype_name(*ftype);
}

}  // namespace bc
