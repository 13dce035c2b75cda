#pragma once
// MessagePack: the dynamic value `MsgpackValue`, a writer that puts every value in its
// shortest form, and a reader that accepts every form and never reads past its input.
//
//   std::vector<std::uint8_t> out;
//   MsgpackWriter w(out);
//   w.write_array_len(2); w.write_uint(7); w.write_str("x");
//
//   std::span<const std::uint8_t> in = out;
//   auto value = read_msgpack_value(in, kMsgpackDepthLimit);   // `in` now holds the rest

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/msgpack_head.hpp"
#include "lumo/common/utf8.hpp"

namespace lumo::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The nesting limit every reader of a whole dynamic value uses.
inline constexpr std::uint32_t kMsgpackDepthLimit = 1024;
// The largest depth budget a reader honours (reading recurses once per nesting level, so the
// budget bounds the stack it uses); larger limits count as this one.
inline constexpr std::uint32_t kMsgpackMaxDepthLimit = 4096;

using lumo::is_valid_utf8;

class MsgpackValue;

// A MessagePack string: its bytes, which may or may not be valid UTF-8. Bytes that are not
// UTF-8 are kept as read so that they can be written back unchanged (as binary).
struct MsgpackString {
  std::string bytes;
  bool utf8 = true;
  bool operator==(const MsgpackString&) const = default;
};

struct MsgpackExt {
  std::int8_t type = 0;
  Bytes data;
  bool operator==(const MsgpackExt&) const = default;
};

// Marks a negative integer (always below zero) so that it cannot be mistaken for unsigned.
struct MsgpackNegative {
  std::int64_t value = -1;
  bool operator==(const MsgpackNegative&) const = default;
};

using MsgpackArray = std::vector<MsgpackValue>;
using MsgpackMap = std::vector<std::pair<MsgpackValue, MsgpackValue>>;

// One value of the MessagePack data model. A non-negative integer is always held as
// unsigned. Map keys may be of any kind and may repeat; maps keep their order.
class MsgpackValue {
 public:
  enum class Kind { Nil, Boolean, Unsigned, Negative, F32, F64, String, Binary, Array, Map, Ext };

  MsgpackValue() = default;  // nil

  static MsgpackValue nil() { return MsgpackValue(); }
  static MsgpackValue boolean(bool b) { return MsgpackValue(Storage(std::in_place_index<1>, b)); }
  static MsgpackValue uint(std::uint64_t v) { return MsgpackValue(Storage(std::in_place_index<2>, v)); }
  // Any signed integer: non-negative values become unsigned.
  static MsgpackValue integer(std::int64_t v);
  static MsgpackValue f32(float v) { return MsgpackValue(Storage(std::in_place_index<4>, v)); }
  static MsgpackValue f64(double v) { return MsgpackValue(Storage(std::in_place_index<5>, v)); }
  // A string from bytes; whether they are valid UTF-8 is checked here.
  static MsgpackValue string(std::string bytes);
  static MsgpackValue binary(Bytes bytes) { return MsgpackValue(Storage(std::in_place_index<7>, std::move(bytes))); }
  static MsgpackValue array(MsgpackArray items = {}) { return MsgpackValue(Storage(std::in_place_index<8>, std::move(items))); }
  static MsgpackValue map(MsgpackMap pairs = {}) { return MsgpackValue(Storage(std::in_place_index<9>, std::move(pairs))); }
  static MsgpackValue ext(std::int8_t type, Bytes data) {
    return MsgpackValue(Storage(std::in_place_index<10>, MsgpackExt{type, std::move(data)}));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_nil() const { return kind() == Kind::Nil; }
  bool is_bool() const { return kind() == Kind::Boolean; }
  bool is_uint() const { return kind() == Kind::Unsigned; }
  bool is_negative() const { return kind() == Kind::Negative; }
  bool is_integer() const { return is_uint() || is_negative(); }
  bool is_float() const { return kind() == Kind::F32 || kind() == Kind::F64; }
  bool is_string() const { return kind() == Kind::String; }
  // A string whose bytes are valid UTF-8.
  bool is_text() const { return is_string() && std::get<6>(v_).utf8; }
  bool is_binary() const { return kind() == Kind::Binary; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_ext() const { return kind() == Kind::Ext; }

  // Accessors: each requires the matching kind.
  bool as_bool() const { return std::get<1>(v_); }
  std::uint64_t as_uint() const { return std::get<2>(v_); }
  std::int64_t as_negative() const { return std::get<3>(v_).value; }
  float as_f32() const { return std::get<4>(v_); }
  double as_f64() const { return std::get<5>(v_); }
  const MsgpackString& as_string() const { return std::get<6>(v_); }
  const Bytes& as_binary() const { return std::get<7>(v_); }
  const MsgpackArray& as_array() const { return std::get<8>(v_); }
  MsgpackArray& as_array() { return std::get<8>(v_); }
  const MsgpackMap& as_map() const { return std::get<9>(v_); }
  MsgpackMap& as_map() { return std::get<9>(v_); }
  const MsgpackExt& as_ext() const { return std::get<10>(v_); }

  // The integer as a signed value when it fits (unsigned up to INT64_MAX, or negative).
  std::optional<std::int64_t> to_int64() const;
  // The text of a string value with valid UTF-8, else nullopt.
  std::optional<std::string_view> text() const;

  // Structural equality (floats compare as floats, so NaN differs from itself).
  bool operator==(const MsgpackValue& other) const { return v_ == other.v_; }

 private:
  using Storage = std::variant<std::monostate, bool, std::uint64_t, MsgpackNegative, float, double,
                               MsgpackString, Bytes, MsgpackArray, MsgpackMap, MsgpackExt>;
  explicit MsgpackValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// ---------------------------------------------------------------------------------------------
// Errors

// Failure of the MessagePack reader. `read_msgpack_value` only gives the first three kinds;
// the typed reads of `MsgpackReader` add the last three.
class MsgpackReadError final : public Error {
 public:
  enum class Kind {
    MarkerRead,      // too few bytes for the marker
    DataRead,        // too few bytes for a length or the data (or no memory for them)
    DepthLimitExceeded,
    TypeMismatch,    // a typed read met another marker
    OutOfRange,      // a typed integer read met a value outside the asked range
    InvalidUtf8,     // a typed text read met bytes that are not UTF-8
  };

  MsgpackReadError() = default;
  static MsgpackReadError marker_read(IoError io) { return MsgpackReadError(Kind::MarkerRead, std::move(io)); }
  static MsgpackReadError data_read(IoError io) { return MsgpackReadError(Kind::DataRead, std::move(io)); }
  static MsgpackReadError truncated_marker();  // MarkerRead with the end-of-input I/O text
  static MsgpackReadError truncated_data();    // DataRead with the end-of-input I/O text
  static MsgpackReadError depth_limit_exceeded() { return MsgpackReadError(Kind::DepthLimitExceeded, {}); }
  static MsgpackReadError type_mismatch(std::uint8_t marker);
  static MsgpackReadError out_of_range() { return MsgpackReadError(Kind::OutOfRange, {}); }
  static MsgpackReadError invalid_utf8() { return MsgpackReadError(Kind::InvalidUtf8, {}); }

  Kind kind() const { return kind_; }
  // True for the two kinds that mean the input ended too early.
  bool is_truncation() const { return kind_ == Kind::MarkerRead || kind_ == Kind::DataRead; }
  // The marker met by a type mismatch.
  std::uint8_t marker() const { return marker_; }
  const IoError& io() const { return io_; }

  // "I/O error while reading marker byte: {}", "I/O error while reading non-marker bytes: {}",
  // "depth limit exceeded", ...
  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;

 private:
  MsgpackReadError(Kind kind, IoError io) : kind_(kind), io_(std::move(io)) {}
  Kind kind_ = Kind::DepthLimitExceeded;
  IoError io_;
  std::uint8_t marker_ = 0;
};

// Failure of the MessagePack writer: only when the output cannot grow.
class MsgpackWriteError final : public Error {
 public:
  MsgpackWriteError() = default;
  explicit MsgpackWriteError(IoError io) : io_(std::move(io)) {}
  static MsgpackWriteError out_of_memory();

  const IoError& io() const { return io_; }
  std::string message() const override;  // "I/O error while writing: {}"
  const Error* cause() const override { return &io_; }
  std::string debug() const override;

 private:
  IoError io_;
};

// ---------------------------------------------------------------------------------------------
// Writing

// Appends MessagePack to a byte vector, every value in its shortest form. The methods grow
// the vector (std::bad_alloc when memory runs out); the free functions below turn that into
// a `MsgpackWriteError`.
//
// A counting writer keeps nothing: each write adds the length of what it would have appended
// to `counted()`, so the exact length of an encoding is found without making it.
//
//   MsgpackWriter w = MsgpackWriter::counting();
//   w.write_value(value);   // w.counted() == encode_msgpack(value).size()
class MsgpackWriter {
 public:
  explicit MsgpackWriter(Bytes& out) : out_(&out) {}
  static MsgpackWriter counting() { return MsgpackWriter(); }

  void write_nil();
  void write_bool(bool v);
  void write_uint(std::uint64_t v);
  // Non-negative values take the unsigned forms, negative ones the signed forms.
  void write_int(std::int64_t v);
  // Always 0xce and four bytes, whatever the value.
  void write_u32_full(std::uint32_t v);
  void write_f32(float v);
  void write_f64(double v);
  // The string forms (fixstr, 0xd9, 0xda, 0xdb) and the bytes.
  void write_str(std::string_view bytes);
  // The binary forms (0xc4 also for length 0, 0xc5, 0xc6) and the bytes.
  void write_bin(ByteSpan bytes);
  void write_array_len(std::uint32_t count);
  void write_map_len(std::uint32_t count);
  void write_ext(std::int8_t type, ByteSpan data);
  // Bytes as they are (an already encoded value).
  void write_raw(ByteSpan bytes);
  // A whole value; a string that is not UTF-8 is written as binary.
  void write_value(const MsgpackValue& value);

  // The bytes a counting writer has counted (0 for one that writes).
  std::size_t counted() const { return counted_; }

 private:
  MsgpackWriter() = default;
  void put(std::uint8_t b) {
    if (out_ != nullptr) {
      out_->push_back(b);
    } else {
      ++counted_;
    }
  }
  void put_bytes(ByteSpan bytes);
  Bytes* out_ = nullptr;  // null for a counting writer
  std::size_t counted_ = 0;
};

// The length of what `write(w)` writes to a writer `w`, counted with a counting writer.
//
//   std::size_t n = counted_length([&](MsgpackWriter& w) { call.write(w); });
template <typename Write>
std::size_t counted_length(Write&& write) {
  MsgpackWriter w = MsgpackWriter::counting();
  write(w);
  return w.counted();
}

// Writes `value` to the end of `out`.
Expected<void, MsgpackWriteError> msgpack_value_to_msgpack(const MsgpackValue& value, Bytes& out);
// Convenience: the encoding of `value` in a new vector (std::bad_alloc on no memory).
Bytes encode_msgpack(const MsgpackValue& value);

// ---------------------------------------------------------------------------------------------
// Reading

// What a walk over one value meets, in the order of the input (MsgpackReader::visit_value), so
// that a value can be turned into something else as it is read, without the tree of
// MsgpackValue. Each call returns false to stop the walk there.
class MsgpackVisitor {
 public:
  // A value that is no array or map: its head (0xc1 reads as nil) and the body of a string,
  // binary or ext (msgpack_scalar makes the MsgpackValue read_value reads). `key`: it is the
  // key of a map's pair (the pair's value follows).
  virtual bool value(const msgpack::Head& head, ByteSpan body, bool key) = 0;
  // An array of `count` items or a map of `count` pairs: its values follow, then
  // end_container (right away when it is empty).
  virtual bool begin_container(bool is_map, std::uint64_t count, bool key) = 0;
  virtual bool end_container(bool is_map) = 0;

 protected:
  ~MsgpackVisitor() = default;
};

// The value of a head that is no array or map and its body (empty for those without one).
MsgpackValue msgpack_scalar(const msgpack::Head& head, ByteSpan body);

// Reads MessagePack from a byte span, front to back. Every read either consumes exactly
// what it returns or fails; a failed read leaves the position where it was.
class MsgpackReader {
 public:
  explicit MsgpackReader(ByteSpan input) : in_(input) {}

  std::size_t position() const { return pos_; }
  ByteSpan rest() const { return in_.subspan(pos_); }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  std::optional<std::uint8_t> peek_marker() const {
    return at_end() ? std::nullopt : std::optional<std::uint8_t>(in_[pos_]);
  }

  // One whole value with the depth budget `depth_limit` (see read_msgpack_value).
  Expected<MsgpackValue, MsgpackReadError> read_value(std::uint32_t depth_limit = kMsgpackDepthLimit);
  // Walks one whole value without building it; the same rules and errors as read_value.
  Expected<void, MsgpackReadError> skip_value(std::uint32_t depth_limit = kMsgpackDepthLimit);
  // Walks one whole value with the rules and errors of read_value and hands its parts to
  // `visitor` as they are read: true when the value has been walked (the position is then past
  // it), false when the visitor stopped the walk (the position stays).
  Expected<bool, MsgpackReadError> visit_value(MsgpackVisitor& visitor, std::uint32_t depth_limit = kMsgpackDepthLimit);

  // Typed reads. Integer reads accept every integer form whose value fits the asked range.
  Expected<void, MsgpackReadError> read_nil();
  Expected<bool, MsgpackReadError> read_bool();
  Expected<std::uint64_t, MsgpackReadError> read_uint(std::uint64_t max = UINT64_MAX);
  Expected<std::int64_t, MsgpackReadError> read_int(std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);
  // 0xca or 0xcb (an f64 is narrowed).
  Expected<float, MsgpackReadError> read_f32();
  // 0xca or 0xcb.
  Expected<double, MsgpackReadError> read_f64();
  // A string; its bytes must be valid UTF-8.
  Expected<std::string, MsgpackReadError> read_str();
  // A string whatever its bytes.
  Expected<std::string, MsgpackReadError> read_str_bytes();
  // A binary value; views into the input.
  Expected<ByteSpan, MsgpackReadError> read_bin();
  Expected<std::uint32_t, MsgpackReadError> read_array_len();
  Expected<std::uint32_t, MsgpackReadError> read_map_len();
  // An ext value; the data views into the input.
  Expected<std::pair<std::int8_t, ByteSpan>, MsgpackReadError> read_ext();

 private:
  ByteSpan in_;
  std::size_t pos_ = 0;
};

// Reads one value from the start of `input` with the nesting budget `depth_limit` and
// advances `input` past it (the rest is left unread). On failure `input` is unchanged.
//
// The budget: reading any value needs at least 1 and leaves one less for its content; the
// body of an array, map, string, binary or ext needs at least 1 of what is left and leaves
// one less again; the bytes of a string or ext need a further 1. With 1024, arrays nest 512
// deep (outermost counted as the first) and a string reads down to the 511th level.
// A declared length is never trusted for allocation.
Expected<MsgpackValue, MsgpackReadError> read_msgpack_value(ByteSpan& input, std::uint32_t depth_limit);

}  // namespace lumo::wire
