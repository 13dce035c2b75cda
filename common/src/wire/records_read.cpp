// Readers of the records the client receives: BidiHelloResponse and UniHello.
//
// The rules follow the usual self-describing record decoding: an enumeration is a
// one-entry map from the variant identifier (name, or index) to its body; a record body is
// a map keyed by field name or index, an array of the fields in order, or a bin whose bytes
// are the fields' values. Unknown fields are read and discarded within a nesting budget.

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <string>

#include "lumo/common/msgpack_head.hpp"
#include "lumo/common/net_errors.hpp"
#include "lumo/common/records.hpp"
#include "lumo/common/utf8.hpp"
#include "try.hpp"

namespace lumo::wire {

// Puts the message text, debug-quoted, inside the type name.
std::string RecordReadError::debug() const { return "RecordReadError(" + debug_quoted(text_) + ")"; }

namespace {

// Names a marker byte for the wrong-marker error; fixed forms carry their count or value, so 0x93
// gives FixArray(3) and 0xff gives FixNeg(-1). Every other byte has its own case above, so only
// 0xdf reaches the default.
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

using msgpack::Shape;

// One value as far as the record rules look at it: its kind and marker, a scalar's value,
// the bytes of a string or bin, the length of an array or map (whose content follows).
struct Head {
  Shape type = Shape::Nil;
  uint8_t marker = 0;
  bool b = false;
  uint64_t u = 0;       // UInt, and SInt values that are not negative
  int64_t i = 0;        // SInt
  // Set only for Int values below zero; Uint values leave it false, so range checks test it before
  // choosing `u` or `i`.
  bool negative = false;
  double f = 0;
  // Chooses float or double formatting when the value is shown in an error.
  bool f32 = false;
  uint64_t len = 0;     // Array, Map
  std::string bytes;    // Str, Bin
};

// kMarkerEof is the error when no marker byte is left, kDataEof when a head's fields or a payload
// run past the end.
constexpr const char* kMarkerEof = "IO error while reading marker: failed to fill whole buffer";
constexpr const char* kDataEof = "IO error while reading data: failed to fill whole buffer";
// Nesting budget shared by enter/leave and by the depth limit given to skipping.
constexpr uint32_t kDepthBudget = 1024;

using Err = RecordReadError;
template <typename T>
using Result = Expected<T, RecordReadError>;

enum class FieldType { String, U64, I32 };

// Only the member matching the field's FieldType is filled: text for String, u for U64, i for I32.
struct FieldValue {
  std::string text;
  uint64_t u = 0;
  int64_t i = 0;
};

// Constant tables (no destructor), so a reader still running while exit() tears down static
// objects never meets a destroyed one.
struct StructDesc {
  const char* expecting;               // "struct HelloSocket"
  // `names` and `types` run in parallel, one entry per field in declaration order, which is also
  // the array and bin order.
  std::span<const std::string_view> names;
  std::span<const FieldType> types;
};

// Reads one buffer front to back: `pos_` advances past each value read, and `budget_` falls by one
// for each array or map body being read and rises again when that body ends.
class Decoder {
 public:
  explicit Decoder(ByteSpan bytes) : in_(bytes) {}

  // Reads the next value's head (a string's or bin's bytes included).
  Result<Head> head() {
    auto read = msgpack::read_head(in_.subspan(pos_));
    // NoMarker means the buffer ended before a marker byte; any other cut means the head's fields
    // are short.
    if (!read) return unexpected(Err(read.error() == msgpack::HeadCut::NoMarker ? kMarkerEof : kDataEof));
    Head h;
    h.marker = read->marker;
    h.type = read->shape;
    if (h.type == Shape::Reserved) return h;  // not consumed: every reader refuses it
    pos_ += read->size;
    switch (h.type) {
      case Shape::Bool: h.b = read->value != 0; break;
      case Shape::Uint: h.u = read->value; break;
      case Shape::Int:
        // An Int form may hold a non-negative value (I8 holding 5); it is copied into `u` so
        // callers can treat it like Uint.
        h.i = read->as_signed();
        h.negative = h.i < 0;
        if (!h.negative) h.u = static_cast<uint64_t>(h.i);
        break;
      case Shape::F32:
        // The head's value holds the raw IEEE bits, widened to double here.
        h.f = std::bit_cast<float>(static_cast<uint32_t>(read->value));
        h.f32 = true;
        break;
      case Shape::F64: h.f = std::bit_cast<double>(read->value); break;
      case Shape::Str:
      case Shape::Bin:
      case Shape::Ext:
        // The payload length is checked against the bytes left before copying; an Ext payload is
        // stepped over without being kept.
        if (read->value > in_.size() - pos_) return unexpected(Err(kDataEof));
        if (h.type != Shape::Ext) h.bytes.assign(reinterpret_cast<const char*>(in_.data() + pos_), read->value);
        pos_ += static_cast<size_t>(read->value);
        break;
      case Shape::Array:
      case Shape::Map: h.len = read->value; break;
      default: break;
    }
    return h;
  }

  // Non-negative values print from `u`, so unsigned values above INT64_MAX still print correctly.
  static std::string int_text(const Head& h) {
    return h.negative ? std::to_string(h.i) : std::to_string(h.u);
  }

  // "{found}" of a value.
  static std::string found(const Head& h) {
    switch (h.type) {
      case Shape::Nil: return std::string("unit value");
      case Shape::Bool: return std::string(h.b ? "boolean `true`" : "boolean `false`");
      case Shape::Uint:
      case Shape::Int: return "integer `" + int_text(h) + "`";
      case Shape::F32:
      case Shape::F64:
        if (!std::isfinite(h.f)) {
          return std::string("floating point `") + (std::isnan(h.f) ? "NaN" : h.f > 0 ? "inf" : "-inf") + "`";
        }
        return "floating point `" + (h.f32 ? format_json_f32(static_cast<float>(h.f)) : format_json_f64(h.f)) + "`";
      case Shape::Str:
        if (!is_valid_utf8(h.bytes)) return std::string("byte array");
        return "string " + debug_quoted(h.bytes);
      case Shape::Bin: return std::string("byte array");
      case Shape::Array: return std::string("sequence");
      case Shape::Map: return std::string("map");
      case Shape::Ext: return std::string("newtype struct");
      case Shape::Reserved: break;
    }
    return std::string("unit value");
  }

  Result<void> enter() {
    // Refuses when the budget would reach 0, so at most 1023 bodies can be open at once; each
    // success must be matched by leave().
    if (budget_ - 1 == 0) return unexpected(Err("depth limit exceeded"));
    --budget_;
    return {};
  }
  void leave() { ++budget_; }

  // Reads and discards one whole value.
  Result<void> discard() { return skip(1, budget_ - 1); }
  // Discards the rest of a value whose head `h` has been read.
  Result<void> discard_rest(const Head& h) {
    switch (h.type) {
      case Shape::Reserved: return unexpected(Err("wrong msgpack marker Reserved"));
      case Shape::Array:
      case Shape::Map:
        if (budget_ - 1 == 0) return unexpected(Err("depth limit exceeded"));
        // A map holds 2 × len values (keys and values); the container already uses one level, so
        // two are taken off the budget.
        return skip(h.type == Shape::Map ? 2 * h.len : h.len, budget_ - 2);
      default: return {};
    }
  }
  // Steps over `count` whole values with at most `open` arrays and maps open at once.
  Result<void> skip(uint64_t count, uint64_t open) {
    auto end = msgpack::skip_values(in_, pos_, count, msgpack::SkipRules{.max_depth = open});
    // `pos_` moves only when the whole run is skipped; on failure it stays put and the cut kind
    // picks the message.
    if (end) {
      pos_ = *end;
      return {};
    }
    switch (end.error().cut) {
      case msgpack::HeadCut::NoMarker: return unexpected(Err(kMarkerEof));
      case msgpack::HeadCut::Reserved: return unexpected(Err("wrong msgpack marker Reserved"));
      case msgpack::HeadCut::TooDeep: return unexpected(Err("depth limit exceeded"));
      default: return unexpected(Err(kDataEof));
    }
  }

  // A variant identifier from its head: the variant's index.
  Result<size_t> variant_id(const Head& h, std::span<const std::string_view> names, const char* expected) {
    switch (h.type) {
      case Shape::Str:
      case Shape::Bin: {
        const std::string& name = h.bytes;
        for (size_t k = 0; k < names.size(); ++k) {
          if (name == names[k]) return k;
        }
        return unexpected(Err("unknown variant `" + utf8_lossy(name) + "`, expected " + expected));
      }
      case Shape::Uint:
        if (h.u < names.size()) return static_cast<size_t>(h.u);
        return unexpected(Err("invalid value: integer `" + std::to_string(h.u) +
                              "`, expected variant index 0 <= i < " + std::to_string(names.size())));
      case Shape::Int:
        return unexpected(Err("invalid type: integer `" + int_text(h) + "`, expected variant identifier"));
      case Shape::Reserved: return unexpected(Err("wrong msgpack marker Reserved"));
      default: {
        std::string what = found(h);
        return unexpected(Err("invalid type: " + what + ", expected variant identifier"));
      }
    }
  }

  // Reads an enumeration value; gives the variant's index with the decoder at its body.
  // Every variant has a body: a bare identifier is refused with `unit_refusal`.
  Result<size_t> enumeration(std::span<const std::string_view> names, const char* expected,
                             const char* unit_refusal) {
    LUMO_TRY(h, head());
    if (h.type == Shape::Map) {
      // A map of any size other than one is refused before its key is read.
      if (h.len != 1) return unexpected(Err("array had incorrect length, expected " + std::to_string(h.len)));
      LUMO_TRY(key, head());
      // After the key, the decoder sits at the variant's body, which is the map entry's value.
      return variant_id(key, names, expected);
    }
    // A bare identifier is still looked up, so an unknown name gets the unknown-variant error
    // instead of `unit_refusal`.
    LUMO_TRY(idx, variant_id(h, names, expected));
    (void)idx;
    return unexpected(Err(unit_refusal));
  }

  Result<void> field_value(FieldType type, FieldValue& out) {
    LUMO_TRY(h, head());
    return field_value_from(h, type, out);
  }

  // Checks an already read head against the field type: strings come from Str or Bin holding valid
  // UTF-8, integers from Uint or Int forms within range, and Str, Bin, Array, Map or Ext where a
  // number is wanted give a wrong-marker error.
  Result<void> field_value_from(const Head& h, FieldType type, FieldValue& out) {
    if (h.type == Shape::Reserved) return unexpected(Err("wrong msgpack marker Reserved"));
    if (type == FieldType::String) {
      if (h.type == Shape::Str || h.type == Shape::Bin) {
        const std::string& s = h.bytes;
        if (!is_valid_utf8(s)) {
          if (h.type == Shape::Bin) return unexpected(Err("invalid value: byte array, expected a string"));
          return unexpected(Err("string found to be invalid utf8: " + net::Utf8Error(s).message()));
        }
        out.text = std::string(s);
        return {};
      }
      std::string what = found(h);
      return unexpected(Err("invalid type: " + what + ", expected a string"));
    }
    const char* tname = type == FieldType::U64 ? "u64" : "i32";
    switch (h.type) {
      case Shape::Uint:
      case Shape::Int:
        if (type == FieldType::U64) {
          if (h.negative) return unexpected(Err("invalid value: integer `" + int_text(h) + "`, expected u64"));
          out.u = h.u;
          return {};
        }
        // U32 3000000000 is refused as i32, while I64 -5 or Uint 7 passes; non-negative values are
        // checked through `u` because `i` stays 0 for the Uint form.
        if ((h.negative && h.i < INT32_MIN) || (!h.negative && h.u > INT32_MAX)) {
          return unexpected(Err("invalid value: integer `" + int_text(h) + "`, expected i32"));
        }
        out.i = h.negative ? h.i : static_cast<int64_t>(h.u);
        return {};
      case Shape::Nil:
      case Shape::Bool:
      case Shape::F32:
      case Shape::F64: {
        std::string what = found(h);
        return unexpected(Err("invalid type: " + what + ", expected " + tname));
      }
      default: return unexpected(Err("wrong msgpack marker " + marker_name(h.marker)));
    }
  }

  // Reads a record body into `values` (one per field of `desc`).
  Result<void> record(const StructDesc& desc, std::vector<FieldValue>& values) {
    const size_t n = desc.names.size();
    // Every slot starts at its default, so callers can index all n entries once this succeeds.
    values.assign(n, FieldValue{});
    LUMO_TRY(h, head());
    auto length_text = [&](uint64_t got) {
      return "invalid length " + std::to_string(got) + ", expected " + desc.expecting + " with " +
             std::to_string(n) + (n == 1 ? " element" : " elements");
    };
    switch (h.type) {
      case Shape::Map: {
        LUMO_TRY_VOID(enter());
        std::vector<bool> seen(n, false);
        for (uint64_t e = 0; e < h.len; ++e) {
          LUMO_TRY(key, head());
          // -1 marks an unknown key; its value is discarded below.
          long field = -1;
          // With no fields, any nested content of the key is skipped too and `field` stays -1, so
          // the value is discarded as well.
          if (n == 0) {
            // A record without fields takes any key.
            LUMO_TRY_VOID(discard_rest(key));
          } else {
            switch (key.type) {
              case Shape::Str:
              case Shape::Bin: {
                const std::string& name = key.bytes;
                for (size_t k = 0; k < n; ++k) {
                  if (name == desc.names[k]) field = static_cast<long>(k);
                }
                break;
              }
              case Shape::Uint:
                // An index past the last field counts as unknown, so its value is discarded rather
                // than refused.
                if (key.u < n) field = static_cast<long>(key.u);
                break;
              case Shape::Int:
                return unexpected(Err("invalid type: integer `" + int_text(key) + "`, expected field identifier"));
              case Shape::Reserved: return unexpected(Err("wrong msgpack marker Reserved"));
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
          // A second value for the same field is refused, so the first is never overwritten.
          if (seen[k]) return unexpected(Err("duplicate field `" + std::string(desc.names[k]) + "`"));
          seen[k] = true;
          LUMO_TRY_VOID(field_value(desc.types[k], values[k]));
        }
        // The budget is returned before the missing-field check, which reads nothing further.
        leave();
        for (size_t k = 0; k < n; ++k) {
          if (!seen[k]) return unexpected(Err("missing field `" + std::string(desc.names[k]) + "`"));
        }
        return {};
      }
      case Shape::Array: {
        LUMO_TRY_VOID(enter());
        for (size_t k = 0; k < n; ++k) {
          // A short array names its real length: two values for HelloSocket give "invalid length
          // 2, expected struct HelloSocket with 3 elements".
          if (k >= h.len) return unexpected(Err(length_text(h.len)));
          LUMO_TRY_VOID(field_value(desc.types[k], values[k]));
        }
        if (h.len > n) return unexpected(Err("array had incorrect length, expected " + std::to_string(n)));
        leave();
        return {};
      }
      case Shape::Bin: {
        // No enter() here, because a bin's bytes hold no nested values.
        const std::string& bytes = h.bytes;
        if (bytes.size() < n) return unexpected(Err(length_text(bytes.size())));
        for (size_t k = 0; k < n; ++k) {
          Head byte;
          byte.type = Shape::Uint;
          // Each byte reads as a Uint, so a U64 field takes it as is, an I32 field gets 0..255,
          // and a String field is refused.
          byte.u = static_cast<uint8_t>(bytes[k]);
          LUMO_TRY_VOID(field_value_from(byte, desc.types[k], values[k]));
        }
        return {};
      }
      case Shape::Reserved: return unexpected(Err("wrong msgpack marker Reserved"));
      default: {
        std::string what = found(h);
        return unexpected(Err("invalid type: " + what + ", expected " + desc.expecting));
      }
    }
  }

 private:
  ByteSpan in_;
  size_t pos_ = 0;
  // Starts at kDepthBudget; lowered by enter() and restored by leave().
  uint32_t budget_ = kDepthBudget;
};

}  // namespace

// Ok has no fields, so its body may be a map of any size (entries discarded), an empty array or
// any bin; Rejected needs exactly its `message` string.
Expected<BidiHelloResponse, RecordReadError> BidiHelloResponse::read(ByteSpan bytes) {
  static constexpr std::array<std::string_view, 2> kVariants = {"Ok", "Rejected"};
  static constexpr std::string_view kRejectedNames[] = {"message"};
  static constexpr FieldType kRejectedTypes[] = {FieldType::String};
  static constexpr StructDesc kOk{"struct variant BidiHelloResponse::Ok", {}, {}};
  static constexpr StructDesc kRejected{"struct variant BidiHelloResponse::Rejected", kRejectedNames, kRejectedTypes};
  Decoder d(bytes);
  // The two texts fill the unknown-variant message and the refusal of a bare variant name.
  LUMO_TRY(variant, d.enumeration(kVariants, "`Ok` or `Rejected`", "invalid type: unit variant, expected struct variant"));
  std::vector<FieldValue> values;
  if (variant == 0) {
    LUMO_TRY_VOID(d.record(kOk, values));
    return BidiHelloResponse{Kind::Ok, {}};
  }
  LUMO_TRY_VOID(d.record(kRejected, values));
  // values[0] is filled, because record() succeeds only when `message` is present.
  return BidiHelloResponse{Kind::Rejected, std::move(values[0].text)};
}

Expected<UniHello, RecordReadError> UniHello::read(ByteSpan bytes) {
  static constexpr std::array<std::string_view, 1> kVariants = {"Socket"};
  static constexpr std::string_view kHelloSocketNames[] = {"address", "priority", "label"};
  static constexpr FieldType kHelloSocketTypes[] = {FieldType::U64, FieldType::I32, FieldType::I32};
  static constexpr StructDesc kHelloSocket{"struct HelloSocket", kHelloSocketNames, kHelloSocketTypes};
  Decoder d(bytes);
  // Only one variant exists, so the index is always 0 and not needed.
  LUMO_TRY(variant, d.enumeration(kVariants, "`Socket`", "invalid type: unit variant, expected newtype variant"));
  (void)variant;
  std::vector<FieldValue> values;
  LUMO_TRY_VOID(d.record(kHelloSocket, values));
  // The i32 fields passed the range check in field_value_from, so these casts keep the value.
  return UniHello{HelloSocket{values[0].u, static_cast<int32_t>(values[1].i), static_cast<int32_t>(values[2].i)}};
}

}  // namespace lumo::wire
