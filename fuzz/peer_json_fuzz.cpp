// A peer's MessagePack value as JSON text, checked against a second, deliberately plain
// reading of the rules written out here (it calls nothing of the library): which bytes make
// exactly one value, the reader's nesting budget, which map keys JSON can name, how deep the
// text may nest, and the exact text of every kind. Checked are the one-walk writer
// (msgpack_to_json, with and without output, at a depth bound taken from the input), the text
// a peer's value gets in an event (write_peer_value_json: the value's text, or the array of
// all its bytes when JSON cannot show it), the value unpack_user_data makes of the same bytes,
// and the tree writer (msgpack_value_to_json) on the value read_msgpack_value reads.
//
// Input: one byte choosing the depth bound, then the MessagePack bytes.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "lumo/common/authorization.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"

namespace {

// ---- The plain reading --------------------------------------------------------------------

// The bytes of a string are UTF-8 when they are well-formed sequences of scalar values: no
// overlong form, no surrogate, nothing beyond U+10FFFF.
bool is_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint32_t c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3f);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) return false;
    i += len;
  }
  return true;
}

void append_quoted(const std::uint8_t* p, std::size_t n, std::string& s) {
  s += '"';
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case 0x08: s += "\\b"; break;
      case 0x09: s += "\\t"; break;
      case 0x0a: s += "\\n"; break;
      case 0x0c: s += "\\f"; break;
      case 0x0d: s += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          s += buf;
        } else {
          s.push_back(static_cast<char>(c));
        }
    }
  }
  s += '"';
}

void append_byte_array(const std::uint8_t* p, std::size_t n, std::string& s) {
  static const auto kDecimal = [] {
    std::array<std::string, 256> t;
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = std::to_string(i);
    return t;
  }();
  s += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += kDecimal[p[i]];
  }
  s += ']';
}

// Shortest decimal digits that read back as `v` at its own width, of two as short the nearer:
// what std::to_chars writes in scientific form ("d.ddde±x"; without a format it writes a large
// whole number in full, all its digits). Gives the digits (no point, no trailing zero) and the
// exponent of the first one.
template <typename F>
void shortest(F v, std::string& digits, int& exp10) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  FUZZ_CHECK(r.ec == std::errc());
  const char* e = std::find(buf, r.ptr, 'e');
  FUZZ_CHECK(e != r.ptr);
  digits.clear();
  for (const char* c = buf; c < e; ++c) {
    if (*c != '.') digits.push_back(*c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const char* x = e[1] == '+' ? e + 2 : e + 1;
  FUZZ_CHECK(std::from_chars(x, r.ptr, exp10).ptr == r.ptr);
}

// The same digits found without std::to_chars, from the C library's rounding and reading
// alone: for p digits the nearest decimal and its neighbour on the other side of `v` are the
// only candidates, and once some p-digit decimal reads back every longer length has one too,
// so the shortest length is searched by halves. A dozen formatted and read numbers per value:
// the harness runs it on one value of each width per input, to keep the faster reading above
// honest.
template <typename F>
bool digits_of_length(F v, int p, std::string& digits, int& exp10) {
  const auto reads_back = [&](const char* text) {
    if constexpr (sizeof(F) == 4) return std::strtof(text, nullptr) == v;
    else return std::strtod(text, nullptr) == v;
  };
  const double wide = static_cast<double>(v);  // positive here
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", p - 1, wide);
  std::string mantissa;
  const char* e = std::strchr(buf, 'e');
  for (const char* c = buf; c < e; ++c) {
    if (*c != '.') mantissa.push_back(*c);
  }
  const int exponent = std::atoi(e + 1);
  const std::uint64_t m = std::strtoull(mantissa.c_str(), nullptr, 10);
  const auto candidate = [&](std::uint64_t cand) {
    if (cand == 0) return false;
    char t[64];
    std::snprintf(t, sizeof t, "%llue%d", static_cast<unsigned long long>(cand), exponent - (p - 1));
    if (!reads_back(t)) return false;
    std::string d = std::to_string(cand);
    exp10 = exponent - (p - 1) + static_cast<int>(d.size()) - 1;
    while (d.size() > 1 && d.back() == '0') d.pop_back();
    digits = d;
    return true;
  };
  return candidate(m) || candidate(std::strtod(buf, nullptr) > wide ? m - 1 : m + 1);
}

template <typename F>
void shortest_by_search(F v, std::string& digits, int& exp10) {
  v = std::fabs(v);
  int low = 1, high = 17;  // digits_of_length(high) holds
  FUZZ_CHECK(digits_of_length(v, high, digits, exp10));
  while (low < high) {
    const int mid = (low + high) / 2;
    if (digits_of_length(v, mid, digits, exp10)) high = mid;
    else low = mid + 1;
  }
  FUZZ_CHECK(digits_of_length(v, low, digits, exp10));
}

// Both readings of a finite non-zero `v` agree.
template <typename F>
void check_shortest(F v) {
  std::string fast, searched;
  int fast_exp = 0, searched_exp = 0;
  shortest(v, fast, fast_exp);
  shortest_by_search(v, searched, searched_exp);
  FUZZ_CHECK(fast == searched);
  FUZZ_CHECK(fast_exp == searched_exp);
}

// Plain decimals while 10^(low) < |v| < 10^(high), an exponent beyond: f64 from 1e-5 below
// 1e16, f32 from 1e-6 below 1e13. Always a fraction or an exponent.
template <typename F>
std::string float_text(F v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const int high = sizeof(F) == 8 ? 16 : 13;
  const int low = sizeof(F) == 8 ? -5 : -6;
  std::string d;
  int e;
  shortest(v, d, e);
  std::string s = std::signbit(v) ? "-" : "";
  const int kk = e + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int n = static_cast<int>(d.size());
  if (kk > low && kk <= high) {
    if (kk <= 0) s += "0." + std::string(static_cast<std::size_t>(-kk), '0') + d;
    else if (kk >= n) s += d + std::string(static_cast<std::size_t>(kk - n), '0') + ".0";
    else s += d.substr(0, static_cast<std::size_t>(kk)) + "." + d.substr(static_cast<std::size_t>(kk));
  } else {
    s += d.substr(0, 1);
    if (n > 1) s += "." + d.substr(1);
    s += "e" + std::to_string(kk - 1);
  }
  return s;
}

// One value read from `p`, its JSON text written to `out`. Kept apart: `unread` (the bytes do
// not hold a value within the reader's budget), `unnamed` (a map key JSON cannot name) and
// `deepest` (the most arrays and objects the text nests, whatever bound a writer has); the
// value is read to its end in any case, so that a refusal of the text does not hide a refusal
// of the bytes.
struct Plain {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at = 0;
  std::uint64_t deepest = 0;
  bool unread = false, unnamed = false;
  // The first non-zero float and double of the input also have their digits searched.
  bool searched_f32 = false, searched_f64 = false;

  template <typename F>
  std::string float_number(F v, bool& searched) {
    if (!searched && v != 0) {
      searched = true;
      check_shortest(v);
    }
    return float_text(v);
  }

  void reach(std::uint64_t level) { deepest = level > deepest ? level : deepest; }

  bool have(std::size_t k) const { return n - at >= k; }
  std::uint64_t big_endian(std::size_t k) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < k; ++i) v = v << 8 | p[at + i];
    at += k;
    return v;
  }
  // Reads a length of k bytes; false when the input ends.
  bool length(std::size_t k, std::uint64_t& len) {
    if (!have(k)) return unread = true, false;
    len = big_endian(k);
    return true;
  }

  // `level`: arrays and objects around this value in the text. `key`: the value is a map key,
  // written as a member name.
  void value(std::uint32_t budget, std::uint64_t level, bool key, std::string& out) {
    if (unread) return;
    if (budget < 1 || !have(1)) return void(unread = true);
    std::uint32_t b = budget - 1;
    const std::uint8_t m = p[at++];
    // The number kinds, as text and as a member name.
    const auto number = [&](const std::string& text) {
      if (key) out += '"';
      out += text;
      if (key) out += '"';
    };
    // Arrays of byte values (binary, ext, non-UTF-8 strings): never a member name.
    const auto bytes_as_array = [&](std::size_t len, std::uint64_t levels, int ext_type, bool is_ext) {
      const std::uint8_t* data = p + at;
      at += len;
      if (key) return void(unnamed = true);
      reach(level + levels);
      if (is_ext) {
        out += "[" + std::to_string(ext_type) + ",";
        append_byte_array(data, len, out);
        out += "]";
      } else {
        append_byte_array(data, len, out);
      }
    };
    const auto string = [&](std::uint64_t len) {
      if (b < 2) return void(unread = true);
      if (!have(len)) return void(unread = true);
      if (is_utf8(p + at, len)) {
        append_quoted(p + at, len, out);
        at += len;
      } else {
        bytes_as_array(len, 1, 0, false);
      }
    };
    const auto binary = [&](std::uint64_t len) {
      if (b < 1 || !have(len)) return void(unread = true);
      bytes_as_array(len, 1, 0, false);
    };
    const auto ext = [&](std::uint64_t len) {
      if (b < 2 || !have(1 + len)) return void(unread = true);
      const int type = static_cast<std::int8_t>(p[at++]);
      bytes_as_array(len, 2, type, true);
    };
    const auto array = [&](std::uint64_t count) {
      if (b < 1) return void(unread = true);
      if (key) unnamed = true;
      reach(level + 1);
      out += "[";
      for (std::uint64_t i = 0; i < count && !unread; ++i) {
        if (i) out += ",";
        value(b - 1, level + 1, false, out);
      }
      out += "]";
    };
    const auto map = [&](std::uint64_t count) {
      if (b < 1) return void(unread = true);
      if (key) unnamed = true;
      reach(level + 1);
      out += "{";
      for (std::uint64_t i = 0; i < count && !unread; ++i) {
        if (i) out += ",";
        value(b - 1, level + 1, true, out);
        out += ":";
        value(b - 1, level + 1, false, out);
      }
      out += "}";
    };
    std::uint64_t len = 0;
    if (m <= 0x7f) return number(std::to_string(m));
    if (m >= 0xe0) return number(std::to_string(static_cast<std::int8_t>(m)));
    if ((m & 0xf0) == 0x80) return map(m & 0x0f);
    if ((m & 0xf0) == 0x90) return array(m & 0x0f);
    if ((m & 0xe0) == 0xa0) return string(m & 0x1f);
    switch (m) {
      case 0xc0:
      case 0xc1:  // reserved: read as nil
        if (key) unnamed = true;
        out += "null";
        return;
      case 0xc2: return number("false");
      case 0xc3: return number("true");
      case 0xc4: if (length(1, len)) binary(len); return;
      case 0xc5: if (length(2, len)) binary(len); return;
      case 0xc6: if (length(4, len)) binary(len); return;
      case 0xc7: if (length(1, len)) ext(len); return;
      case 0xc8: if (length(2, len)) ext(len); return;
      case 0xc9: if (length(4, len)) ext(len); return;
      case 0xca: {
        if (!length(4, len)) return;
        float f;
        const auto bits = static_cast<std::uint32_t>(len);
        std::memcpy(&f, &bits, 4);
        if (std::isfinite(f)) return number(float_number(f, searched_f32));
        if (key) unnamed = true;  // (refused either way; the text is not compared)
        out += "null";
        return;
      }
      case 0xcb: {
        if (!length(8, len)) return;
        double d;
        std::memcpy(&d, &len, 8);
        if (std::isfinite(d)) return number(float_number(d, searched_f64));
        if (key) unnamed = true;
        out += "null";
        return;
      }
      case 0xcc: if (length(1, len)) number(std::to_string(len)); return;
      case 0xcd: if (length(2, len)) number(std::to_string(len)); return;
      case 0xce: if (length(4, len)) number(std::to_string(len)); return;
      case 0xcf: if (length(8, len)) number(std::to_string(len)); return;
      case 0xd0: if (length(1, len)) number(std::to_string(static_cast<std::int8_t>(len))); return;
      case 0xd1: if (length(2, len)) number(std::to_string(static_cast<std::int16_t>(len))); return;
      case 0xd2: if (length(4, len)) number(std::to_string(static_cast<std::int32_t>(len))); return;
      case 0xd3: if (length(8, len)) number(std::to_string(static_cast<std::int64_t>(len))); return;
      case 0xd4: ext(1); return;
      case 0xd5: ext(2); return;
      case 0xd6: ext(4); return;
      case 0xd7: ext(8); return;
      case 0xd8: ext(16); return;
      case 0xd9: if (length(1, len)) string(len); return;
      case 0xda: if (length(2, len)) string(len); return;
      case 0xdb: if (length(4, len)) string(len); return;
      case 0xdc: if (length(2, len)) array(len); return;
      case 0xdd: if (length(4, len)) array(len); return;
      case 0xde: if (length(2, len)) map(len); return;
      case 0xdf: if (length(4, len)) map(len); return;
    }
    FUZZ_CHECK(!"every marker byte is handled above");
  }
};

constexpr std::uint32_t kReadBudget = 1024;

// The plain reading of the first value of `bytes`.
struct Reading {
  std::string text;
  std::size_t end;
  std::uint64_t deepest;
  bool unread, unnamed;
  // The text of the one value that the bytes hold, or nothing when they do not hold exactly
  // one value, when a key has no name, or when the text would nest deeper than `max_depth`.
  std::optional<std::string_view> whole(std::size_t size, std::uint64_t max_depth) const {
    if (unread || unnamed || end != size || deepest > max_depth) return std::nullopt;
    return text;
  }
};

// `out` is "<" (what it held before a writer appended) followed by exactly `text`.
bool appended(const std::string& out, std::string_view text) {
  return out.size() == 1 + text.size() && out[0] == '<' && std::string_view(out).substr(1) == text;
}

Reading read_plainly(lumo::wire::ByteSpan bytes) {
  Plain plain{bytes.data(), bytes.size()};
  std::string out;
  plain.value(kReadBudget, 0, false, out);
  return Reading{std::move(out), plain.at, plain.deepest, plain.unread, plain.unnamed};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumo::wire;
  if (size == 0) return 0;
  // 0 to 249 levels, or no bound of the text's own (the reader's budget bounds it).
  const std::uint32_t max_depth = data[0] < 250 ? data[0] : std::numeric_limits<std::uint32_t>::max();
  const ByteSpan bytes(data + 1, size - 1);

  const Reading plain = read_plainly(bytes);

  // The one-walk writer, writing and only checking.
  const auto expected = plain.whole(bytes.size(), max_depth);
  std::string out = "<";
  const bool wrote = msgpack_to_json(bytes, &out, max_depth);
  FUZZ_CHECK(wrote == expected.has_value());
  FUZZ_CHECK(appended(out, expected.value_or("")));
  FUZZ_CHECK(msgpack_to_json(bytes, nullptr, max_depth) == wrote);

  // A peer's value in an event: its text, or the array of all its bytes.
  const auto shown = plain.whole(bytes.size(), kPeerValueJsonDepth);
  std::string all_bytes;
  if (!shown) append_byte_array(bytes.data(), bytes.size(), all_bytes);
  const std::string_view event_text = shown ? *shown : all_bytes;
  std::string peer = "<";
  write_peer_value_json(bytes, peer);
  FUZZ_CHECK(appended(peer, event_text));
  // The value unpack_user_data makes shows as the same text.
  std::string unpacked;
  FUZZ_CHECK(msgpack_value_to_json(unpack_user_data(bytes), unpacked).has_value());
  FUZZ_CHECK(unpacked == event_text);

  // The tree writer on the first value of the bytes: no bound on the text's depth, and only a
  // key without a name refuses the text of bytes that read.
  ByteSpan rest = bytes;
  auto value = read_msgpack_value(rest, kMsgpackDepthLimit);
  FUZZ_CHECK(value.has_value() == !plain.unread);
  if (!value) return 0;
  FUZZ_CHECK(plain.end == bytes.size() - rest.size());
  std::string tree = "<";
  const bool tree_wrote = msgpack_value_to_json(*value, tree).has_value();
  FUZZ_CHECK(tree_wrote == !plain.unnamed);
  if (tree_wrote) FUZZ_CHECK(appended(tree, plain.text));
  return 0;
}
