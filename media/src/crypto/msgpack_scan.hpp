#pragma once
// A small MessagePack scanner over untrusted bytes: reads one head at a time and never reads
// past its input. The sealed forms are parsed with it, byte for byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lumo::crypto::detail {

enum class HeadType { Nil, Bool, Int, Float, Str, Bin, Ext, Array, Map };

struct Head {
  HeadType type = HeadType::Nil;
  std::size_t size = 0;        // bytes of the head itself
  std::uint64_t length = 0;    // Str/Bin/Ext: payload bytes; Array: elements; Map: pairs
  bool negative = false;       // Int: the value is below zero
  std::uint64_t magnitude = 0; // Int: the value (non-negative), or its two's complement bits
};

// The head at `pos`, or nullopt when the input ends inside it or the marker is C1.
std::optional<Head> read_head(std::span<const std::uint8_t> in, std::size_t pos);

// A non-negative integer at `pos` that fits `max`, with the offset after it.
std::optional<std::pair<std::uint64_t, std::size_t>> read_uint_at(std::span<const std::uint8_t> in,
                                                                   std::size_t pos, std::uint64_t max);

// Steps over `count` complete values starting at `pos`; the offset after them, or nullopt
// when they do not end within the input. Iterative: nesting depth costs no stack.
std::optional<std::size_t> skip_values(std::span<const std::uint8_t> in, std::size_t pos, std::uint64_t count);

}  // namespace lumo::crypto::detail
