#pragma once
// The one place that knows MessagePack's markers: what a marker announces, how long its head
// is, and how to step over whole values. Every MessagePack reader of the project (the value
// codec, the datagram and record readers, the sealed-form scanner, the socket message lengths)
// reads heads here and keeps only its own rules and error texts.
//
// A head is the marker and the fixed-size fields after it (a number, a length or count, an ext
// type); the body of a string, binary or ext follows it, the items of an array or map are the
// values that follow.
//
//   auto head = msgpack::read_head(bytes);        // Expected<Head, HeadCut>
//   if (head && head->shape == msgpack::Shape::Array) { ... head->value items follow ... }
//
// Pure functions over byte spans: no allocation except the open-container stack of a depth-
// bounded skip, no state, safe from any thread.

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
Expected<Head, HeadCut> read_head(std::span<const std::uint8_t> in);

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

}  // namespace lumo::msgpack
