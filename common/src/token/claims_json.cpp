// The JSON forms of the token header and claims.
//
// Records are read from an object (members in any order, unknown ones skipped, a member given
// twice refused) or from an array of their values in member order. Refusals of values name
// what was found and what was expected; their position lies just past the last byte read, or
// just before the opening bracket of an array or object refused as the wrong kind.
// A record nests at most 128 levels deep, itself included.

#include <array>
#include <limits>

#include "lumo/common/format.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/token.hpp"

namespace lumo::token {

namespace {

using wire::JsonError;
using wire::JsonNumber;
using wire::JsonReader;
using wire::JsonValue;

// Every reader here returns its value or the JsonError that ends the whole read.
template <typename T>
using Read = Expected<T, JsonError>;

// Used for any rid, sub or aud value that is neither one fitting item nor a list of fitting items.
constexpr std::string_view kUntaggedOneOrMany = "data did not match any variant of untagged enum OneOrMany";

// How a refused value is named in "invalid type" and "invalid value" messages.
std::string found_text(const JsonValue& v) {
  // Integers print their value and floats go through format_json_f64. Strings are quoted by
  // debug_quoted, and arrays and objects are named only by kind.
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Number: {
      const JsonNumber& n = v.as_number();
      if (n.is_uint()) return lumo::format("integer `{}`", n.as_uint());
      if (n.is_negative()) return lumo::format("integer `{}`", n.as_negative());
      return lumo::format("floating point `{}`", wire::format_json_f64(n.as_f64()));
    }
    case JsonValue::Kind::String:
      return "string " + debug_quoted(v.as_string());
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  return {};
}

// The position comes from the reader, so it lies just past the value already read.
JsonError invalid_type(const JsonReader& r, const JsonValue& found, std::string_view expected) {
  return r.error(lumo::format("invalid type: {}, expected {}", found_text(found), expected));
}

// The next value when it is a scalar; an array or object is refused at its opening bracket
// as the wrong kind (nothing of it is read).
Read<JsonValue> read_scalar(JsonReader& r, std::string_view expected) {
  auto peek = r.peek_nonws();
  // Nothing has been consumed yet, so the error points just before the bracket. At end of input
  // peek is empty, and read_json_value reports the error.
  if (peek && (*peek == '[' || *peek == '{')) {
    return unexpected(r.error(lumo::format("invalid type: {}, expected {}", *peek == '[' ? "sequence" : "map", expected)));
  }
  return r.read_json_value();
}

bool peek_null(JsonReader& r) {
  // Looks at one character only; the caller then reads the whole value.
  auto peek = r.peek_nonws();
  return peek && *peek == 'n';
}

Read<std::string> read_text(JsonReader& r) {
  auto v = read_scalar(r, "a string");
  if (!v) return unexpected(std::move(v).error());
  // A scalar of another kind is refused after being read: 5 gives invalid type: integer `5`,
  // expected a string.
  if (!v->is_string()) return unexpected(invalid_type(r, *v, "a string"));
  return std::string(v->as_string());
}

// Optional members: null reads as absent.
template <typename T, typename F>
Read<std::optional<T>> read_optional(JsonReader& r, F&& read) {
  // A null is consumed and yields an empty optional; anything else goes to `read`, whose refusals
  // pass through unchanged.
  if (peek_null(r)) {
    auto v = r.read_json_value();
    if (!v) return unexpected(std::move(v).error());
    return std::optional<T>();
  }
  auto v = read(r);
  if (!v) return unexpected(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

Read<TokenAlgorithm> read_algorithm(JsonReader& r) {
  auto v = read_scalar(r, "enum TokenAlgorithm");
  if (!v) return unexpected(std::move(v).error());
  if (!v->is_string()) return unexpected(invalid_type(r, *v, "enum TokenAlgorithm"));
  // Names match exactly, so eddsa in lower case is refused as an unknown variant.
  if (v->as_string() == "none") return TokenAlgorithm::None;
  if (v->as_string() == "EdDSA") return TokenAlgorithm::EdDSA;
  return unexpected(r.error(lumo::format("unknown variant `{}`, expected `none` or `EdDSA`", v->as_string())));
}

// A unit enumeration value given by its name or by its index.
template <typename E, size_t N>
std::optional<E> enum_value(const JsonValue& v, const std::array<std::string_view, N>& names) {
  // This relies on the enumerators being numbered 0 to N-1 in the order of `names`. With the
  // audience names, gateway and 1 both give the enumerator at index 1, while 2 or Gateway give
  // nothing.
  if (v.is_string()) {
    for (size_t i = 0; i < N; ++i)
      if (v.as_string() == names[i]) return static_cast<E>(i);
  } else if (v.is_number() && v.as_number().is_uint() && v.as_number().as_uint() < N) {
    return static_cast<E>(v.as_number().as_uint());
  }
  return std::nullopt;
}

// A single value is tried first, then a list; neither fitting is one refusal for the whole.
template <typename T, typename F>
Read<OneOrMany<T>> read_one_or_many(JsonReader& r, F&& item) {
  // The whole value is read first, so a refusal inside a list is placed after the list, not at the
  // bad element.
  auto v = r.read_json_value();
  if (!v) return unexpected(std::move(v).error());
  // A single fitting value is taken before the array case is tried, and an empty array gives an
  // empty list.
  if (auto one = item(*v)) return OneOrMany<T>{*one};
  if (v->is_array()) {
    std::vector<T> many;
    for (const auto& element : v->as_array()) {
      auto x = item(element);
      // One bad element refuses the whole list: an audience list holding sfu and 2 fails, because
      // 2 is not below the two names.
      if (!x) return unexpected(r.error(kUntaggedOneOrMany));
      many.push_back(std::move(*x));
    }
    return OneOrMany<T>{std::move(many)};
  }
  return unexpected(r.error(kUntaggedOneOrMany));
}

Read<OneOrMany<std::string>> read_rid(JsonReader& r) {
  return read_one_or_many<std::string>(r, [](const JsonValue& v) -> std::optional<std::string> {
    if (v.is_string()) return v.as_string();
    return std::nullopt;
  });
}

Read<OneOrMany<Subject>> read_subject(JsonReader& r) {
  static constexpr std::array<std::string_view, 1> kNames = {"connect"};
  return read_one_or_many<Subject>(r, [](const JsonValue& v) { return enum_value<Subject>(v, kNames); });
}

Read<OneOrMany<Audience>> read_audience(JsonReader& r) {
  static constexpr std::array<std::string_view, 2> kNames = {"sfu", "gateway"};
  return read_one_or_many<Audience>(r, [](const JsonValue& v) { return enum_value<Audience>(v, kNames); });
}

Read<int64_t> read_timestamp(JsonReader& r) {
  constexpr std::string_view kExpected = "a unix timestamp in seconds";
  auto v = read_scalar(r, kExpected);
  if (!v) return unexpected(std::move(v).error());
  // Floats such as 1.5 are refused as the wrong type, not as an illegal timestamp.
  if (!v->is_number() || v->as_number().is_float()) return unexpected(invalid_type(r, *v, kExpected));
  const JsonNumber& n = v->as_number();
  // Non-negative integers are checked against kMaxTimestamp and negative ones against
  // kMinTimestamp; a value beyond either bound is refused with its number in the message.
  if (n.is_uint()) {
    if (n.as_uint() > static_cast<uint64_t>(kMaxTimestamp)) {
      return unexpected(r.error(lumo::format("value is not a legal timestamp: {}", n.as_uint())));
    }
    return static_cast<int64_t>(n.as_uint());
  }
  if (n.as_negative() < kMinTimestamp) {
    return unexpected(r.error(lumo::format("value is not a legal timestamp: {}", n.as_negative())));
  }
  return n.as_negative();
}

Read<uint32_t> read_u32(JsonReader& r) {
  auto v = read_scalar(r, "u32");
  if (!v) return unexpected(std::move(v).error());
  if (!v->is_number() || v->as_number().is_float()) return unexpected(invalid_type(r, *v, "u32"));
  const JsonNumber& n = v->as_number();
  // The sign is tested first, so as_uint is read only for non-negative numbers; -1 and 4294967296
  // are both refused as invalid values.
  if (n.is_negative() || n.as_uint() > std::numeric_limits<uint32_t>::max()) {
    return unexpected(r.error(lumo::format("invalid value: {}, expected u32", found_text(*v))));
  }
  return static_cast<uint32_t>(n.as_uint());
}

Read<std::vector<std::string>> read_text_list(JsonReader& r) {
  auto peek = r.peek_nonws();
  // Anything but an array is read, or refused at its brace if it is an object, and then refused as
  // the wrong type.
  if (!peek || *peek != '[') {
    auto v = read_scalar(r, "a sequence");
    if (!v) return unexpected(std::move(v).error());
    return unexpected(invalid_type(r, *v, "a sequence"));
  }
  if (auto entered = r.enter_container(); !entered) return unexpected(std::move(entered).error());
  std::vector<std::string> items;
  bool first = true;
  while (true) {
    // Yields false once the list ends; each element must be a string or the whole list is refused.
    auto more = r.next_element(first);
    if (!more) return unexpected(std::move(more).error());
    if (!*more) break;
    auto item = read_text(r);
    if (!item) return unexpected(std::move(item).error());
    items.push_back(std::move(*item));
  }
  r.leave_container();
  if (auto closed = r.end_array(); !closed) return unexpected(std::move(closed).error());
  return items;
}

// One record type: its member names, how many leading members its array form needs, and
// a reader for member i into the record.
template <typename Record>
struct RecordShape {
  std::string_view struct_name;       // "struct Claims"
  std::string_view array_expectation;  // "struct Claims with 13 elements"
  std::vector<std::string_view> names;
  std::vector<bool> required;  // required in the object form
  size_t array_minimum;        // elements the array form needs
  // Reads member i, in the order of `names`, into the record and returns true or the error.
  Read<bool> (*read_member)(JsonReader&, size_t, Record&);
};

template <typename Record>
Read<Record> read_record(std::string_view text, const RecordShape<Record>& shape) {
  JsonReader r(text);
  // Value-initialised, so members not given keep their defaults and optional members stay empty.
  Record record{};
  auto peek = r.peek_nonws();
  if (!peek) return unexpected(r.peek_error(wire::json_msg::kEofValue));
  if (*peek == '{') {
    r.advance();  // the record itself: values inside may nest 127 levels deeper
    std::vector<bool> seen(shape.names.size(), false);
    bool first = true;
    while (true) {
      // Key order is free; each key is compared with every name.
      auto key = r.next_key(first);
      if (!key) return unexpected(std::move(key).error());
      if (!*key) break;
      size_t index = shape.names.size();
      for (size_t i = 0; i < shape.names.size(); ++i) {
        if (**key == shape.names[i]) index = i;
      }
      // A known key given twice is refused before its value is read, while unknown keys may repeat
      // and are skipped.
      if (index < shape.names.size() && seen[index]) {
        return unexpected(r.error(lumo::format("duplicate field `{}`", shape.names[index])));
      }
      if (auto colon = r.object_colon(); !colon) return unexpected(std::move(colon).error());
      if (index == shape.names.size()) {
        if (auto skipped = r.skip_value(); !skipped) return unexpected(std::move(skipped).error());
        continue;
      }
      seen[index] = true;
      if (auto ok = shape.read_member(r, index, record); !ok) return unexpected(std::move(ok).error());
    }
    if (auto closed = r.end_object(); !closed) return unexpected(std::move(closed).error());
    for (size_t i = 0; i < shape.names.size(); ++i) {
      // Required members are checked only after the closing brace, so the error position is past
      // the whole object.
      if (shape.required[i] && !seen[i]) {
        return unexpected(r.error(lumo::format("missing field `{}`", shape.names[i])));
      }
    }
  } else if (*peek == '[') {
    r.advance();  // the record itself: values inside may nest 127 levels deeper
    bool first = true;
    size_t count = 0;
    // At most names.size() elements are read; any further element is left for end_array to refuse.
    for (; count < shape.names.size(); ++count) {
      auto more = r.next_element(first);
      if (!more) return unexpected(std::move(more).error());
      if (!*more) break;
      if (auto ok = shape.read_member(r, count, record); !ok) return unexpected(std::move(ok).error());
    }
    if (auto closed = r.end_array(); !closed) return unexpected(std::move(closed).error());
    // With kClaimsShape an array of 11 values is accepted and leaves tsp and pid empty, while 10
    // values give invalid length 10, expected struct Claims with 13 elements. The required flags
    // are not consulted here.
    if (count < shape.array_minimum) {
      return unexpected(r.error(lumo::format("invalid length {}, expected {}", count, shape.array_expectation)));
    }
  } else {
    // Any other value is read in full and refused with the struct's name: 5 gives invalid type:
    // integer `5`, expected struct Claims.
    auto v = r.read_json_value();
    if (!v) return unexpected(std::move(v).error());
    return unexpected(invalid_type(r, *v, shape.struct_name));
  }
  if (auto end = r.end(); !end) return unexpected(std::move(end).error());
  return record;
}

template <typename T, typename Field>
Read<bool> store(Read<T> v, Field& field) {
  if (!v) return unexpected(std::move(v).error());
  field = std::move(*v);
  return true;
}

Read<bool> read_header_member(JsonReader& r, size_t index, Header& h) {
  switch (index) {
    case 0:
      return store(read_algorithm(r), h.alg);
    // Index 1 is kid; the shape has only two names, so no other index reaches here.
    default:
      return store(read_optional<std::string>(r, read_text), h.kid);
  }
}

Read<bool> read_claims_member(JsonReader& r, size_t index, Claims& c) {
  switch (index) {
    case 0: return store(read_text(r), c.uid);
    case 1: return store(read_optional<std::string>(r, read_text), c.cid);
    case 2: return store(read_rid(r), c.rid);
    case 3: return store(read_optional<std::string>(r, read_text), c.nsp);
    case 4: return store(read_optional<std::string>(r, read_text), c.adr);
    case 5: return store(read_optional<std::string>(r, read_text), c.ups);
    case 6: return store(read_optional<OneOrMany<Subject>>(r, read_subject), c.sub);
    case 7: return store(read_optional<OneOrMany<Audience>>(r, read_audience), c.aud);
    case 8: return store(read_optional<int64_t>(r, read_timestamp), c.exp);
    case 9: return store(read_optional<int64_t>(r, read_timestamp), c.nbf);
    case 10: return store(read_optional<std::vector<std::string>>(r, read_text_list), c.tgs);
    case 11: return store(read_optional<int64_t>(r, read_timestamp), c.tsp);
    // Index 12 is pid; the indexes follow the names in kClaimsShape, whose order the array form
    // also uses.
    default: return store(read_optional<uint32_t>(r, read_u32), c.pid);
  }
}

// The array form needs both header members, though kid may be null.
const RecordShape<Header> kHeaderShape{
    "struct Header", "struct Header with 2 elements", {"alg", "kid"}, {true, false}, 2, &read_header_member};

// uid and rid are required in the object form; the array form needs the first 11 members, up to
// and including tgs.
const RecordShape<Claims> kClaimsShape{
    "struct Claims",
    "struct Claims with 13 elements",
    {"uid", "cid", "rid", "nsp", "adr", "ups", "sub", "aud", "exp", "nbf", "tgs", "tsp", "pid"},
    {true, false, true, false, false, false, false, false, false, false, false, false, false},
    11,
    &read_claims_member};

}  // namespace

Expected<Header, wire::JsonError> read_header_json(std::string_view text) { return read_record(text, kHeaderShape); }

Expected<Claims, wire::JsonError> read_claims_json(std::string_view text) { return read_record(text, kClaimsShape); }

// Writes compact JSON with alg first and kid only when present, so a header with kid k1 gives
// {"alg":<name>,"kid":"k1"}.
std::string header_json(const Header& header) {
  std::string out = "{\"alg\":";
  wire::write_json_string(algorithm_name(header.alg), out);
  if (header.kid) {
    out += ",\"kid\":";
    wire::write_json_string(*header.kid, out);
  }
  out.push_back('}');
  return out;
}

}  // namespace lumo::token
