#pragma once
// JSON: the dynamic value `JsonValue`, a reader whose refusals carry exact messages with a
// line and column, a compact writer, and the conversions between JSON and MessagePack.
//
//   auto v = parse_json(R"({"a":[1,2.5]})");           // JsonValue or JsonError
//   auto m = msgpack_value_from_json(text);            // MsgpackValue or JsonError
//   std::string out; msgpack_value_to_json(m.value(), out);
//
// Readers of records (`JsonReader`) walk the text token by token with the same messages and
// positions, so that a refused field reads exactly like a refused token.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/msgpack.hpp"

namespace lumo::wire {

// Arrays and objects nested in one another that a JSON text may hold.
inline constexpr std::uint32_t kJsonDepthLimit = 127;

// A JSON number: an unsigned integer, a negative integer, or a finite float.
class JsonNumber {
 public:
  JsonNumber() = default;
  static JsonNumber uint(std::uint64_t v) { return JsonNumber(Storage(std::in_place_index<0>, v)); }
  // Non-negative values become unsigned.
  static JsonNumber integer(std::int64_t v) {
    return v >= 0 ? uint(static_cast<std::uint64_t>(v)) : JsonNumber(Storage(std::in_place_index<1>, v));
  }
  static JsonNumber f64(double v) { return JsonNumber(Storage(std::in_place_index<2>, v)); }

  bool is_uint() const { return v_.index() == 0; }
  bool is_negative() const { return v_.index() == 1; }
  bool is_integer() const { return v_.index() != 2; }
  bool is_float() const { return v_.index() == 2; }
  std::uint64_t as_uint() const { return std::get<0>(v_); }
  std::int64_t as_negative() const { return std::get<1>(v_); }
  double as_f64() const { return std::get<2>(v_); }
  // The value as a double whatever its form.
  double to_double() const;

  bool operator==(const JsonNumber&) const = default;

 private:
  using Storage = std::variant<std::uint64_t, std::int64_t, double>;
  explicit JsonNumber(Storage v) : v_(v) {}
  Storage v_{std::in_place_index<0>, 0};
};

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// Object members, each key once, sorted by key in byte order.
using JsonObject = std::map<std::string, JsonValue>;

class JsonValue {
 public:
  enum class Kind { Null, Boolean, Number, String, Array, Object };

  JsonValue() = default;  // null
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(std::in_place_index<1>, b); }
  static JsonValue number(JsonNumber n) { return JsonValue(std::in_place_index<2>, n); }
  static JsonValue uint(std::uint64_t v) { return number(JsonNumber::uint(v)); }
  static JsonValue integer(std::int64_t v) { return number(JsonNumber::integer(v)); }
  // `v` must be finite.
  static JsonValue f64(double v) { return number(JsonNumber::f64(v)); }
  static JsonValue string(std::string s) { return JsonValue(std::in_place_index<3>, std::move(s)); }
  static JsonValue array(JsonArray items = {}) { return JsonValue(std::in_place_index<4>, std::move(items)); }
  static JsonValue object(JsonObject members = {}) {
    return JsonValue(std::in_place_index<5>, std::move(members));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Boolean; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<1>(v_); }
  const JsonNumber& as_number() const { return std::get<2>(v_); }
  const std::string& as_string() const { return std::get<3>(v_); }
  const JsonArray& as_array() const { return std::get<4>(v_); }
  JsonArray& as_array() { return std::get<4>(v_); }
  const JsonObject& as_object() const { return std::get<5>(v_); }
  JsonObject& as_object() { return std::get<5>(v_); }

  // The member `key` of an object, or nullptr (also when this is no object).
  const JsonValue* find(std::string_view key) const;

  bool operator==(const JsonValue& other) const { return v_ == other.v_; }

 private:
  using Storage = std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject>;
  // Built in place: a temporary variant moved in leaves GCC unsure which of its alternatives
  // its destructor meets.
  template <std::size_t I, class A>
  JsonValue(std::in_place_index_t<I> alternative, A&& value) : v_(alternative, std::forward<A>(value)) {}
  Storage v_;
};

// ---------------------------------------------------------------------------------------------
// Errors

// A refusal of the JSON reader: a description and a position (line from 1, column = bytes of
// that line before the error point; both 0 when the error has no position).
class JsonError final : public Error {
 public:
  JsonError() = default;
  JsonError(std::string description, std::uint64_t line, std::uint64_t column)
      : description_(std::move(description)), line_(line), column_(column) {}
  // An error without a position.
  explicit JsonError(std::string description) : description_(std::move(description)) {}

  const std::string& description() const { return description_; }
  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }

  // The description, followed by " at line {} column {}" when it has a position.
  std::string message() const override;
  std::string debug() const override;

 private:
  std::string description_;
  std::uint64_t line_ = 0;
  std::uint64_t column_ = 0;
};

// Failure of `msgpack_value_to_json`: a map key that JSON cannot name. Its debug form is the
// JSON reader's, with the message and no position.
enum class JsonWriteErrorKind { KeyMustBeAString, FloatKeyMustBeFinite };
inline constexpr ErrorRow<JsonWriteErrorKind> kJsonWriteErrorRows[] = {
    {JsonWriteErrorKind::KeyMustBeAString, "Error({}, line: 0, column: 0)", "key must be a string", ErrorForm::Own},
    {JsonWriteErrorKind::FloatKeyMustBeFinite, "Error({}, line: 0, column: 0)", "float key must be finite",
     ErrorForm::Own},
};

class JsonWriteError final : public KindError<kJsonWriteErrorRows> {
 public:
  JsonWriteError() : KindError(Kind::KeyMustBeAString) {}
  explicit JsonWriteError(Kind kind) : KindError(kind) {}

 private:
  std::string own_debug(std::string_view name) const override;
};

// The reader's fixed descriptions, for readers of records built on `JsonReader`.
namespace json_msg {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace json_msg

// ---------------------------------------------------------------------------------------------
// Reading

// A pull reader over one JSON text (UTF-8 bytes). Whitespace is space, tab, line feed and
// carriage return. Positions: `error` points at the current index (just past the last byte
// consumed), `peek_error` just past the next byte (capped at the end of the text).
//
// Containers count against a budget of kJsonDepthLimit levels while they are open; the
// read_* value methods count every array and object they enter, `skip_value` does not.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  std::size_t index() const { return i_; }
  bool at_end() const { return i_ >= s_.size(); }

  // Skips whitespace and returns the next byte without consuming it (nullopt at the end).
  std::optional<std::uint8_t> peek_nonws() {
    while (i_ < s_.size() && is_json_ws(static_cast<std::uint8_t>(s_[i_]))) ++i_;
    return peek();
  }
  // The byte at the current index, unconsumed (no whitespace skipped).
  std::optional<std::uint8_t> peek() const {
    return at_end() ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(s_[i_]));
  }
  void advance() { ++i_; }

  JsonError error(std::string_view description) const { return error_at(i_, description); }
  JsonError peek_error(std::string_view description) const;
  JsonError error_at(std::size_t index, std::string_view description) const;

  // Values at the next non-whitespace byte.
  Expected<JsonValue, JsonError> read_json_value();
  // The same text read into the MessagePack model: integers from 0 to 2^64-1 unsigned,
  // -2^63 to -1 negative, every other number (fraction, exponent, -0, out of range) f64,
  // objects as maps with string keys in text order, repeated keys kept.
  Expected<MsgpackValue, JsonError> read_msgpack_value();
  // One value at the next non-whitespace byte, made by `builder` as it is read: the one reader
  // of every model of JSON values (JsonValue, MsgpackValue, the bindings' Python objects).
  // A builder has the types Value, Array and Object and the operations
  //   Value null(), boolean(bool), number(const JsonNumber&), string(std::string)
  //   void push(Array&, Value), insert(Object&, std::string key, Value)
  //   Value array(Array), object(Object)
  // called in the order of the text. An exception that the builder throws leaves the read.
  template <typename Builder>
  Expected<typename Builder::Value, JsonError> read_value(Builder& builder);
  // Checks that one well-formed value follows and steps over it (no depth count).
  Expected<void, JsonError> skip_value();

  // Token reads. Each skips whitespace first and refuses ("expected value", or "EOF while
  // parsing a value" at the end) a next byte that does not start its kind.
  // A string: consumes through the closing quote; escapes resolved, UTF-8 checked.
  Expected<std::string, JsonError> read_string();
  // A number: '-' or a digit first.
  Expected<JsonNumber, JsonError> read_number();

  // Containers, in the shape readers of records need:
  //   enter_container()  at '[' or '{' (peeked): counts one level (fails on the 128th with
  //                      "recursion limit exceeded") and consumes the bracket;
  //   next_element(first) / next_key(first): the separator rules of arrays and objects;
  //   object_colon()     the ':' after a key;
  //   end_array() / end_object(): the closing bracket (or the refusal when more follows);
  //   leave_container()  gives the level back.
  Expected<void, JsonError> enter_container();
  void leave_container() { ++remaining_depth_; }
  // At the start of the next element (true) or at the closing ']' (false, not consumed).
  // `first` is true before the first element and is cleared here.
  [[gnu::always_inline]] Expected<bool, JsonError> next_element(bool& first) {
    return next_member(first, ']', json_msg::kEofList, json_msg::kExpectedListCommaOrEnd);
  }
  // The next key (read and unescaped) or nullopt at the closing '}' (not consumed).
  Expected<std::optional<std::string>, JsonError> next_key(bool& first);
  Expected<void, JsonError> object_colon();
  Expected<void, JsonError> end_array();
  Expected<void, JsonError> end_object();

  // After a whole document: only whitespace may follow ("trailing characters").
  Expected<void, JsonError> end();

 private:
  // The separator rules shared by arrays and objects: steps over the comma before the next
  // member; false at the closing bracket `close`, true when a member follows.
  [[gnu::always_inline]] Expected<bool, JsonError> next_member(bool& first, char close, std::string_view eof,
                                                               std::string_view expected_comma_or_end) {
    auto peek = peek_nonws();
    if (peek && *peek != close) {
      if (*peek == ',' && !first) {
        ++i_;
        peek = peek_nonws();
      } else if (!first) {
        return unexpected(peek_error(expected_comma_or_end));
      }
      first = false;
      if (peek && *peek != close) return true;
      return unexpected(peek_error(peek ? json_msg::kTrailingComma : json_msg::kEofValue));
    }
    if (!peek) return unexpected(peek_error(eof));
    return false;
  }
  // The rest of a literal whose first byte has been consumed.
  Expected<void, JsonError> parse_ident(std::string_view rest) {
    // Byte by byte: a literal's rest is three or four bytes, shorter than a call to compare.
    if (s_.size() - i_ >= rest.size()) {
      std::size_t k = 0;
      while (k < rest.size() && s_[i_ + k] == rest[k]) ++k;
      if (k == rest.size()) {
        i_ += rest.size();
        return {};
      }
    }
    return refuse_ident(rest);
  }
  Expected<void, JsonError> refuse_ident(std::string_view rest);
  // The length of the whole literal null, true or false at the current byte, else 0.
  std::size_t literal_at() const {
    const std::string_view rest = s_.substr(i_);
    if (rest.starts_with("null") || rest.starts_with("true")) return 4;
    return rest.starts_with("false") ? 5 : 0;
  }
  static bool is_json_ws(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  Expected<void, JsonError> parse_escape(std::string& out);
  Expected<void, JsonError> skip_string();
  // The steps of skip_value.
  Expected<void, JsonError> skip_scalar(std::uint8_t first);
  Expected<void, JsonError> skip_number_form();
  Expected<bool, JsonError> skip_separators(std::string& frames, bool opened);
  Expected<std::uint16_t, JsonError> decode_hex_escape();
  Expected<double, JsonError> finish_float(std::size_t start, bool negative);

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t remaining_depth_ = kJsonDepthLimit + 1;
};

template <typename Builder>
Expected<typename Builder::Value, JsonError> JsonReader::read_value(Builder& b) {
  using Value = typename Builder::Value;
  auto peek = peek_nonws();
  if (!peek) return unexpected(peek_error(json_msg::kEofValue));
  switch (*peek) {
    case 'n': {
      ++i_;
      auto r = parse_ident("ull");
      if (!r) return unexpected(std::move(r).error());
      return b.null();
    }
    case 't': {
      ++i_;
      auto r = parse_ident("rue");
      if (!r) return unexpected(std::move(r).error());
      return b.boolean(true);
    }
    case 'f': {
      ++i_;
      auto r = parse_ident("alse");
      if (!r) return unexpected(std::move(r).error());
      return b.boolean(false);
    }
    case '"': {
      auto s = read_string();
      if (!s) return unexpected(std::move(s).error());
      return b.string(std::move(*s));
    }
    case '[': {
      auto entered = enter_container();
      if (!entered) return unexpected(std::move(entered).error());
      typename Builder::Array items;
      bool first = true;
      while (true) {
        auto more = next_element(first);
        if (!more) return unexpected(std::move(more).error());
        if (!*more) break;
        // A literal item (at the current byte after next_element) without a call of its own.
        if (const std::size_t literal = literal_at(); literal != 0) {
          const char c = s_[i_];
          i_ += literal;
          b.push(items, c == 'n' ? b.null() : b.boolean(c == 't'));
          continue;
        }
        auto item = read_value(b);
        if (!item) return unexpected(std::move(item).error());
        b.push(items, std::move(*item));
      }
      leave_container();
      auto closed = end_array();
      if (!closed) return unexpected(std::move(closed).error());
      return b.array(std::move(items));
    }
    case '{': {
      auto entered = enter_container();
      if (!entered) return unexpected(std::move(entered).error());
      typename Builder::Object members;
      bool first = true;
      while (true) {
        auto key = next_key(first);
        if (!key) return unexpected(std::move(key).error());
        if (!*key) break;
        auto colon = object_colon();
        if (!colon) return unexpected(std::move(colon).error());
        auto v = read_value(b);
        if (!v) return unexpected(std::move(v).error());
        b.insert(members, std::move(**key), std::move(*v));
      }
      leave_container();
      auto closed = end_object();
      if (!closed) return unexpected(std::move(closed).error());
      return b.object(std::move(members));
    }
    default:
      if (*peek == '-' || (*peek >= '0' && *peek <= '9')) {
        auto n = read_number();
        if (!n) return unexpected(std::move(n).error());
        return b.number(*n);
      }
      return unexpected(peek_error(json_msg::kExpectedValue));
  }
  return Value{};
}

// One whole JSON document (whitespace around it allowed), made by `builder` (JsonReader::read_value).
template <typename Builder>
Expected<typename Builder::Value, JsonError> read_json_document(std::string_view text, Builder& builder) {
  JsonReader r(text);
  auto v = r.read_value(builder);
  if (!v) return v;
  auto end = r.end();
  if (!end) return unexpected(std::move(end).error());
  return v;
}

// One whole JSON document (whitespace around it allowed) as a JsonValue; a member repeated
// in an object keeps its last value.
Expected<JsonValue, JsonError> parse_json(std::string_view text);
// Whether `text` is one whole JSON document as parse_json reads it, with the same refusals,
// read without making its values.
Expected<void, JsonError> check_json(std::string_view text);
// One whole JSON document in the MessagePack model (see JsonReader::read_msgpack_value).
Expected<MsgpackValue, JsonError> msgpack_value_from_json(std::string_view text);

// The name of a room event's text as the program reads the event into a dict, and where that
// name's value starts: the outer key first in byte order, a repeated key counting with its last
// value, of a text that is one whole JSON document as parse_json reads it. Only for the names
// `wanted` (nothing otherwise). Only the outer keys are read, their values stepped over, and a
// key before the first wanted name in byte order ends the read at once; a text in which no
// wanted name stands (as its letters before a quote, or with \u escapes) is not read at all:
// an event of a peer's making can be large, and its readers run on the network thread.
struct EventName {
  std::string_view name;  // one of `wanted`
  std::size_t value_at;   // index of the first byte of its (last) value in the text
};
std::optional<EventName> read_event_name(std::string_view text, std::span<const std::string_view> wanted);

// ---------------------------------------------------------------------------------------------
// Writing

// The JSON text of a finite float: the shortest digits that read back to the same value at
// its own width, always with a fraction or an exponent ("0.0", "3.0", "1e-7", "1.5e300").
std::string format_json_f64(double v);
std::string format_json_f32(float v);
// The shortest digits of a finite float as a plain decimal (never an exponent), with ".0" when
// there is no fraction: "1.0", "0.0000001", "1" followed by 300 zeros and ".0" for 1e300. For
// messages that show a value found in a text.
std::string format_f64_decimal(double v);
// Appends `bytes` as a JSON string: `"` and `\` escaped, \b \t \n \f \r, other bytes below
// 0x20 as \u00xx; everything else as it is.
void write_json_string(std::string_view bytes, std::string& out);

// The one compact JSON writer: appends values token by token to a string, with the commas
// and colons between them. Every JSON text of the library is written through it (the value
// writers below, the audio engine's dumps, the jitter log), so numbers, strings and
// separators are spelled one way.
//
//   std::string out;
//   JsonTextWriter w(out);
//   w.begin_object(); w.key("a"); w.begin_array(); w.uint(1); w.f64(2.5); w.end_array(); w.end_object();
//   // out == R"({"a":[1,2.5]})"
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(&out) {}

  void null() {
    first_ ? out_->append("null", 4) : out_->append(",null", 5);
    first_ = false;
  }
  void boolean(bool v) {
    separate();
    v ? out_->append("true", 4) : out_->append("false", 5);
  }
  void uint(std::uint64_t v);
  void integer(std::int64_t v);
  // The shortest digits (format_json_f64 / format_json_f32); null when not finite.
  void f64(double v);
  void f32(float v);
  // A JSON string (write_json_string).
  void string(std::string_view bytes);
  // An array of the byte values.
  void byte_array(std::span<const std::uint8_t> bytes);
  // A value that is already JSON text, as it is.
  void raw(std::string_view json);
  // The text, at the place of the next value (its comma written), for a writer of its own to
  // append exactly one whole value there: msgpack_value_to_json(v, w.next_value()).
  std::string& next_value();

  void begin_array();
  void end_array();
  void begin_object();
  // The next member's key (escaped as a string) and its colon; its value follows.
  void key(std::string_view name);
  void end_object();

 private:
  // The comma before a value or key that is not the first of its container.
  void separate() {
    if (!first_) out_->push_back(',');
    first_ = false;
  }
  std::string* out_;
  bool first_ = true;
};

// The text JSON names a map key by: a string's UTF-8 text as it is, a boolean or a number as its
// JSON text (a float only when finite); any other key has no name.
Expected<std::string, JsonWriteError> json_key_text(const MsgpackValue& key);

// Appends `value` as compact JSON text. Non-finite floats become null, binary and non-UTF-8
// strings arrays of byte values, ext [type,[bytes]]. Fails on a map key JSON cannot name;
// `out` is then partly written and must be discarded.
Expected<void, JsonWriteError> msgpack_value_to_json(const MsgpackValue& value, std::string& out);
// The JSON text of the one MessagePack value that `bytes` hold, written as the value is read
// (no MsgpackValue tree is made): the text msgpack_value_to_json writes for it. Appended to
// `out` when it is not null (a null `out` only checks). False, with `out` as it was, when the
// bytes are not exactly one value (read with kMsgpackDepthLimit), when a map key has no JSON
// name, or when the text would nest arrays and objects deeper than `max_depth` levels (a
// binary, or a string that is no UTF-8, shows as an array: one level; an ext two).
bool msgpack_to_json(ByteSpan bytes, std::string* out, std::uint32_t max_depth);
// The JsonValue that msgpack_value_to_json writes as text, with the same rules and refusals;
// an f32 is widened to f64, a repeated map key keeps its last value.
Expected<JsonValue, JsonWriteError> msgpack_value_to_json_value(const MsgpackValue& value);

// Appends `value` as compact JSON text.
void write_json(const JsonValue& value, std::string& out);
std::string to_json_text(const JsonValue& value);

// Writes a JsonValue as MessagePack: integers shortest, floats always 0xcb, objects as maps in
// key order.
Expected<void, MsgpackWriteError> json_value_to_msgpack(const JsonValue& value, MsgpackWriter& writer);

}  // namespace lumo::wire
