#include "room_wire.hpp"

namespace lumo::testing::room_wire {

namespace {

void put_be(Bytes& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_be(Span in, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | in[at + i];
  return v;
}

}  // namespace

void put_varint(Bytes& out, uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    put_be(out, v | 0x4000, 2);
  } else if (v < (uint64_t{1} << 30)) {
    put_be(out, v | 0x80000000u, 4);
  } else {
    put_be(out, v | 0xc000000000000000ull, 8);
  }
}

void put_uint(Bytes& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 256) {
    out.push_back(0xcc);
    put_be(out, v, 1);
  } else if (v < 65536) {
    out.push_back(0xcd);
    put_be(out, v, 2);
  } else if (v < (uint64_t{1} << 32)) {
    out.push_back(0xce);
    put_be(out, v, 4);
  } else {
    out.push_back(0xcf);
    put_be(out, v, 8);
  }
}

void put_int(Bytes& out, int64_t v) {
  if (v >= 0) return put_uint(out, static_cast<uint64_t>(v));
  if (v >= -32) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v >= -128) {
    out.push_back(0xd0);
    put_be(out, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768) {
    out.push_back(0xd1);
    put_be(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    out.push_back(0xd2);
    put_be(out, static_cast<uint64_t>(v), 4);
  } else {
    out.push_back(0xd3);
    put_be(out, static_cast<uint64_t>(v), 8);
  }
}

std::string json_string(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

void put_str(Bytes& out, std::string_view s) {
  size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<uint8_t>(0xa0 | n));
  } else if (n < 256) {
    out.push_back(0xd9);
    put_be(out, n, 1);
  } else if (n < 65536) {
    out.push_back(0xda);
    put_be(out, n, 2);
  } else {
    out.push_back(0xdb);
    put_be(out, n, 4);
  }
  out.insert(out.end(), s.begin(), s.end());
}

void put_bin(Bytes& out, Span b) {
  size_t n = b.size();
  if (n < 256) {
    out.push_back(0xc4);
    put_be(out, n, 1);
  } else if (n < 65536) {
    out.push_back(0xc5);
    put_be(out, n, 2);
  } else {
    out.push_back(0xc6);
    put_be(out, n, 4);
  }
  out.insert(out.end(), b.begin(), b.end());
}

void put_map(Bytes& out, size_t n) {
  if (n < 16) {
    out.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(0xde);
    put_be(out, n, 2);
  } else {
    out.push_back(0xdf);
    put_be(out, n, 4);
  }
}

void put_array(Bytes& out, size_t n) {
  if (n < 16) {
    out.push_back(static_cast<uint8_t>(0x90 | n));
  } else if (n < 65536) {
    out.push_back(0xdc);
    put_be(out, n, 2);
  } else {
    out.push_back(0xdd);
    put_be(out, n, 4);
  }
}

std::optional<std::pair<uint64_t, size_t>> read_varint(Span in) {
  if (in.empty()) return std::nullopt;
  size_t n = size_t{1} << (in[0] >> 6);
  if (in.size() < n) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return std::pair{v, n};
}

namespace {

// The header of the value at `at`: how many bytes the header takes, how many payload bytes
// follow it and how many nested values (array items, map keys and values) come after.
struct Head {
  size_t header = 1;
  uint64_t payload = 0;
  uint64_t children = 0;
};

std::optional<Head> head(Span in, size_t at) {
  if (at >= in.size()) return std::nullopt;
  uint8_t m = in[at];
  auto need = [&](size_t n) { return at + 1 + n <= in.size(); };
  auto len = [&](size_t n) { return get_be(in, at + 1, n); };
  if (m <= 0x7f || m >= 0xe0) return Head{};
  if ((m & 0xf0) == 0x80) return Head{1, 0, uint64_t{m & 0x0fu} * 2};
  if ((m & 0xf0) == 0x90) return Head{1, 0, m & 0x0fu};
  if ((m & 0xe0) == 0xa0) return Head{1, m & 0x1fu, 0};
  switch (m) {
    case 0xc0: case 0xc2: case 0xc3: return Head{};
    case 0xcc: case 0xd0: return Head{2, 0, 0};
    case 0xcd: case 0xd1: return Head{3, 0, 0};
    case 0xce: case 0xd2: case 0xca: return Head{5, 0, 0};
    case 0xcf: case 0xd3: case 0xcb: return Head{9, 0, 0};
    case 0xc4: case 0xd9: if (!need(1)) return std::nullopt; return Head{2, len(1), 0};
    case 0xc5: case 0xda: if (!need(2)) return std::nullopt; return Head{3, len(2), 0};
    case 0xc6: case 0xdb: if (!need(4)) return std::nullopt; return Head{5, len(4), 0};
    case 0xdc: if (!need(2)) return std::nullopt; return Head{3, 0, len(2)};
    case 0xdd: if (!need(4)) return std::nullopt; return Head{5, 0, len(4)};
    case 0xde: if (!need(2)) return std::nullopt; return Head{3, 0, len(2) * 2};
    case 0xdf: if (!need(4)) return std::nullopt; return Head{5, 0, len(4) * 2};
    case 0xd4: return Head{3, 0, 0};
    case 0xd5: return Head{4, 0, 0};
    case 0xd6: return Head{6, 0, 0};
    case 0xd7: return Head{10, 0, 0};
    case 0xd8: return Head{18, 0, 0};
    case 0xc7: if (!need(1)) return std::nullopt; return Head{3, len(1), 0};
    case 0xc8: if (!need(2)) return std::nullopt; return Head{4, len(2), 0};
    case 0xc9: if (!need(4)) return std::nullopt; return Head{6, len(4), 0};
    default: return std::nullopt;  // 0xc1
  }
}

}  // namespace

std::optional<size_t> value_size(Span in) {
  // Walks iteratively: `pending` counts the values still to be read.
  size_t at = 0;
  uint64_t pending = 1;
  while (pending > 0) {
    auto h = head(in, at);
    if (!h) return std::nullopt;
    if (h->payload > in.size() || at + h->header + h->payload > in.size()) return std::nullopt;
    if (h->children > in.size()) return std::nullopt;  // cannot fit: every value takes a byte
    at += h->header + h->payload;
    pending = pending - 1 + h->children;
  }
  return at;
}

std::optional<std::vector<std::pair<std::string, Span>>> map_entries(Span value) {
  auto h = head(value, 0);
  if (!h || value.empty()) return std::nullopt;
  uint8_t m = value[0];
  if ((m & 0xf0) != 0x80 && m != 0xde && m != 0xdf) return std::nullopt;
  std::vector<std::pair<std::string, Span>> out;
  size_t at = h->header;
  for (uint64_t i = 0; i < h->children / 2; ++i) {
    auto ks = value_size(value.subspan(at));
    if (!ks) return std::nullopt;
    auto key = read_str(value.subspan(at, *ks));
    at += *ks;
    auto vs = value_size(value.subspan(at));
    if (!vs) return std::nullopt;
    if (key) out.emplace_back(std::move(*key), value.subspan(at, *vs));
    at += *vs;
  }
  return out;
}

std::optional<Span> field(const std::vector<std::pair<std::string, Span>>& entries, std::string_view key) {
  for (const auto& [k, v] : entries)
    if (k == key) return v;
  return std::nullopt;
}

std::optional<std::vector<Span>> array_items(Span value) {
  auto h = head(value, 0);
  if (!h || value.empty()) return std::nullopt;
  uint8_t m = value[0];
  if ((m & 0xf0) != 0x90 && m != 0xdc && m != 0xdd) return std::nullopt;
  std::vector<Span> out;
  size_t at = h->header;
  for (uint64_t i = 0; i < h->children; ++i) {
    auto s = value_size(value.subspan(at));
    if (!s) return std::nullopt;
    out.push_back(value.subspan(at, *s));
    at += *s;
  }
  return out;
}

std::optional<std::pair<uint64_t, size_t>> read_uint_prefix(Span in) {
  if (in.empty()) return std::nullopt;
  uint8_t m = in[0];
  if (m <= 0x7f) return std::pair<uint64_t, size_t>{m, 1};
  size_t n = 0;
  bool is_signed = false;
  switch (m) {
    case 0xcc: n = 1; break;
    case 0xcd: n = 2; break;
    case 0xce: n = 4; break;
    case 0xcf: n = 8; break;
    case 0xd0: n = 1; is_signed = true; break;
    case 0xd1: n = 2; is_signed = true; break;
    case 0xd2: n = 4; is_signed = true; break;
    case 0xd3: n = 8; is_signed = true; break;
    default: return std::nullopt;
  }
  if (in.size() < 1 + n) return std::nullopt;
  if (is_signed && (in[1] & 0x80) != 0) return std::nullopt;
  return std::pair{get_be(in, 1, n), 1 + n};
}

std::optional<uint64_t> read_uint(Span value) {
  auto r = read_uint_prefix(value);
  if (!r) return std::nullopt;
  return r->first;
}

std::optional<std::string> read_str(Span value) {
  auto h = head(value, 0);
  if (!h || value.empty()) return std::nullopt;
  uint8_t m = value[0];
  if ((m & 0xe0) != 0xa0 && m != 0xd9 && m != 0xda && m != 0xdb) return std::nullopt;
  if (h->header + h->payload > value.size()) return std::nullopt;
  return std::string(value.begin() + static_cast<std::ptrdiff_t>(h->header),
                     value.begin() + static_cast<std::ptrdiff_t>(h->header + h->payload));
}

std::optional<Bytes> read_bin(Span value) {
  auto h = head(value, 0);
  if (!h || value.empty()) return std::nullopt;
  uint8_t m = value[0];
  if (m != 0xc4 && m != 0xc5 && m != 0xc6) return std::nullopt;
  if (h->header + h->payload > value.size()) return std::nullopt;
  return Bytes(value.begin() + static_cast<std::ptrdiff_t>(h->header),
               value.begin() + static_cast<std::ptrdiff_t>(h->header + h->payload));
}

std::optional<bool> read_bool(Span value) {
  if (value.empty()) return std::nullopt;
  if (value[0] == 0xc2) return false;
  if (value[0] == 0xc3) return true;
  return std::nullopt;
}

bool is_nil(Span value) { return !value.empty() && value[0] == 0xc0; }

namespace {
constexpr uint64_t kPeerBits = (uint64_t{0xf} << 1) | (uint64_t{0xf} << 8) | (uint64_t{0xff} << 24) |
                               (uint64_t{0xffff} << 37);
}

uint32_t address_peer(uint64_t a) {
  return static_cast<uint32_t>(((a >> 1) & 0xf) | (((a >> 8) & 0xf) << 4) | (((a >> 24) & 0xff) << 8) |
                               (((a >> 37) & 0xffff) << 16));
}

uint64_t address_with_peer(uint64_t a, uint32_t p) {
  uint64_t v = p;
  uint64_t bits = ((v & 0xf) << 1) | (((v >> 4) & 0xf) << 8) | (((v >> 8) & 0xff) << 24) | (((v >> 16) & 0xffff) << 37);
  return (a & ~kPeerBits) | bits;
}

}  // namespace lumo::testing::room_wire
