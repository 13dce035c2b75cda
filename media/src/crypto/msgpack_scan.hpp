#pragma once
// The sealed forms' view of MessagePack over untrusted bytes: heads read by
// lumo/common/msgpack_head.hpp at an offset, with every failure (the input ends inside a head,
// marker 0xc1, an offset past the end) as nullopt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "lumo/common/msgpack_head.hpp"

namespace lumo::crypto::detail {

using msgpack::Head;
using msgpack::Shape;

// The head at `pos`.
inline std::optional<Head> read_head(std::span<const std::uint8_t> in, std::size_t pos) {
  if (pos > in.size()) return std::nullopt;
  auto head = msgpack::read_head(in.subspan(pos));
  if (!head || head->shape == Shape::Reserved) return std::nullopt;
  return *head;
}

// A non-negative integer at `pos` that fits `max`, with the offset after it.
inline std::optional<std::pair<std::uint64_t, std::size_t>> read_uint_at(std::span<const std::uint8_t> in,
                                                                         std::size_t pos, std::uint64_t max) {
  auto h = read_head(in, pos);
  if (!h || !h->is_integer() || h->is_negative() || h->value > max) return std::nullopt;
  return std::pair{h->value, pos + h->size};
}

// Steps over `count` complete values starting at `pos`; the offset after them, or nullopt
// when they do not end within the input.
inline std::optional<std::size_t> skip_values(std::span<const std::uint8_t> in, std::size_t pos, std::uint64_t count) {
  auto end = msgpack::skip_values(in, pos, count);
  if (!end) return std::nullopt;
  return *end;
}

}  // namespace lumo::crypto::detail
