#pragma once
// MessagePack items for the datagram format: integers, lengths, booleans and binaries read
// from a cursor and written to a writer (heads read and made by lumo/common/msgpack_head.hpp),
// with the failures the datagram errors carry.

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

// Writers: false when the output is full (what fits is written, as a short write does).

// Places heads through the writer (see the head writer in lumo/common/msgpack_head.hpp).
struct PlaceIn {
  ByteWriter& w;
  bool operator()(uint8_t marker) const { return w.put(marker); }
  bool operator()(uint8_t marker, uint64_t field, size_t width) const {
    uint8_t head[9];
    return w.write(std::span<const uint8_t>(head, msgpack::store_head(head, marker, field, width)));
  }
};

inline bool write_uint(ByteWriter& w, uint64_t v) { return msgpack::uint_head(v, PlaceIn{w}); }
inline bool write_sint(ByteWriter& w, int64_t v) { return msgpack::int_head(v, PlaceIn{w}); }
// Always 0xce and four bytes, whatever the value.
inline bool write_u32_full(ByteWriter& w, uint32_t v) { return msgpack::fixed_head(0xce, v, 4, PlaceIn{w}); }
inline bool write_array_len(ByteWriter& w, uint64_t n) { return msgpack::array_head(n, PlaceIn{w}); }
inline bool write_map_len(ByteWriter& w, uint64_t n) { return msgpack::map_head(n, PlaceIn{w}); }

inline bool write_bin(ByteWriter& w, std::span<const uint8_t> bytes) {
  if (bytes.size() > 0xffffffff) return false;  // no MessagePack form holds it
  return msgpack::bin_head(bytes.size(), PlaceIn{w}) && w.write(bytes);
}

}  // namespace lumo::wire::items
