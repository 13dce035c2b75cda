/*
 * Decodes MessagePack heads at an offset into a Head giving the kind, the head's own size and
 * either a length or an integer, and steps over whole values by walking those heads. read_head is
 * the one decoder: read_uint_at narrows its result to bounded non-negative integers, and
 * skip_values loops over it. A head that would run past the input, and marker 0xC1, gives nullopt.
 */
#include "msgpack_scan.hpp"

namespace lumo::crypto::detail {

namespace {

// Reads n bytes at pos as a big-endian number, so bytes 0x01 0x2C with n = 2 give 300; it checks
// no bounds, so every caller first checks that 1 + n bytes remain.
std::uint64_t be(std::span<const std::uint8_t> in, std::size_t pos, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | in[pos + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

std::optional<Head> read_head(std::span<const std::uint8_t> in, std::size_t pos) {
  if (pos >= in.size()) return std::nullopt;
  const std::uint8_t m = in[pos];
  const std::size_t avail = in.size() - pos;
  Head h;
  // For heads whose length follows the marker in n bytes, size counts the marker plus that field,
  // and length is the payload size or element count still to come.
  auto sized = [&](HeadType type, int n) -> std::optional<Head> {
    if (avail < 1 + static_cast<std::size_t>(n)) return std::nullopt;
    h.type = type;
    h.size = 1 + static_cast<std::size_t>(n);
    h.length = be(in, pos + 1, n);
    return h;
  };
  // Signed values are sign-extended by shifting their bytes to the top of 64 bits and back
  // arithmetically: n = 2 with bytes 0xFF 0xFE gives shift 48 and value -2. magnitude then holds
  // the two's-complement bits, not the absolute value, and negative tells them apart.
  auto integer = [&](int n, bool is_signed) -> std::optional<Head> {
    if (avail < 1 + static_cast<std::size_t>(n)) return std::nullopt;
    h.type = HeadType::Int;
    h.size = 1 + static_cast<std::size_t>(n);
    std::uint64_t bits = be(in, pos + 1, n);
    if (is_signed) {
      const int shift = 64 - 8 * n;
      const auto value = static_cast<std::int64_t>(bits << shift) >> shift;
      h.negative = value < 0;
      h.magnitude = static_cast<std::uint64_t>(value);
    } else {
      h.magnitude = bits;
    }
    return h;
  };
  // Extension heads count the marker, the length field if any, and the one type byte, so ext 8
  // needs 3 bytes and fixext 2; length is the data size, read or fixed by the marker.
  auto ext = [&](int len_bytes, std::uint64_t fixed) -> std::optional<Head> {
    const std::size_t need = 1 + static_cast<std::size_t>(len_bytes) + 1;
    if (avail < need) return std::nullopt;
    h.type = HeadType::Ext;
    h.size = need;
    h.length = len_bytes > 0 ? be(in, pos + 1, len_bytes) : fixed;
    return h;
  };

  if (m <= 0x7F) {
    h.type = HeadType::Int;
    h.size = 1;
    h.magnitude = m;
    return h;
  }
  // Negative fixint: 0xFF becomes magnitude 0xFFFFFFFFFFFFFFFF, the bits of -1.
  if (m >= 0xE0) {
    h.type = HeadType::Int;
    h.size = 1;
    h.negative = true;
    h.magnitude = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
    return h;
  }
  // Fix forms hold the count in the marker: 0x93 is an array of 3, 0xA5 a string of 5 bytes.
  if (m <= 0x8F) return h.type = HeadType::Map, h.size = 1, h.length = m & 0x0F, h;
  if (m <= 0x9F) return h.type = HeadType::Array, h.size = 1, h.length = m & 0x0F, h;
  if (m <= 0xBF) return h.type = HeadType::Str, h.size = 1, h.length = m & 0x1F, h;
  switch (m) {
    case 0xC0: return h.type = HeadType::Nil, h.size = 1, h;
    case 0xC1: return std::nullopt;
    case 0xC2:
    case 0xC3: return h.type = HeadType::Bool, h.size = 1, h;
    case 0xC4: return sized(HeadType::Bin, 1);
    case 0xC5: return sized(HeadType::Bin, 2);
    case 0xC6: return sized(HeadType::Bin, 4);
    case 0xC7: return ext(1, 0);
    case 0xC8: return ext(2, 0);
    case 0xC9: return ext(4, 0);
    // Float sizes include their 4 or 8 data bytes and set no length, so skipping passes them by
    // size alone.
    case 0xCA: return avail < 5 ? std::nullopt : std::optional<Head>((h.type = HeadType::Float, h.size = 5, h));
    case 0xCB: return avail < 9 ? std::nullopt : std::optional<Head>((h.type = HeadType::Float, h.size = 9, h));
    case 0xCC: return integer(1, false);
    case 0xCD: return integer(2, false);
    case 0xCE: return integer(4, false);
    case 0xCF: return integer(8, false);
    case 0xD0: return integer(1, true);
    case 0xD1: return integer(2, true);
    case 0xD2: return integer(4, true);
    case 0xD3: return integer(8, true);
    case 0xD4: return ext(0, 1);
    case 0xD5: return ext(0, 2);
    case 0xD6: return ext(0, 4);
    case 0xD7: return ext(0, 8);
    case 0xD8: return ext(0, 16);
    case 0xD9: return sized(HeadType::Str, 1);
    case 0xDA: return sized(HeadType::Str, 2);
    case 0xDB: return sized(HeadType::Str, 4);
    case 0xDC: return sized(HeadType::Array, 2);
    case 0xDD: return sized(HeadType::Array, 4);
    case 0xDE: return sized(HeadType::Map, 2);
    case 0xDF: return sized(HeadType::Map, 4);
    default: return std::nullopt;
  }
}

std::optional<std::pair<std::uint64_t, std::size_t>> read_uint_at(std::span<const std::uint8_t> in,
                                                                   std::size_t pos, std::uint64_t max) {
  auto h = read_head(in, pos);
  if (!h || h->type != HeadType::Int || h->negative || h->magnitude > max) return std::nullopt;
  return std::pair{h->magnitude, pos + h->size};
}

// Walks values without recursion; pending counts values still owed. Count 1 over 0x92 0x01 0xA2
// 'a' 'b' reads the array (pending 2), the 1 (pending 1), then the string and its 2 bytes,
// returning 5.
std::optional<std::size_t> skip_values(std::span<const std::uint8_t> in, std::size_t pos, std::uint64_t count) {
  std::uint64_t pending = count;
  while (pending > 0) {
    auto h = read_head(in, pos);
    if (!h) return std::nullopt;
    pos += h->size;
    --pending;
    switch (h->type) {
      case HeadType::Str:
      case HeadType::Bin:
      case HeadType::Ext:
        // The head read leaves pos within the input, so this subtraction cannot wrap.
        if (h->length > in.size() - pos) return std::nullopt;
        pos += static_cast<std::size_t>(h->length);
        break;
      // pending stays at most the bytes left, so adding a 32-bit count cannot overflow and the
      // loop runs at most once per byte.
      case HeadType::Array: pending += h->length; break;
      case HeadType::Map: pending += 2 * h->length; break;
      default: break;
    }
    // Every value takes at least one byte.
    if (pending > in.size() - pos) return std::nullopt;
  }
  return pos;
}

}  // namespace lumo::crypto::detail
