// Readers of the records the client receives: BidiHelloResponse and UniHello.
//
// The rules follow the usual self-describing record decoding: an enumeration is a
// one-entry map from the variant identifier (name, or index) to its body; a record body is
// a map keyed by field name or index, an array of the fields in order, or a bin whose bytes
// are the fields' values. Unknown fields are read and discarded within a nesting budget.

#include <cmath>
#include <cstring>
#include <string>

#include "lumo/common/records.hpp"
#include "try.hpp"

namespace lumo::wire {

std::string RecordReadError::debug() const { return "RecordReadError(" + debug_quoted(text_) + ")"; }

namespace {

std::string marker_name(uint8_t m) {
  auto with = [](const char* name, unsigned n) { return std::string(name) + "(" + std::to_string(n) + ")"; };
  if (m <= 0x7f) return with("FixPos", m);
  if (m >= 0xe0) return "FixNeg(" + std::to_string(static_cast<int8_t>(m)) + ")";
  if (m >= 0x80 && m <= 0x8f) return with("FixMap", m - 0x80u);
  if (m >= 0x90 && m <= 0x9f) return with("FixArray", m - 0x90u);
  if (m >= 0xa0 && m <= 0xbf) return with("FixStr", m - 0xa0u);
  switch (m) {
    case 0xc0: return "Null";
    case 0xc1: return "Reserved";
    case 0xc2: return "False";
    case 0xc3: return "True";
    case 0xc4: return "Bin8";
    case 0xc5: return "Bin16";
    case 0xc6: return "Bin32";
    case 0xc7: return "Ext8";
    case 0xc8: return "Ext16";
    case 0xc9: return "Ext32";
    case 0xca: return "F32";
    case 0xcb: return "F64";
    case 0xcc: return "U8";
    case 0xcd: return "U16";
    case 0xce: return "U32";
    case 0xcf: return "U64";
    case 0xd0: return "I8";
    case 0xd1: return "I16";
    case 0xd2: return "I32";
    case 0xd3: return "I64";
    case 0xd4: return "FixExt1";
    case 0xd5: return "FixExt2";
    case 0xd6: return "FixExt4";
    case 0xd7: return "FixExt8";
    case 0xd8: return "FixExt16";
    case 0xd9: return "Str8";
    case 0xda: return "Str16";
    case 0xdb: return "Str32";
    case 0xdc: return "Array16";
    case 0xdd: return "Array32";
    case 0xde: return "Map16";
    default: return "Map32";
  }
}

// One step of UTF-8 decoding at `i`: a valid sequence of `len` bytes, or an invalid one
// whose first `len` bytes (at least 1) are to be replaced; `incomplete` when the input
// ends inside an otherwise valid sequence.
struct Utf8Step {
  bool valid;
  bool incomplete;
  size_t len;
};

Utf8Step utf8_step(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return {true, false, 1};
  size_t width = (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
  if (width == 0 || b == 0xc0 || b == 0xc1 || b > 0xf4) return {false, false, 1};
  uint8_t lo = 0x80, hi = 0xbf;  // valid range of the second byte
  if (b == 0xe0) lo = 0xa0;
  if (b == 0xed) hi = 0x9f;
  if (b == 0xf0) lo = 0x90;
  if (b == 0xf4) hi = 0x8f;
  for (size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {false, true, k};
    auto c = static_cast<uint8_t>(s[i + k]);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
    if (c < l || c > h) return {false, false, k};
  }
  return {true, false, width};
}

// A description of the first invalid UTF-8 sequence, e.g. "invalid utf-8 sequence of 1
// bytes from index 0" or "incomplete utf-8 byte sequence from index 2".
std::string utf8_error_detail(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Utf8Step step = utf8_step(s, i);
    if (step.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    if (!step.valid) {
      return "invalid utf-8 sequence of " + std::to_string(step.len) + " bytes from index " + std::to_string(i);
    }
    i += step.len;
  }
  return "";
}

// The text with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    Utf8Step step = utf8_step(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.len;
  }
  return out;
}

enum class Type { Nil, Bool, UInt, SInt, Float, Str, Bin, Array, Map, Ext, Reserved };

// One value as far as the record rules look at it: its kind and marker, a scalar's value,
// the bytes of a string or bin, the length of an array or map (whose content follows).
struct Head {
  Type type = Type::Nil;
  uint8_t marker = 0;
  bool b = false;
  uint64_t u = 0;       // UInt, and SInt values that are not negative
  int64_t i = 0;        // SInt
  bool negative = false;
  double f = 0;
  bool f32 = false;
  uint64_t len = 0;     // Array, Map
  std::string bytes;    // Str, Bin
};

constexpr const char* kMarkerEof = "IO error while reading marker: failed to fill whole buffer";
constexpr const char* kDataEof = "IO error while reading data: failed to fill whole buffer";
constexpr uint32_t kDepthBudget = 1024;

using Err = RecordReadError;
template <typename T>
using Result = Expected<T, RecordReadError>;

enum class FieldType { String, U64, I32 };

struct FieldValue {
  std::string text;
  uint64_t u = 0;
  int64_t i = 0;
};

struct StructDesc {
  const char* expecting;               // "struct HelloSocket"
  std::vector<std::string_view> names;
  std::vector<FieldType> types;
};

class Decoder {
 public:
  explicit Decoder(ByteSpan bytes) : r_(bytes) {}

  // Reads the next value's head (a string's or bin's bytes included).
  Result<Head> head() {
    auto peeked = r_.peek_marker();
    if (!peeked) return unexpected(Err(kMarkerEof));
    Head h;
    const uint8_t m = *peeked;
    h.marker = m;
    h.type = classify(m);
    switch (h.type) {
      case Type::Reserved:
        return h;  // not consumed: every reader refuses it
      case Type::Nil:
        LUMO_TRY_VOID(io(r_.read_nil()));
        return h;
      case Type::Bool: {
        LUMO_TRY(b, io(r_.read_bool()));
        h.b = b;
        return h;
      }
      case Type::UInt: {
        LUMO_TRY(u, io(r_.read_uint()));
        h.u = u;
        return h;
      }
      case Type::SInt: {
        LUMO_TRY(i, io(r_.read_int()));
        h.i = i;
        h.negative = i < 0;
        if (!h.negative) h.u = static_cast<uint64_t>(i);
        return h;
      }
      case Type::Float: {
        LUMO_TRY(f, io(r_.read_f64()));
        h.f = f;
        h.f32 = m == 0xca;
        return h;
      }
      case Type::Str: {
        LUMO_TRY(text, io(r_.read_str_bytes()));
        h.bytes = std::move(text);
        return h;
      }
      case Type::Bin: {
        LUMO_TRY(bin, io(r_.read_bin()));
        h.bytes.assign(reinterpret_cast<const char*>(bin.data()), bin.size());
        return h;
      }
      case Type::Ext: {
        LUMO_TRY(ext, io(r_.read_ext()));
        (void)ext;
        return h;
      }
      case Type::Array: {
        LUMO_TRY(n, io(r_.read_array_len()));
        h.len = n;
        return h;
      }
      case Type::Map: {
        LUMO_TRY(n, io(r_.read_map_len()));
        h.len = n;
        return h;
      }
    }
    return h;
  }

  static Type classify(uint8_t m) {
    if (m <= 0x7f || (m >= 0xcc && m <= 0xcf)) return Type::UInt;
    if (m >= 0xe0 || (m >= 0xd0 && m <= 0xd3)) return Type::SInt;
    if (m <= 0x8f || m == 0xde || m == 0xdf) return Type::Map;
    if (m <= 0x9f || m == 0xdc || m == 0xdd) return Type::Array;
    if (m <= 0xbf || (m >= 0xd9 && m <= 0xdb)) return Type::Str;
    switch (m) {
      case 0xc0: return Type::Nil;
      case 0xc1: return Type::Reserved;
      case 0xc2:
      case 0xc3: return Type::Bool;
      case 0xc4:
      case 0xc5:
      case 0xc6: return Type::Bin;
      case 0xca:
      case 0xcb: return Type::Float;
      default: return Type::Ext;  // 0xc7 to 0xc9, 0xd4 to 0xd8
    }
  }

  // The reader's failures as the record reader reports them: the input ended while
  // reading a marker or the data after it.
  template <typename T>
  static Result<T> io(Expected<T, MsgpackReadError> r) {
    if (r) {
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        return std::move(*r);
      }
    }
    if (r.error().kind() == MsgpackReadError::Kind::MarkerRead) return unexpected(Err(kMarkerEof));
    return unexpected(Err(kDataEof));
  }

  static std::string int_text(const Head& h) {
    return h.negative ? std::to_string(h.i) : std::to_string(h.u);
  }

  // "{found}" of a value.
  static std::string found(const Head& h) {
    switch (h.type) {
      case Type::Nil: return std::string("unit value");
      case Type::Bool: return std::string(h.b ? "boolean `true`" : "boolean `false`");
      case Type::UInt:
      case Type::SInt: return "integer `" + int_text(h) + "`";
      case Type::Float:
        if (!std::isfinite(h.f)) {
          return std::string("floating point `") + (std::isnan(h.f) ? "NaN" : h.f > 0 ? "inf" : "-inf") + "`";
        }
        return "floating point `" + (h.f32 ? format_json_f32(static_cast<float>(h.f)) : format_json_f64(h.f)) + "`";
      case Type::Str:
        if (!is_valid_utf8(h.bytes)) return std::string("byte array");
        return "string " + debug_quoted(h.bytes);
      case Type::Bin: return std::string("byte array");
      case Type::Array: return std::string("sequence");
      case Type::Map: return std::string("map");
      case Type::Ext: return std::string("newtype struct");
      case Type::Reserved: break;
    }
    return std::string("unit value");
  }

  Result<void> enter() {
    if (budget_ - 1 == 0) return unexpected(Err("depth limit exceeded"));
    --budget_;
    return {};
  }
  void leave() { ++budget_; }

  // Reads and discards one whole value.
  Result<void> discard() {
    LUMO_TRY(h, head());
    return discard_rest(h);
  }
  Result<void> discard_rest(const Head& h) {
    switch (h.type) {
      case Type::Reserved: return unexpected(Err("wrong msgpack marker Reserved"));
      case Type::Str:
      case Type::Bin:
      case Type::Ext: return {};
      case Type::Array:
      case Type::Map: {
        LUMO_TRY_VOID(enter());
        uint64_t n = h.type == Type::Map ? 2 * h.len : h.len;
        for (uint64_t k = 0; k < n; ++k) LUMO_TRY_VOID(discard());
        leave();
        return {};
      }
      default: return {};
    }
  }

  // A variant identifier from its head: the variant's index.
  Result<size_t> variant_id(const Head& h, const std::vector<std::string_view>& names, const char* expected) {
    switch (h.type) {
      case Type::Str:
      case Type::Bin: {
        const std::string& name = h.bytes;
        for (size_t k = 0; k < names.size(); ++k) {
          if (name == names[k]) return k;
        }
        return unexpected(Err("unknown variant `" + lossy_utf8(name) + "`, expected " + expected));
      }
      case Type::UInt:
        if (h.u < names.size()) return static_cast<size_t>(h.u);
        return unexpected(Err("invalid value: integer `" + std::to_string(h.u) +
                              "`, expected variant index 0 <= i < " + std::to_string(names.size())));
      case Type::SInt:
        return unexpected(Err("invalid type: integer `" + int_text(h) + "`, expected variant identifier"));
      case Type::Reserved: return unexpected(Err("wrong msgpack marker Reserved"));
      default: {
        std::string what = found(h);
        return unexpected(Err("invalid type: " + what + ", expected variant identifier"));
      }
    }
  }

  // Reads an enumeration value; gives the variant's index with the decoder at its body.
  // Every variant has a body: a bare identifier is refused with `unit_refusal`.
  Result<size_t> enumeration(const std::vector<std::string_view>& names, const char* expected,
                             const char* unit_refusal) {
    LUMO_TRY(h, head());
    if (h.type == Type::Map) {
      if (h.len != 1) return unexpected(Err("array had incorrect length, expected " + std::to_string(h.len)));
      LUMO_TRY(key, head());
      return variant_id(key, names, expected);
    }
    LUMO_TRY(idx, variant_id(h, names, expected));
    (void)idx;
    return unexpected(Err(unit_refusal));
  }

  Result<void> field_value(FieldType type, FieldValue& out) {
    LUMO_TRY(h, head());
    return field_value_from(h, type, out);
  }

  Result<void> field_value_from(const Head& h, FieldType type, FieldValue& out) {
    if (h.type == Type::Reserved) return unexpected(Err("wrong msgpack marker Reserved"));
    if (type == FieldType::String) {
      if (h.type == Type::Str || h.type == Type::Bin) {
        const std::string& s = h.bytes;
        if (!is_valid_utf8(s)) {
          if (h.type == Type::Bin) return unexpected(Err("invalid value: byte array, expected a string"));
          return unexpected(Err("string found to be invalid utf8: " + utf8_error_detail(s)));
        }
        out.text = std::string(s);
        return {};
      }
      std::string what = found(h);
      return unexpected(Err("invalid type: " + what + ", expected a string"));
    }
    const char* tname = type == FieldType::U64 ? "u64" : "i32";
    switch (h.type) {
      case Type::UInt:
      case Type::SInt:
        if (type == FieldType::U64) {
          if (h.negative) return unexpected(Err("invalid value: integer `" + int_text(h) + "`, expected u64"));
          out.u = h.u;
          return {};
        }
        if ((h.negative && h.i < INT32_MIN) || (!h.negative && h.u > INT32_MAX)) {
          return unexpected(Err("invalid value: integer `" + int_text(h) + "`, expected i32"));
        }
        out.i = h.negative ? h.i : static_cast<int64_t>(h.u);
        return {};
      case Type::Nil:
      case Type::Bool:
      case Type::Float: {
        std::string what = found(h);
        return unexpected(Err("invalid type: " + what + ", expected " + tname));
      }
      default: return unexpected(Err("wrong msgpack marker " + marker_name(h.marker)));
    }
  }

  // Reads a record body into `values` (one per field of `desc`).
  Result<void> record(const StructDesc& desc, std::vector<FieldValue>& values) {
    const size_t n = desc.names.size();
    values.assign(n, FieldValue{});
    LUMO_TRY(h, head());
    auto length_text = [&](uint64_t got) {
      return "invalid length " + std::to_string(got) + ", expected " + desc.expecting + " with " +
             std::to_string(n) + (n == 1 ? " element" : " elements");
    };
    switch (h.type) {
      case Type::Map: {
        LUMO_TRY_VOID(enter());
        std::vector<bool> seen(n, false);
        for (uint64_t e = 0; e < h.len; ++e) {
          LUMO_TRY(key, head());
          long field = -1;
          if (n == 0) {
            // A record without fields takes any key.
            LUMO_TRY_VOID(discard_rest(key));
          } else {
            switch (key.type) {
              case Type::Str:
              case Type::Bin: {
                const std::string& name = key.bytes;
                for (size_t k = 0; k < n; ++k) {
                  if (name == desc.names[k]) field = static_cast<long>(k);
                }
                break;
              }
              case Type::UInt:
                if (key.u < n) field = static_cast<long>(key.u);
                break;
              case Type::SInt:
                return unexpected(Err("invalid type: integer `" + int_text(key) + "`, expected field identifier"));
              case Type::Reserved: return unexpected(Err("wrong msgpack marker Reserved"));
              default: {
                std::string what = found(key);
                return unexpected(Err("invalid type: " + what + ", expected field identifier"));
              }
            }
          }
          if (field < 0) {
            LUMO_TRY_VOID(discard());
            continue;
          }
          auto k = static_cast<size_t>(field);
          if (seen[k]) return unexpected(Err("duplicate field `" + std::string(desc.names[k]) + "`"));
          seen[k] = true;
          LUMO_TRY_VOID(field_value(desc.types[k], values[k]));
        }
        leave();
        for (size_t k = 0; k < n; ++k) {
          if (!seen[k]) return unexpected(Err("missing field `" + std::string(desc.names[k]) + "`"));
        }
        return {};
      }
      case Type::Array: {
        LUMO_TRY_VOID(enter());
        for (size_t k = 0; k < n; ++k) {
          if (k >= h.len) return unexpected(Err(length_text(h.len)));
          LUMO_TRY_VOID(field_value(desc.types[k], values[k]));
        }
        if (h.len > n) return unexpected(Err("array had incorrect length, expected " + std::to_string(n)));
        leave();
        return {};
      }
      case Type::Bin: {
        const std::string& bytes = h.bytes;
        if (bytes.size() < n) return unexpected(Err(length_text(bytes.size())));
        for (size_t k = 0; k < n; ++k) {
          Head byte;
          byte.type = Type::UInt;
          byte.u = static_cast<uint8_t>(bytes[k]);
          LUMO_TRY_VOID(field_value_from(byte, desc.types[k], values[k]));
        }
        return {};
      }
      case Type::Reserved: return unexpected(Err("wrong msgpack marker Reserved"));
      default: {
        std::string what = found(h);
        return unexpected(Err("invalid type: " + what + ", expected " + desc.expecting));
      }
    }
  }

 private:
  MsgpackReader r_;
  uint32_t budget_ = kDepthBudget;
};

}  // namespace

Expected<BidiHelloResponse, RecordReadError> BidiHelloResponse::read(ByteSpan bytes) {
  static const std::vector<std::string_view> kVariants = {"Ok", "Rejected"};
  static const StructDesc kOk{"struct variant BidiHelloResponse::Ok", {}, {}};
  static const StructDesc kRejected{"struct variant BidiHelloResponse::Rejected", {"message"}, {FieldType::String}};
  Decoder d(bytes);
  LUMO_TRY(variant, d.enumeration(kVariants, "`Ok` or `Rejected`", "invalid type: unit variant, expected struct variant"));
  std::vector<FieldValue> values;
  if (variant == 0) {
    LUMO_TRY_VOID(d.record(kOk, values));
    return BidiHelloResponse{Kind::Ok, {}};
  }
  LUMO_TRY_VOID(d.record(kRejected, values));
  return BidiHelloResponse{Kind::Rejected, std::move(values[0].text)};
}

Expected<UniHello, RecordReadError> UniHello::read(ByteSpan bytes) {
  static const std::vector<std::string_view> kVariants = {"Socket"};
  static const StructDesc kHelloSocket{"struct HelloSocket",
                                       {"address", "priority", "label"},
                                       {FieldType::U64, FieldType::I32, FieldType::I32}};
  Decoder d(bytes);
  LUMO_TRY(variant, d.enumeration(kVariants, "`Socket`", "invalid type: unit variant, expected newtype variant"));
  (void)variant;
  std::vector<FieldValue> values;
  LUMO_TRY_VOID(d.record(kHelloSocket, values));
  return UniHello{HelloSocket{values[0].u, static_cast<int32_t>(values[1].i), static_cast<int32_t>(values[2].i)}};
}

}  // namespace lumo::wire
