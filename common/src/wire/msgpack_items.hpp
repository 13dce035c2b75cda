#pragma once
// MessagePack items for the datagram format: integers, lengths, booleans and binaries read
// from a cursor (heads read by lumo/common/msgpack_head.hpp) and written to a writer, with the
// failures the datagram errors carry.

#include <cstdint>

#include "lumo/common/byte_io.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/msgpack_head.hpp"

namespace lumo::wire::items {

// An integer as read: the value of a non-negative number in `u`, of a negative one in `i`.
struct Int {
  bool negative = false;
  uint64_t u = 0;
  int64_t i = 0;
};

// The next head when its marker has one of the shapes `accept` takes. A missing marker is a
// marker read error; another shape a type mismatch (the marker consumed); fields cut short a
// data read error (the rest consumed, as a short read does).
template <typename Accept>
Expected<msgpack::Head, ValueReadError> read_head_as(ReadCursor& c, Accept accept) {
  uint8_t marker;
  if (!c.peek_u8(marker)) return unexpected(ValueReadError::marker_read(ByteIoError::eof()));
  if (!accept(msgpack::shape_of(marker))) {
    c.read_u8(marker);
    return unexpected(ValueReadError::type_mismatch(marker));
  }
  auto head = msgpack::read_head(c.rest());
  std::span<const uint8_t> used;
  if (!head) {
    c.skip_to_end();
    return unexpected(ValueReadError::data_read(ByteIoError::eof()));
  }
  c.take(head->size, used);
  return *head;
}

inline auto shape_is(msgpack::Shape wanted) {
  return [wanted](msgpack::Shape s) { return s == wanted; };
}

// Any integer form.
inline Expected<Int, ValueReadError> read_int(ReadCursor& c) {
  auto h = read_head_as(c, [](msgpack::Shape s) { return s == msgpack::Shape::Uint || s == msgpack::Shape::Int; });
  if (!h) return unexpected(h.error());
  if (h->is_negative()) return Int{true, 0, h->as_signed()};
  return Int{false, h->value, 0};
}

inline Expected<uint64_t, ValueReadError> read_unsigned(ReadCursor& c, uint64_t max) {
  auto v = read_int(c);
  if (!v) return unexpected(v.error());
  if (v->negative || v->u > max) return unexpected(ValueReadError::out_of_range());
  return v->u;
}

inline Expected<int64_t, ValueReadError> read_signed(ReadCursor& c, int64_t min, int64_t max) {
  auto v = read_int(c);
  if (!v) return unexpected(v.error());
  if (v->negative) {
    if (v->i < min) return unexpected(ValueReadError::out_of_range());
    return v->i;
  }
  if (v->u > static_cast<uint64_t>(max)) return unexpected(ValueReadError::out_of_range());
  return static_cast<int64_t>(v->u);
}

// The count or length of the next head, which must have the shape `wanted`.
inline Expected<uint32_t, ValueReadError> read_len(ReadCursor& c, msgpack::Shape wanted) {
  auto h = read_head_as(c, shape_is(wanted));
  if (!h) return unexpected(h.error());
  return static_cast<uint32_t>(h->value);
}

inline Expected<uint32_t, ValueReadError> read_array_len(ReadCursor& c) { return read_len(c, msgpack::Shape::Array); }
inline Expected<uint32_t, ValueReadError> read_map_len(ReadCursor& c) { return read_len(c, msgpack::Shape::Map); }
inline Expected<uint32_t, ValueReadError> read_bin_len(ReadCursor& c) { return read_len(c, msgpack::Shape::Bin); }

inline Expected<bool, ValueReadError> read_bool(ReadCursor& c) {
  auto h = read_head_as(c, shape_is(msgpack::Shape::Bool));
  if (!h) return unexpected(h.error());
  return h->value != 0;
}

// A positive fixint.
inline Expected<uint8_t, ValueReadError> read_pfix(ReadCursor& c) {
  uint8_t marker;
  if (!c.read_u8(marker)) return unexpected(ValueReadError::marker_read(ByteIoError::eof()));
  if (marker > 0x7f) return unexpected(ValueReadError::type_mismatch(marker));
  return marker;
}

// Writers: false when the output is full.
inline bool write_marker_data(ByteWriter& w, uint8_t marker, uint64_t data, size_t width) {
  if (!w.put(marker)) return false;
  return width == 0 || w.write_be(data, width);
}

inline bool write_uint(ByteWriter& w, uint64_t v) {
  if (v <= 0x7f) return w.put(static_cast<uint8_t>(v));
  if (v <= 0xff) return write_marker_data(w, 0xcc, v, 1);
  if (v <= 0xffff) return write_marker_data(w, 0xcd, v, 2);
  if (v <= 0xffffffff) return write_marker_data(w, 0xce, v, 4);
  return write_marker_data(w, 0xcf, v, 8);
}

inline bool write_sint(ByteWriter& w, int64_t v) {
  if (v >= 0) return write_uint(w, static_cast<uint64_t>(v));
  if (v >= -32) return w.put(static_cast<uint8_t>(v));
  if (v >= -128) return write_marker_data(w, 0xd0, static_cast<uint64_t>(v) & 0xff, 1);
  if (v >= -32768) return write_marker_data(w, 0xd1, static_cast<uint64_t>(v) & 0xffff, 2);
  if (v >= INT32_MIN) return write_marker_data(w, 0xd2, static_cast<uint64_t>(v) & 0xffffffff, 4);
  return write_marker_data(w, 0xd3, static_cast<uint64_t>(v), 8);
}

inline bool write_len(ByteWriter& w, uint64_t n, uint8_t fix, uint8_t m16, uint8_t m32) {
  if (n < 16) return w.put(static_cast<uint8_t>(fix + n));
  if (n <= 0xffff) return write_marker_data(w, m16, n, 2);
  return write_marker_data(w, m32, n, 4);
}
inline bool write_array_len(ByteWriter& w, uint64_t n) { return write_len(w, n, 0x90, 0xdc, 0xdd); }
inline bool write_map_len(ByteWriter& w, uint64_t n) { return write_len(w, n, 0x80, 0xde, 0xdf); }

inline bool write_bin(ByteWriter& w, std::span<const uint8_t> bytes) {
  uint64_t n = bytes.size();
  if (n > 0xffffffff) return false;  // no MessagePack form holds it
  bool ok = n <= 0xff ? write_marker_data(w, 0xc4, n, 1)
            : n <= 0xffff ? write_marker_data(w, 0xc5, n, 2)
                          : write_marker_data(w, 0xc6, n, 4);
  return ok && w.write(bytes);
}

}  // namespace lumo::wire::items
