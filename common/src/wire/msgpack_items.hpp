#pragma once
// Hand-coded MessagePack items for the datagram format: integers, lengths, booleans and
// binaries read from a cursor and written to a writer, with the failures the datagram
// errors carry.

#include <cstdint>

#include "lumo/common/byte_io.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/common/expected.hpp"

namespace lumo::wire::items {

// An integer as read: the value of a non-negative number in `u`, of a negative one in `i`.
struct Int {
  bool negative = false;
  uint64_t u = 0;
  int64_t i = 0;
};

inline Expected<uint8_t, ValueReadError> read_marker(ReadCursor& c) {
  uint8_t m;
  if (!c.read_u8(m)) return unexpected(ValueReadError::marker_read(ByteIoError::eof()));
  return m;
}

inline Expected<uint64_t, ValueReadError> read_data(ReadCursor& c, size_t n) {
  uint64_t v;
  if (!c.read_be(n, v)) return unexpected(ValueReadError::data_read(ByteIoError::eof()));
  return v;
}

// Any integer form.
inline Expected<Int, ValueReadError> read_int(ReadCursor& c) {
  auto m = read_marker(c);
  if (!m) return unexpected(m.error());
  uint8_t marker = *m;
  if (marker <= 0x7f) return Int{false, marker, 0};
  if (marker >= 0xe0) return Int{true, 0, static_cast<int8_t>(marker)};
  size_t width;
  bool is_signed;
  switch (marker) {
    case 0xcc: width = 1; is_signed = false; break;
    case 0xcd: width = 2; is_signed = false; break;
    case 0xce: width = 4; is_signed = false; break;
    case 0xcf: width = 8; is_signed = false; break;
    case 0xd0: width = 1; is_signed = true; break;
    case 0xd1: width = 2; is_signed = true; break;
    case 0xd2: width = 4; is_signed = true; break;
    case 0xd3: width = 8; is_signed = true; break;
    default: return unexpected(ValueReadError::type_mismatch(marker));
  }
  auto d = read_data(c, width);
  if (!d) return unexpected(d.error());
  uint64_t raw = *d;
  if (!is_signed) return Int{false, raw, 0};
  // Sign-extend from `width` bytes.
  int64_t v;
  if (width == 8) {
    v = static_cast<int64_t>(raw);
  } else {
    uint64_t sign = uint64_t{1} << (8 * width - 1);
    v = static_cast<int64_t>((raw ^ sign)) - static_cast<int64_t>(sign);
  }
  if (v >= 0) return Int{false, static_cast<uint64_t>(v), 0};
  return Int{true, 0, v};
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

// A length of the given family: fix marker range [fix_lo, fix_hi], then 16-bit and 32-bit
// markers (0 when the family has no such form).
inline Expected<uint32_t, ValueReadError> read_len(ReadCursor& c, uint8_t fix_lo, uint8_t fix_hi,
                                                      uint8_t m8, uint8_t m16, uint8_t m32) {
  auto m = read_marker(c);
  if (!m) return unexpected(m.error());
  uint8_t marker = *m;
  size_t width;
  if (fix_hi != 0 && marker >= fix_lo && marker <= fix_hi) return static_cast<uint32_t>(marker - fix_lo);
  if (m8 != 0 && marker == m8) width = 1;
  else if (marker == m16) width = 2;
  else if (marker == m32) width = 4;
  else return unexpected(ValueReadError::type_mismatch(marker));
  auto d = read_data(c, width);
  if (!d) return unexpected(d.error());
  return static_cast<uint32_t>(*d);
}

inline Expected<uint32_t, ValueReadError> read_array_len(ReadCursor& c) {
  return read_len(c, 0x90, 0x9f, 0, 0xdc, 0xdd);
}
inline Expected<uint32_t, ValueReadError> read_map_len(ReadCursor& c) {
  return read_len(c, 0x80, 0x8f, 0, 0xde, 0xdf);
}
inline Expected<uint32_t, ValueReadError> read_bin_len(ReadCursor& c) {
  return read_len(c, 0, 0, 0xc4, 0xc5, 0xc6);
}

inline Expected<bool, ValueReadError> read_bool(ReadCursor& c) {
  auto m = read_marker(c);
  if (!m) return unexpected(m.error());
  if (*m == 0xc2) return false;
  if (*m == 0xc3) return true;
  return unexpected(ValueReadError::type_mismatch(*m));
}

// A positive fixint.
inline Expected<uint8_t, ValueReadError> read_pfix(ReadCursor& c) {
  auto m = read_marker(c);
  if (!m) return unexpected(m.error());
  if (*m > 0x7f) return unexpected(ValueReadError::type_mismatch(*m));
  return *m;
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
