/*
 * Turns float coordinates into fixed-point values with four fractional bits (bits = value × 16,
 * rounded, wrapped to 32 bits) and builds positions from them, failing on NaN or infinity.
 * Distances are compared in these same units: distance_squared saturates instead of overflowing,
 * and channels_in_range marks each peer channel whose position is close enough to this side's
 * position on that channel, or to the origin when this side has none.
 */
#include "lumo/common/position.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumo::wire {

Expected<Fixed, NonFiniteCoordinate> fixed_from_float(float value) {
  if (std::isnan(value)) return unexpected(NonFiniteCoordinate{true});
  if (std::isinf(value)) return unexpected(NonFiniteCoordinate{false});
  if (value == 0.0f || std::fpclassify(value) == FP_SUBNORMAL) return Fixed{0};
  // value x 16 is exact in double; floats of magnitude 2^19 or more are already whole
  // multiples of 1/16, so only smaller values need rounding (ties to even).
  double scaled = static_cast<double>(value) * 16.0;
  double rounded = std::abs(scaled) < 9007199254740992.0 ? std::nearbyint(scaled) : scaled;
  // Wrap modulo 2^32 (exact for whole doubles).
  double wrapped = std::fmod(rounded, 4294967296.0);
  // A negative remainder is moved into 0..2^32, so -1.0 gives -16, then 4294967280, which reads
  // back as int32 -16.
  if (wrapped < 0) wrapped += 4294967296.0;
  auto bits = static_cast<uint32_t>(static_cast<uint64_t>(wrapped));
  return Fixed{static_cast<int32_t>(bits)};
}

Expected<Position, NonFiniteCoordinate> Position::create(uint8_t channel, float x, float y, float z) {
  auto fx = fixed_from_float(x);
  if (!fx) return unexpected(fx.error());
  auto fy = fixed_from_float(y);
  if (!fy) return unexpected(fy.error());
  auto fz = fixed_from_float(z);
  if (!fz) return unexpected(fz.error());
  return Position{*fx, *fy, *fz, channel};
}

namespace {
// Clamping each difference to the int32 range keeps its square at most 2^62, so a single square
// never overflows int64.
int64_t saturating_sub32(int32_t a, int32_t b) {
  int64_t d = int64_t{a} - int64_t{b};
  return std::clamp<int64_t>(d, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}
int64_t saturating_add64(int64_t a, int64_t b) {
  // Both are non-negative squares here.
  if (a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}
}  // namespace

int32_t Position::distance_squared(const Position& a, const Position& b) {
  int64_t dx = saturating_sub32(a.x.bits, b.x.bits);
  int64_t dy = saturating_sub32(a.y.bits, b.y.bits);
  int64_t dz = saturating_sub32(a.z.bits, b.z.bits);
  int64_t s = saturating_add64(dx * dx, dy * dy);
  s = saturating_add64(s, dz * dz);
  // Squares are in 1/256 units and the shift by 4 gives 1/16 units: x of 1.0 against 0.0 gives 16²
  // = 256, then 16.
  return static_cast<int32_t>(std::min<int64_t>(s >> 4, std::numeric_limits<int32_t>::max()));
}

ChannelMask channels_in_range(std::span<const Position> peer, std::span<const Position> own) {
  ChannelMask mask;
  for (const Position& p : peer) {
    // `own` must be sorted by channel for this binary search; channels fold modulo 64, so 0 and 64
    // set the same bit.
    auto it = std::lower_bound(own.begin(), own.end(), p.channel,
                               [](const Position& o, uint8_t ch) { return o.channel < ch; });
    Position mine = (it != own.end() && it->channel == p.channel) ? *it : Position::at_origin(p.channel);
    if (Position::distance_squared(mine, p) <= kInRangeDistanceSquared) {
      mask.bits |= uint64_t{1} << (p.channel % 64);
    }
  }
  return mask;
}

}  // namespace lumo::wire
