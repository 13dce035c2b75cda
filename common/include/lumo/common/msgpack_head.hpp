#pragma once
// The one place that knows MessagePack's markers: what a marker announces, how long its head
// is, how to step over whole values, and which head a value is written with. Every MessagePack
// reader of the project (the value codec, the datagram and record readers, the sealed-form
// scanner, the socket message lengths) reads heads here and keeps only its own rules and error
// texts; every writer (the growing `MsgpackWriter`, the datagram items over a fixed output, the
// sealed tail) takes its heads from here and only places the bytes.
//
// A head is the marker and the fixed-size fields after it (a number, a length or count, an ext
// type); the body of a string, binary or ext follows it, the items of an array or map are the
// values that follow.
//
//   auto head = msgpack::read_head(bytes);        // Expected<Head, HeadCut>
//   if (head && head->shape == msgpack::Shape::Array) { ... head->value items follow ... }
//
//   const msgpack::HeadBytes h = msgpack::uint_head(300);   // cd 01 2c
//   out.insert(out.end(), h.begin(), h.end());
//
// Pure functions over byte spans: no allocation except the open-container stack of a depth-
// bounded skip, no state, safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lumo/common/expected.hpp"

namespace lumo::msgpack {

// What a marker announces.
enum class Shape : std::uint8_t {
  Nil,       // 0xc0
  Reserved,  // 0xc1, never used by the format
  Bool,      // 0xc2, 0xc3
  Uint,      // positive fixint, 0xcc to 0xcf
  Int,       // negative fixint, 0xd0 to 0xd3 (the value may still be non-negative)
  F32,       // 0xca
  F64,       // 0xcb
  Str,       // fixstr, 0xd9 to 0xdb
  Bin,       // 0xc4 to 0xc6
  Ext,       // 0xc7 to 0xc9, 0xd4 to 0xd8
  Array,     // fixarray, 0xdc, 0xdd
  Map,       // fixmap, 0xde, 0xdf
};

Shape shape_of(std::uint8_t marker);

// One head as read.
struct Head {
  std::uint8_t marker = 0xc0;
  Shape shape = Shape::Nil;
  // Bool: 0 or 1. Uint: the value. Int: the value's two's-complement bits, sign-extended to 64.
  // F32 / F64: the bits of the float. Str / Bin / Ext: the body's length. Array: the number of
  // items. Map: the number of pairs.
  std::uint64_t value = 0;
  std::int8_t ext_type = 0;  // Ext
  std::size_t size = 1;      // bytes of the head (marker, fields, ext type)

  bool is_integer() const { return shape == Shape::Uint || shape == Shape::Int; }
  // An integer below zero.
  bool is_negative() const { return shape == Shape::Int && static_cast<std::int64_t>(value) < 0; }
  // Str, Bin and Ext carry a body of `value` bytes after the head.
  bool has_body() const { return shape == Shape::Str || shape == Shape::Bin || shape == Shape::Ext; }
  bool is_container() const { return shape == Shape::Array || shape == Shape::Map; }
  // The values an array or map holds: its items, or two per pair.
  std::uint64_t item_count() const { return shape == Shape::Map ? 2 * value : shape == Shape::Array ? value : 0; }
  std::int64_t as_signed() const { return static_cast<std::int64_t>(value); }
};

// Why a head or a value could not be read.
enum class HeadCut : std::uint8_t {
  NoMarker,   // the input ended before the marker
  ShortHead,  // the input ended inside the fields after the marker
  ShortBody,  // the input ended inside a string, binary or ext body
  Reserved,   // marker 0xc1 where a value was to be stepped over
  TooDeep,    // more arrays and maps open at once than the skip allows
};

// The head at the start of `in`. Fails with NoMarker or ShortHead only; 0xc1 reads as a
// one-byte head of shape Reserved, for the caller to refuse (or not).
Expected<Head, HeadCut> read_head_of(std::span<const std::uint8_t> in);
inline Expected<Head, HeadCut> read_head(std::span<const std::uint8_t> in) {
  // The most common heads, a marker alone (nil, booleans, fixints), read here, in line: a
  // value of many small items costs little per item.
  if (!in.empty()) {
    const std::uint8_t m = in[0];
    Head h;
    h.marker = m;
    if (m <= 0x7f) {
      h.shape = Shape::Uint;
      h.value = m;
      return h;
    }
    if (m >= 0xe0) {
      h.shape = Shape::Int;
      h.value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
      return h;
    }
    if (m == 0xc0) return h;  // nil
    if (m == 0xc2 || m == 0xc3) {
      h.shape = Shape::Bool;
      h.value = m & 1u;
      return h;
    }
  }
  return read_head_of(in);
}

// How `skip_values` treats what it steps over.
struct SkipRules {
  // Arrays and maps open at once (the outermost counts as one); opening one more is TooDeep.
  // An empty array or map counts as opened.
  std::uint64_t max_depth = UINT64_MAX;
  // When true, only markers and length or count fields must be within the input: a body, a
  // number's bytes or an ext's type byte may run past the end. Stepping over them may leave the
  // offset past the end (the value is incomplete), and a value still to read then has no
  // marker. When false, a cut body is ShortBody and a cut number ShortHead.
  bool body_may_run_past_end = false;
};

// Where stepping over values stopped, and why.
struct SkipFault {
  HeadCut cut = HeadCut::NoMarker;
  std::size_t offset = 0;  // the start of the value that could not be read
};

// Steps over `count` whole values starting at `pos`; the offset just past them. Iterative:
// nesting costs no call stack, and each head read takes at least one byte of the input, so the
// walk ends within the input's length.
Expected<std::size_t, SkipFault> skip_values(std::span<const std::uint8_t> in, std::size_t pos, std::uint64_t count,
                                             SkipRules rules = {});

// A walk over values that can stop where its input ends and go on once more input has arrived
// (the input then starts with the same bytes and is longer).
struct SkipProgress {
  std::size_t pos = 0;        // the start of the next head to read (may lie past the input's end)
  std::uint64_t pending = 1;  // values still to step over, nested ones included
};

// Steps over values from `progress` on, with `rules` but no depth bound (`max_depth` is not
// looked at). When none is pending, the offset just past them. Otherwise the fault that stopped
// the walk; `progress` then holds the end of the last whole head, so that a later call with a
// longer input reads each head once: the cost of a value read in many pieces stays linear.
Expected<std::size_t, SkipFault> skip_more(std::span<const std::uint8_t> in, SkipProgress& progress,
                                           SkipRules rules = {});

// ---------------------------------------------------------------------------------------------
// Writing heads
//
// Each function below chooses the smallest form for its value and hands the head to `place`,
// which puts the bytes where its writer writes and whose result it returns: `place(marker)` for
// a head that is its marker alone, `place(marker, field, width)` for a marker followed by the
// low `width` bytes (1 to 8) of `field`, big-endian. Each writer places the bytes as suits it
// (a push per byte, stores at a pointer, one write through a byte writer), allocating nothing
// of its own, and a one-byte head stays a single store whatever the compiler inlines. Without a
// `place` the head comes back as `HeadBytes`.

// A head as written: at most nine bytes, held by value (no allocation).
struct HeadBytes {
  std::array<std::uint8_t, 9> bytes{};
  std::uint8_t size = 0;

  const std::uint8_t* begin() const { return bytes.data(); }
  const std::uint8_t* end() const { return bytes.data() + size; }
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// Stores `marker` and the low `width` bytes of `field`, big-endian, at `out`; the bytes stored.
constexpr std::size_t store_head(std::uint8_t* out, std::uint8_t marker, std::uint64_t field, std::size_t width) {
  out[0] = marker;
  for (std::size_t i = 0; i < width; ++i) out[1 + i] = static_cast<std::uint8_t>(field >> (8 * (width - 1 - i)));
  return 1 + width;
}

// The placing that keeps the head as `HeadBytes`.
struct KeepHead {
  constexpr HeadBytes operator()(std::uint8_t marker) const { return (*this)(marker, 0, 0); }
  constexpr HeadBytes operator()(std::uint8_t marker, std::uint64_t field, std::size_t width) const {
    HeadBytes h;
    h.size = static_cast<std::uint8_t>(store_head(h.bytes.data(), marker, field, width));
    return h;
  }
};

// `marker` followed by the low `width` bytes of `field`: a number of fixed width such as 0xce
// and four bytes, whatever the value.
template <typename Place = KeepHead>
constexpr decltype(auto) fixed_head(std::uint8_t marker, std::uint64_t field, std::size_t width, Place place = {}) {
  return place(marker, field, width);
}

// The head of a length or count `n` in the smallest form: the fix form `kFix` | n when there
// is one (`kFix` not 0) and `n` is at most `kFixMax`, else the first of the 8-bit (when `k8` is
// not 0), 16-bit and 32-bit forms that holds it. A length above 2^32 - 1 has no form: the
// 32-bit field then holds its low bits, and writers refuse such lengths before they get here.
template <std::uint8_t kFix, std::uint64_t kFixMax, std::uint8_t k8, std::uint8_t k16, std::uint8_t k32>
struct LengthHead {
  template <typename Place = KeepHead>
  constexpr decltype(auto) operator()(std::uint64_t n, Place place = {}) const {
    if constexpr (kFix != 0) {
      if (n <= kFixMax) return place(static_cast<std::uint8_t>(kFix | n));
    }
    if constexpr (k8 != 0) {
      if (n <= 0xff) return place(k8, n, 1);
    }
    if (n <= 0xffff) return place(k16, n, 2);
    return place(k32, n, 4);
  }
};

// Strings: fixstr up to 31 bytes, then 0xd9, 0xda, 0xdb.
inline constexpr LengthHead<0xa0, 31, 0xd9, 0xda, 0xdb> str_head{};
// Binaries: 0xc4 (also for length 0), 0xc5, 0xc6.
inline constexpr LengthHead<0, 0, 0xc4, 0xc5, 0xc6> bin_head{};
// The longest binary whose head and body together take at most `room` bytes (0 also when not
// even an empty one fits): what a record of a given limit can carry as one binary.
constexpr std::uint64_t longest_bin_body(std::uint64_t room) {
  // A body of n bytes takes n + 2, n + 3 or n + 5 with its head, more for every longer body:
  // the longest that fits is one of room - 2 to room - 5.
  for (std::uint64_t head = 2; head <= 5; ++head) {
    if (room >= head && room - head + bin_head(room - head).size <= room) return room - head;
  }
  return 0;
}
// Arrays: fixarray up to 15 items, then 0xdc, 0xdd.
inline constexpr LengthHead<0x90, 15, 0, 0xdc, 0xdd> array_head{};
// Maps: fixmap up to 15 pairs, then 0xde, 0xdf.
inline constexpr LengthHead<0x80, 15, 0, 0xde, 0xdf> map_head{};
// The length of an ext that has no fixext form: 0xc7, 0xc8, 0xc9 (the type byte follows).
inline constexpr LengthHead<0, 0, 0xc7, 0xc8, 0xc9> ext_length_head{};

// An unsigned integer: positive fixint, then 0xcc, 0xcd, 0xce, 0xcf.
template <typename Place = KeepHead>
constexpr decltype(auto) uint_head(std::uint64_t v, Place place = {}) {
  if (v <= 0x7f) return place(static_cast<std::uint8_t>(v));
  if (v <= 0xff) return place(0xcc, v, 1);
  if (v <= 0xffff) return place(0xcd, v, 2);
  if (v <= 0xffffffffu) return place(0xce, v, 4);
  return place(0xcf, v, 8);
}

// A signed integer: a non-negative one takes the unsigned forms, a negative one negative
// fixint, then 0xd0, 0xd1, 0xd2, 0xd3.
template <typename Place = KeepHead>
constexpr decltype(auto) int_head(std::int64_t v, Place place = {}) {
  if (v >= 0) return uint_head(static_cast<std::uint64_t>(v), place);
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) return place(static_cast<std::uint8_t>(bits));
  if (v >= -128) return place(0xd0, bits, 1);
  if (v >= -32768) return place(0xd1, bits, 2);
  if (v >= -2147483648LL) return place(0xd2, bits, 4);
  return place(0xd3, bits, 8);
}

// An ext of `length` data bytes: fixext for 1, 2, 4, 8 and 16, else 0xc7, 0xc8, 0xc9; the type
// byte ends the head (it is the field's lowest byte).
template <typename Place = KeepHead>
constexpr decltype(auto) ext_head(std::int8_t type, std::uint64_t length, Place place = {}) {
  const auto t = static_cast<std::uint8_t>(type);
  switch (length) {
    case 1: return place(0xd4, t, 1);
    case 2: return place(0xd5, t, 1);
    case 4: return place(0xd6, t, 1);
    case 8: return place(0xd7, t, 1);
    case 16: return place(0xd8, t, 1);
    default: break;
  }
  // The length's own width, one byte more for the type.
  return ext_length_head(length, [&](std::uint8_t marker, std::uint64_t n, std::size_t width) {
    return place(marker, (n << 8) | t, width + 1);
  });
}

}  // namespace lumo::msgpack
