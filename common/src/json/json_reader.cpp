// JSON reader: tokens, values, refusals with line and column.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "lumo/common/format.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/utf8.hpp"

namespace lumo::wire {

namespace {

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

int hex_val(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values and errors

double JsonNumber::to_double() const {
  if (is_uint()) return static_cast<double>(as_uint());
  if (is_negative()) return static_cast<double>(as_negative());
  return as_f64();
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  auto it = as_object().find(std::string(key));
  return it == as_object().end() ? nullptr : &it->second;
}

std::string JsonError::message() const {
  if (line_ == 0) return description_;
  return lumo::format("{} at line {} column {}", description_, line_, column_);
}

std::string JsonError::debug() const {
  return lumo::format("Error({}, line: {}, column: {})", debug_quoted(description_), line_, column_);
}

std::string JsonWriteError::own_debug(std::string_view name) const {
  return lumo::format(name, debug_quoted(message()));
}

// ---------------------------------------------------------------------------------------------
// Positions and tokens

JsonError JsonReader::peek_error(std::string_view description) const {
  return error_at(std::min(s_.size(), i_ + 1), description);
}

JsonError JsonReader::error_at(std::size_t index, std::string_view description) const {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  std::size_t end = std::min(index, s_.size());
  for (std::size_t k = 0; k < end; ++k) {
    if (s_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return JsonError(std::string(description), line, column);
}

Expected<void, JsonError> JsonReader::refuse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return unexpected(error(json_msg::kEofValue));
    char c = s_[i_++];
    if (c != expected) return unexpected(error(json_msg::kExpectedIdent));
  }
  return {};
}

Expected<std::uint16_t, JsonError> JsonReader::decode_hex_escape() {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return unexpected(error(json_msg::kEofString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_val(static_cast<std::uint8_t>(s_[i_]));
    ++i_;
    if (v < 0) return unexpected(error(json_msg::kInvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

// After the backslash. Appends the unescaped character (nothing when `out` is null).
Expected<void, JsonError> JsonReader::parse_escape(std::string& out) {
  if (at_end()) return unexpected(error(json_msg::kEofString));
  char c = s_[i_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return unexpected(error(json_msg::kInvalidEscape));
  }
  auto n = decode_hex_escape();
  if (!n) return unexpected(std::move(n).error());
  if (*n >= 0xdc00 && *n <= 0xdfff) return unexpected(error(json_msg::kLoneLeadingSurrogate));
  if (*n < 0xd800 || *n > 0xdbff) {
    append_utf8(*n, out);
    return {};
  }
  // A leading surrogate: a trailing one must follow as a second escape.
  if (at_end()) return unexpected(error(json_msg::kEofString));
  if (s_[i_++] != '\\') return unexpected(error(json_msg::kUnexpectedEndOfHexEscape));
  if (at_end()) return unexpected(error(json_msg::kEofString));
  if (s_[i_++] != 'u') return unexpected(error(json_msg::kUnexpectedEndOfHexEscape));
  auto n2 = decode_hex_escape();
  if (!n2) return unexpected(std::move(n2).error());
  if (*n2 < 0xdc00 || *n2 > 0xdfff) return unexpected(error(json_msg::kLoneLeadingSurrogate));
  std::uint32_t cp = ((static_cast<std::uint32_t>(*n - 0xd800) << 10) | (*n2 - 0xdc00)) + 0x10000;
  append_utf8(cp, out);
  return {};
}

Expected<std::string, JsonError> JsonReader::read_string() {
  peek_nonws();
  if (at_end()) return unexpected(peek_error(json_msg::kEofValue));
  if (s_[i_] != '"') return unexpected(peek_error(json_msg::kExpectedValue));
  ++i_;  // the opening quote
  std::string out;
  std::size_t start = i_;
  // The high bits of every byte read as it is: none set, the string is ASCII (its escapes
  // always make valid UTF-8) and needs no check.
  std::uint64_t high = 0;
  while (true) {
    // Eight bytes at a time while none of them is a quote, a backslash or a control character.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    while (s_.size() - i_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s_.data() + i_, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      // A byte below 0x20 in w, or a zero byte in quote or backslash: each test is exact as a
      // whole (it flags some byte only when there is one).
      const std::uint64_t stop = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                 ((backslash - kOnes) & ~backslash);
      if ((stop & kHigh) != 0) break;
      high |= w;
      i_ += 8;
    }
    while (i_ < s_.size()) {
      auto c = static_cast<std::uint8_t>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c;
      ++i_;
    }
    if (at_end()) return unexpected(error(json_msg::kEofString));
    auto c = static_cast<std::uint8_t>(s_[i_]);
    out.append(s_.data() + start, i_ - start);
    ++i_;
    if (c == '"') break;
    if (c != '\\') return unexpected(error(json_msg::kControlCharacter));
    auto esc = parse_escape(out);
    if (!esc) return unexpected(std::move(esc).error());
    start = i_;
  }
  if ((high & 0x8080808080808080u) != 0) {
    if (!is_valid_utf8(out)) return unexpected(error(json_msg::kInvalidUnicodeCodePoint));
  }
  return out;
}

Expected<double, JsonError> JsonReader::finish_float(std::size_t start, bool negative) {
  // The text from `start` (sign included) to the current index is a syntactically valid
  // JSON number; from_chars rounds it correctly.
  double v = 0;
  const char* first = s_.data() + start;
  const char* last = s_.data() + i_;
  auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first non-zero digit.
    long long exp10 = 0;
    bool seen_point = false;
    bool seen_nonzero = false;
    long long int_digits_after_first = 0;
    long long leading_frac_zeros = 0;
    const char* p = first;
    if (*p == '-') ++p;
    for (; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_nonzero) {
        if (*p != '0') {
          seen_nonzero = true;
        } else if (seen_point) {
          ++leading_frac_zeros;
        }
        continue;
      }
      if (!seen_point) ++int_digits_after_first;
    }
    if (p < last) {
      ++p;
      bool eneg = false;
      if (*p == '+' || *p == '-') eneg = (*p++ == '-');
      for (; p < last; ++p) {
        if (exp10 < 100000000) exp10 = exp10 * 10 + (*p - '0');
      }
      if (eneg) exp10 = -exp10;
    }
    long long magnitude = exp10 + int_digits_after_first - leading_frac_zeros;
    if (seen_nonzero && magnitude > 0) return unexpected(error(json_msg::kNumberOutOfRange));
    return negative ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || !std::isfinite(v)) return unexpected(error(json_msg::kNumberOutOfRange));
  return v;
}

Expected<JsonNumber, JsonError> JsonReader::read_number() {
  peek_nonws();
  if (at_end()) return unexpected(peek_error(json_msg::kEofValue));
  if (s_[i_] != '-' && !is_digit(static_cast<std::uint8_t>(s_[i_]))) return unexpected(peek_error(json_msg::kExpectedValue));
  std::size_t start = i_;
  bool negative = false;
  if (s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (at_end()) return unexpected(error(json_msg::kEofValue));
  auto first = static_cast<std::uint8_t>(s_[i_++]);
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    if (!at_end() && is_digit(static_cast<std::uint8_t>(s_[i_]))) return unexpected(peek_error(json_msg::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (!at_end() && is_digit(static_cast<std::uint8_t>(s_[i_]))) {
      std::uint64_t d = static_cast<std::uint8_t>(s_[i_]) - '0';
      if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      ++i_;
    }
  } else {
    return unexpected(error(json_msg::kInvalidNumber));
  }
  bool is_float = overflow;
  if (!at_end() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    bool digit = false;
    while (!at_end() && is_digit(static_cast<std::uint8_t>(s_[i_]))) {
      ++i_;
      digit = true;
    }
    if (!digit) {
      return unexpected(peek_error(at_end() ? json_msg::kEofValue : json_msg::kInvalidNumber));
    }
  }
  if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (at_end()) return unexpected(error(json_msg::kEofValue));
    if (!is_digit(static_cast<std::uint8_t>(s_[i_++]))) return unexpected(error(json_msg::kInvalidNumber));
    while (!at_end() && is_digit(static_cast<std::uint8_t>(s_[i_]))) ++i_;
  }
  if (!is_float) {
    if (!negative) return JsonNumber::uint(significand);
    // -0 and magnitudes beyond 2^63 are floats.
    if (significand != 0 && significand <= (static_cast<std::uint64_t>(1) << 63)) {
      return JsonNumber::integer(static_cast<std::int64_t>(0 - significand));
    }
  }
  auto v = finish_float(start, negative);
  if (!v) return unexpected(std::move(v).error());
  return JsonNumber::f64(*v);
}

// ---------------------------------------------------------------------------------------------
// Containers

Expected<void, JsonError> JsonReader::enter_container() {
  peek_nonws();
  if (at_end()) return unexpected(peek_error(json_msg::kEofValue));
  if (s_[i_] != '[' && s_[i_] != '{') return unexpected(peek_error(json_msg::kExpectedValue));
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return unexpected(peek_error(json_msg::kRecursionLimitExceeded));
  }
  ++i_;
  return {};
}

Expected<std::optional<std::string>, JsonError> JsonReader::next_key(bool& first) {
  auto more = next_member(first, '}', json_msg::kEofObject, json_msg::kExpectedObjectCommaOrEnd);
  if (!more) return unexpected(std::move(more).error());
  if (!*more) return std::optional<std::string>();
  if (peek_nonws() != '"') return unexpected(peek_error(json_msg::kKeyMustBeAString));
  auto key = read_string();
  if (!key) return unexpected(std::move(key).error());
  return std::optional<std::string>(std::move(*key));
}

Expected<void, JsonError> JsonReader::object_colon() {
  auto peek = peek_nonws();
  if (!peek) return unexpected(peek_error(json_msg::kEofObject));
  if (*peek != ':') return unexpected(peek_error(json_msg::kExpectedColon));
  ++i_;
  return {};
}

Expected<void, JsonError> JsonReader::end_array() {
  auto peek = peek_nonws();
  if (!peek) return unexpected(peek_error(json_msg::kEofList));
  if (*peek == ']') {
    ++i_;
    return {};
  }
  if (*peek == ',') {
    ++i_;
    auto next = peek_nonws();
    if (next && *next == ']') return unexpected(peek_error(json_msg::kTrailingComma));
  }
  return unexpected(peek_error(json_msg::kTrailingCharacters));
}

Expected<void, JsonError> JsonReader::end_object() {
  auto peek = peek_nonws();
  if (!peek) return unexpected(peek_error(json_msg::kEofObject));
  if (*peek == '}') {
    ++i_;
    return {};
  }
  if (*peek == ',') return unexpected(peek_error(json_msg::kTrailingComma));
  return unexpected(peek_error(json_msg::kTrailingCharacters));
}

Expected<void, JsonError> JsonReader::end() {
  if (peek_nonws()) return unexpected(peek_error(json_msg::kTrailingCharacters));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Whole values

namespace {

struct JsonBuilder {
  using Value = JsonValue;
  using Array = JsonArray;
  using Object = JsonObject;
  static Value null() { return JsonValue::null(); }
  static Value boolean(bool b) { return JsonValue::boolean(b); }
  static Value number(const JsonNumber& n) { return JsonValue::number(n); }
  static Value string(std::string s) { return JsonValue::string(std::move(s)); }
  static void push(Array& a, Value v) { a.push_back(std::move(v)); }
  // A repeated member keeps its last value.
  static void insert(Object& o, std::string k, Value v) { o.insert_or_assign(std::move(k), std::move(v)); }
  static Value array(Array a) { return JsonValue::array(std::move(a)); }
  static Value object(Object o) { return JsonValue::object(std::move(o)); }
};

struct MsgpackBuilder {
  using Value = MsgpackValue;
  using Array = MsgpackArray;
  using Object = MsgpackMap;
  static Value null() { return MsgpackValue::nil(); }
  static Value boolean(bool b) { return MsgpackValue::boolean(b); }
  static Value number(const JsonNumber& n) {
    if (n.is_uint()) return MsgpackValue::uint(n.as_uint());
    if (n.is_negative()) return MsgpackValue::integer(n.as_negative());
    return MsgpackValue::f64(n.as_f64());
  }
  static Value string(std::string s) { return MsgpackValue::string(std::move(s)); }
  static void push(Array& a, Value v) { a.push_back(std::move(v)); }
  // Members keep the text's order; a repeated name gives another pair.
  static void insert(Object& o, std::string k, Value v) {
    o.emplace_back(MsgpackValue::string(std::move(k)), std::move(v));
  }
  static Value array(Array a) { return MsgpackValue::array(std::move(a)); }
  static Value object(Object o) { return MsgpackValue::map(std::move(o)); }
};

// Reads values and makes nothing of them: what read_value refuses, and nothing more.
struct CheckingBuilder {
  struct Value {};
  struct Array {};
  struct Object {};
  static Value null() { return {}; }
  static Value boolean(bool) { return {}; }
  static Value number(const JsonNumber&) { return {}; }
  static Value string(std::string) { return {}; }
  static void push(Array&, Value) {}
  static void insert(Object&, std::string, Value) {}
  static Value array(Array) { return {}; }
  static Value object(Object) { return {}; }
};

}  // namespace

Expected<JsonValue, JsonError> JsonReader::read_json_value() {
  JsonBuilder b;
  return read_value(b);
}

Expected<MsgpackValue, JsonError> JsonReader::read_msgpack_value() {
  MsgpackBuilder b;
  return read_value(b);
}

// At the opening quote. Escapes are checked for their form only; nothing is decoded.
Expected<void, JsonError> JsonReader::skip_string() {
  ++i_;  // the opening quote (checked by the callers)
  while (true) {
    while (i_ < s_.size()) {
      auto c = static_cast<std::uint8_t>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (at_end()) return unexpected(error(json_msg::kEofString));
    char c = s_[i_++];
    if (c == '"') return {};
    if (c != '\\') return unexpected(error(json_msg::kControlCharacter));
    if (at_end()) return unexpected(error(json_msg::kEofString));
    char e = s_[i_++];
    if (e == 'u') {
      auto n = decode_hex_escape();
      if (!n) return unexpected(std::move(n).error());
    } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
      return unexpected(error(json_msg::kInvalidEscape));
    }
  }
}

Expected<void, JsonError> JsonReader::skip_value() {
  // Iterative, so that no nesting depth can exhaust the stack; brackets kept on a stack.
  std::string frames;
  while (true) {
    // In an array, a literal followed by a bare comma and another literal's first byte is
    // stepped over here, as the steps below would step over it, without them: a long run of
    // them (a message of many one-byte values) costs a loop over its bytes.
    if (!frames.empty() && frames.back() == '[') {
      while (const std::size_t literal = literal_at()) {
        const std::size_t next = i_ + literal + 1;
        if (next >= s_.size() || s_[next - 1] != ',' || (s_[next] != 'n' && s_[next] != 't' && s_[next] != 'f')) break;
        i_ = next;
      }
    }
    auto peek = peek_nonws();
    if (!peek) return unexpected(peek_error(json_msg::kEofValue));
    const bool opened = *peek == '[' || *peek == '{';
    if (opened) {
      frames.push_back(static_cast<char>(*peek));
      ++i_;
    } else {
      auto r = skip_scalar(*peek);
      if (!r) return r;
    }
    auto done = skip_separators(frames, opened);
    if (!done) return unexpected(std::move(done).error());
    if (*done) return {};
  }
}

// At the scalar that starts with `first` (peeked, not consumed): a literal, a string or a
// number.
Expected<void, JsonError> JsonReader::skip_scalar(std::uint8_t first) {
  switch (first) {
    case 'n':
      ++i_;
      return parse_ident("ull");
    case 't':
      ++i_;
      return parse_ident("rue");
    case 'f':
      ++i_;
      return parse_ident("alse");
    case '"':
      return skip_string();
    default:
      if (first != '-' && !is_digit(first)) return unexpected(peek_error(json_msg::kExpectedValue));
      return skip_number_form();
  }
}

// At a number's '-' or first digit. The number's form only; its magnitude is not checked.
Expected<void, JsonError> JsonReader::skip_number_form() {
  if (s_[i_] == '-') ++i_;
  if (at_end()) return unexpected(error(json_msg::kEofValue));
  auto first = static_cast<std::uint8_t>(s_[i_++]);
  if (first == '0') {
    if (!at_end() && is_digit(static_cast<std::uint8_t>(s_[i_]))) {
      return unexpected(peek_error(json_msg::kInvalidNumber));
    }
  } else if (is_digit(first)) {
    while (!at_end() && is_digit(static_cast<std::uint8_t>(s_[i_]))) ++i_;
  } else {
    return unexpected(error(json_msg::kInvalidNumber));
  }
  if (!at_end() && s_[i_] == '.') {
    ++i_;
    bool digit = false;
    while (!at_end() && is_digit(static_cast<std::uint8_t>(s_[i_]))) {
      ++i_;
      digit = true;
    }
    if (!digit) return unexpected(peek_error(at_end() ? json_msg::kEofValue : json_msg::kInvalidNumber));
  }
  if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (at_end()) return unexpected(error(json_msg::kEofValue));
    if (!is_digit(static_cast<std::uint8_t>(s_[i_++]))) return unexpected(error(json_msg::kInvalidNumber));
    while (!at_end() && is_digit(static_cast<std::uint8_t>(s_[i_]))) ++i_;
  }
  return {};
}

// After a value (`opened` false) or an opening bracket (true): closes every container of
// `frames` that ends here, steps over the comma before the next element, and in an object
// over the next member's key and colon. True when the outermost value has ended.
Expected<bool, JsonError> JsonReader::skip_separators(std::string& frames, bool opened) {
  bool accept_comma = !opened;
  if (!opened && frames.empty()) return true;
  char frame = frames.back();
  while (true) {
    auto p = peek_nonws();
    if (!p) return unexpected(peek_error(frame == '[' ? json_msg::kEofList : json_msg::kEofObject));
    if (*p == ',' && accept_comma) {
      ++i_;
      break;
    }
    bool closes = (*p == ']' && frame == '[') || (*p == '}' && frame == '{');
    if (!closes) {
      if (accept_comma) {
        return unexpected(peek_error(frame == '[' ? json_msg::kExpectedListCommaOrEnd : json_msg::kExpectedObjectCommaOrEnd));
      }
      break;
    }
    ++i_;
    frames.pop_back();
    if (frames.empty()) return true;
    frame = frames.back();
    accept_comma = true;
  }
  if (frame == '{') {
    // A member: its key and the colon.
    auto p = peek_nonws();
    if (!p) return unexpected(peek_error(json_msg::kEofObject));
    if (*p != '"') return unexpected(peek_error(json_msg::kKeyMustBeAString));
    auto key = skip_string();
    if (!key) return unexpected(std::move(key).error());
    auto colon = object_colon();
    if (!colon) return unexpected(std::move(colon).error());
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Documents

Expected<JsonValue, JsonError> parse_json(std::string_view text) {
  JsonBuilder b;
  return read_json_document(text, b);
}

Expected<void, JsonError> check_json(std::string_view text) {
  CheckingBuilder b;
  auto read = read_json_document(text, b);
  if (!read) return unexpected(std::move(read).error());
  return {};
}

Expected<MsgpackValue, JsonError> msgpack_value_from_json(std::string_view text) {
  MsgpackBuilder b;
  return read_json_document(text, b);
}

std::optional<EventName> read_event_name(std::string_view text, std::span<const std::string_view> wanted) {
  if (wanted.empty()) return std::nullopt;
  bool may_stand = text.find("\\u") != std::string_view::npos;
  for (std::size_t i = 0; i < wanted.size() && !may_stand; ++i) {
    const std::string_view name = wanted[i];
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
      if (at + name.size() < text.size() && text[at + name.size()] == '"') {
        may_stand = true;
        break;
      }
    }
  }
  if (!may_stand) return std::nullopt;
  // std::string_view compares bytes as unsigned: the byte order of UTF-8 names.
  const std::string_view lowest = *std::min_element(wanted.begin(), wanted.end());
  JsonReader r(text);
  if (r.peek_nonws() != '{' || !r.enter_container()) return std::nullopt;
  std::optional<std::string> name;
  std::size_t value_at = 0;
  for (bool first = true;;) {
    auto key = r.next_key(first);
    if (!key) return std::nullopt;
    if (!*key) break;
    if (std::string_view(**key) < lowest || !r.object_colon()) return std::nullopt;
    if (!name || **key <= *name) {
      name = std::move(**key);
      r.peek_nonws();
      value_at = r.index();
    }
    if (!r.skip_value()) return std::nullopt;
  }
  if (!name || !r.end_object() || !r.end()) return std::nullopt;
  auto found = std::find(wanted.begin(), wanted.end(), std::string_view(*name));
  if (found == wanted.end() || !check_json(text)) return std::nullopt;
  return EventName{*found, value_at};
}

}  // namespace lumo::wire
