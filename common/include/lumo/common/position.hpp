#pragma once
// Sender positions on the 64 voice channels, as fixed-point coordinates with 4 fraction
// bits (raw value = coordinate x 16), and the 64-bit channel mask.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "lumo/common/expected.hpp"

namespace lumo::wire {

class MsgpackWriter;

inline constexpr uint8_t kMaxChannel = 63;
inline constexpr size_t kMaxPositions = 12;

// A channel above 63.
struct InvalidChannelError {
  std::string_view message() const { return "invalid channel"; }
  friend bool operator==(const InvalidChannelError&, const InvalidChannelError&) = default;
};

// Refusal of a coordinate that is NaN or infinite: message() is "NaN" or "infinite".
struct NonFiniteCoordinate {
  bool is_nan = false;
  std::string_view message() const { return is_nan ? "NaN" : "infinite"; }
};

// One signed 32-bit fixed-point coordinate with 4 fraction bits.
struct Fixed {
  int32_t bits = 0;
  float to_float() const { return static_cast<float>(bits) / 16.0f; }
  friend bool operator==(const Fixed&, const Fixed&) = default;
};

// Converts a finite float to raw 1/16 units: rounded half to even, wrapping modulo 2^32.
// NaN and infinities are refused.
Expected<Fixed, NonFiniteCoordinate> fixed_from_float(float value);

struct Position {
  Fixed x;
  Fixed y;
  Fixed z;
  uint8_t channel = 0;

  // The position of `channel` at x, y, z (floats in units). The channel is taken as given:
  // callers refuse channels above 63 first. The first non-finite coordinate in the order
  // x, y, z is refused.
  static Expected<Position, NonFiniteCoordinate> create(uint8_t channel, float x, float y, float z);
  static Position at_origin(uint8_t channel) { return Position{{}, {}, {}, channel}; }
  static Position from_raw(uint8_t channel, int32_t x, int32_t y, int32_t z) {
    return Position{{x}, {y}, {z}, channel};
  }

  // Squared distance of two positions in raw 1/16 units (rounded down), between 0 and
  // 2^31 - 1; the channels are ignored.
  static int32_t distance_squared(const Position& a, const Position& b);

  // Writes the record {"x": {"bits": x}, "y": {"bits": y}, "z": {"bits": z}, "channel": c}
  // (defined with the control records).
  void write(MsgpackWriter& w) const;

  friend bool operator==(const Position&, const Position&) = default;
};

// Bit n stands for channel n.
struct ChannelMask {
  uint64_t bits = 0;

  static Expected<ChannelMask, InvalidChannelError> of_channel(uint8_t channel) {
    if (channel > kMaxChannel) return unexpected(InvalidChannelError{});
    return ChannelMask{uint64_t{1} << channel};
  }
  bool contains(uint8_t channel) const { return channel <= kMaxChannel && (bits >> channel) & 1; }
  friend bool operator==(const ChannelMask&, const ChannelMask&) = default;
};

// Squared distances of at most this many raw units (1.5 square units) are in range.
inline constexpr int32_t kInRangeDistanceSquared = 24;

// The channels on which a peer position is in range of the own position on the same
// channel (the origin where the own side has none). `own` must be sorted by channel.
ChannelMask channels_in_range(std::span<const Position> peer, std::span<const Position> own);

// At most 12 positions held inline, in insertion order.
class PositionList {
 public:
  PositionList() = default;
  PositionList(std::initializer_list<Position> items) {
    for (const auto& p : items) push_back(p);
  }

  // False (and nothing stored) when the list is full.
  bool push_back(const Position& p) {
    if (size_ == kMaxPositions) return false;
    items_[size_++] = p;
    return true;
  }
  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == kMaxPositions; }
  const Position& operator[](size_t i) const { return items_[i]; }
  Position& operator[](size_t i) { return items_[i]; }
  const Position* begin() const { return items_.data(); }
  const Position* end() const { return items_.data() + size_; }
  Position* begin() { return items_.data(); }
  Position* end() { return items_.data() + size_; }
  std::span<const Position> span() const { return {items_.data(), size_}; }
  operator std::span<const Position>() const { return span(); }

  friend bool operator==(const PositionList& a, const PositionList& b) {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; ++i) {
      if (!(a.items_[i] == b.items_[i])) return false;
    }
    return true;
  }

 private:
  std::array<Position, kMaxPositions> items_{};
  size_t size_ = 0;
};

}  // namespace lumo::wire
