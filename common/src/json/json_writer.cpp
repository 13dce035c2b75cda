// JSON writer and the conversions from values to JSON and MessagePack.

#include <charconv>
#include <cmath>
#include <new>
#include <stdexcept>

#include "lumo/common/json.hpp"

namespace lumo::wire {

namespace {

// Shortest round-trip digits of a finite non-zero value: `digits` without a point and the
// decimal exponent of the first digit (value = 0.d1d2... × 10^(exp10 + 1)).
template <typename F>
void shortest_digits(F v, std::string& digits, int& exp10) {
  // std::to_chars with a floating value and a format but no precision gives the fewest digits that
  // read back to the same value, e.g. 1234.5 as "1.2345e+03"; the minus sign is stripped because
  // format_float writes the sign itself.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  // The digits before 'e', with the point dropped, become `digits`: "1.2345e+03" gives "12345".
  std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  exp10 = 0;
  // The exponent is parsed after 'e', skipping a '+' that from_chars would reject and leaving a
  // '-' for it to read: "e+03" gives 3 and "e-05" gives -5.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
}

// Appends shortest digits `d` (|v| = 0.d × 10^kk) as a plain decimal with a fraction.
void append_plain(const std::string& d, int kk, std::string& out) {
  // With d = "12345": kk = -2 gives "0.0012345"; kk = 7 pads to "1234500.0"; kk = 4 splits the
  // digits as "1234.5". The middle case pads with zeros and adds ".0" so the text still has a
  // fraction.
  int length = static_cast<int>(d.size());
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else if (kk >= length) {
    out += d;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else {
    out.append(d, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(d, static_cast<std::size_t>(kk), std::string::npos);
  }
}

// The shortest float text: plain digits while 10^(min_kk) < |v| < 10^(max_kk), an exponent
// beyond; always a fraction or an exponent. `max_kk` < 0 means never an exponent.
template <typename F>
std::string format_float(F v, int max_kk, int min_kk) {
  // Zero is answered here and never reaches shortest_digits; signbit keeps negative zero as
  // "-0.0".
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  std::string d;
  int exp10;
  shortest_digits(v, d, exp10);
  // For 1234.5, exp10 is 3 and kk is 4, the count of digits before the point.
  int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  // With the JSON f64 limits (16, -5): 1e15 has kk 16 and prints plain; 1e16 has kk 17 and prints
  // "1e16"; 1e-5 has kk -4 and prints "0.00001"; 1e-6 has kk -5 and prints "1e-6".
  if (max_kk < 0 || (kk > min_kk && kk <= max_kk)) {
    append_plain(d, kk, out);
  } else {
    // The exponent form is the first digit, then a point and the remaining digits if there are
    // any, then the exponent kk - 1 from std::to_string, with no '+' and no padding: 1.5e20 gives
    // "1.5e20".
    out.push_back(d[0]);
    if (d.size() > 1) {
      out.push_back('.');
      out.append(d, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// 24 chars hold the 20 digits of the largest uint64.
void write_uint(std::uint64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The lowest int64 needs 20 chars including its sign, which fits in 24.
void write_int(std::int64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Plain text for 1e-5 <= |v| < 1e16 and an exponent outside that range; f32 below uses 1e-6 <= |v|
// < 1e13.
std::string format_json_f64(double v) { return format_float(v, 16, -5); }
std::string format_json_f32(float v) { return format_float(v, 13, -6); }

// A negative max_kk makes every value plain: 1e20 gives "100000000000000000000.0" and 1e-7 gives
// "0.0000001".
std::string format_f64_decimal(double v) { return format_float(v, -1, 0); }

// Runs of bytes that need no escape are copied in one append; bytes 0x20 and above, other than
// quote and backslash, pass through unchanged, including 0x7f and bytes of 0x80 and above, so the
// bytes are not checked as UTF-8 here.
void write_json_string(std::string_view bytes, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<std::uint8_t>(bytes[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flush the run that ends before this byte; `start` then skips the byte being escaped.
    out.append(bytes.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(bytes.data() + start, bytes.size() - start);
  out.push_back('"');
}

// ---------------------------------------------------------------------------------------------
// JsonTextWriter

void JsonTextWriter::uint(std::uint64_t v) {
  separate();
  write_uint(v, *out_);
}

void JsonTextWriter::integer(std::int64_t v) {
  separate();
  write_int(v, *out_);
}

void JsonTextWriter::f64(double v) {
  // JSON has no NaN or infinity, so non-finite values are written as null; f32 below does the
  // same.
  separate();
  *out_ += std::isfinite(v) ? format_json_f64(v) : "null";
}

void JsonTextWriter::f32(float v) {
  separate();
  *out_ += std::isfinite(v) ? format_json_f32(v) : "null";
}

void JsonTextWriter::string(std::string_view bytes) {
  separate();
  write_json_string(bytes, *out_);
}

// Each byte becomes a number, e.g. {1, 255} gives [1,255]; begin_array does its own separate(), so
// none is needed here.
void JsonTextWriter::byte_array(std::span<const std::uint8_t> bytes) {
  begin_array();
  for (std::uint8_t b : bytes) uint(b);
  end_array();
}

// The text goes in verbatim after the separator, without any check that it is valid JSON.
void JsonTextWriter::raw(std::string_view json) {
  separate();
  *out_ += json;
}

// Returns the buffer positioned for one value, so a caller can append that value's text directly.
std::string& JsonTextWriter::next_value() {
  separate();
  return *out_;
}

void JsonTextWriter::begin_array() {
  separate();
  out_->push_back('[');
  first_ = true;
}

// No separate() before the closing bracket, and first_ is cleared as after any finished value;
// end_object matches this.
void JsonTextWriter::end_array() {
  out_->push_back(']');
  first_ = false;
}

void JsonTextWriter::begin_object() {
  separate();
  out_->push_back('{');
  first_ = true;
}

// first_ is set after the colon, just as after an opening bracket, because the member's value
// follows the colon directly.
void JsonTextWriter::key(std::string_view name) {
  separate();
  write_json_string(name, *out_);
  out_->push_back(':');
  first_ = true;
}

void JsonTextWriter::end_object() {
  out_->push_back('}');
  first_ = false;
}

// ---------------------------------------------------------------------------------------------
// Values as text

Expected<std::string, JsonWriteError> json_key_text(const MsgpackValue& key) {
  using K = MsgpackValue::Kind;
  // Map keys become JSON member names: UTF-8 strings as they are, and booleans, integers and
  // finite floats as their text, e.g. key 5 gives "5" and key 1.5 gives "1.5"; `out` serves only
  // the integer cases. Non-UTF-8 strings, nil, binary, arrays, maps and ext are refused with
  // KeyMustBeAString.
  std::string out;
  switch (key.kind()) {
    case K::String:
      if (!key.as_string().utf8) return unexpected(JsonWriteError(JsonWriteError::Kind::KeyMustBeAString));
      return key.as_string().bytes;
    case K::Boolean: return std::string(key.as_bool() ? "true" : "false");
    case K::Unsigned: write_uint(key.as_uint(), out); return out;
    case K::Negative: write_int(key.as_negative(), out); return out;
    case K::F32:
      if (!std::isfinite(key.as_f32())) return unexpected(JsonWriteError(JsonWriteError::Kind::FloatKeyMustBeFinite));
      return format_json_f32(key.as_f32());
    case K::F64:
      if (!std::isfinite(key.as_f64())) return unexpected(JsonWriteError(JsonWriteError::Kind::FloatKeyMustBeFinite));
      return format_json_f64(key.as_f64());
    default: return unexpected(JsonWriteError(JsonWriteError::Kind::KeyMustBeAString));
  }
}

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Recursive. Strings that are not UTF-8 and binaries become arrays of byte numbers, and an ext
// becomes [type,[bytes]], e.g. type 1 with the byte 0xAA gives [1,[170]].
Expected<void, JsonWriteError> write_msgpack_value(const MsgpackValue& value, JsonTextWriter& w) {
  using K = MsgpackValue::Kind;
  switch (value.kind()) {
    case K::Nil: w.null(); break;
    case K::Boolean: w.boolean(value.as_bool()); break;
    case K::Unsigned: w.uint(value.as_uint()); break;
    case K::Negative: w.integer(value.as_negative()); break;
    case K::F32: w.f32(value.as_f32()); break;
    case K::F64: w.f64(value.as_f64()); break;
    case K::String: {
      const MsgpackString& s = value.as_string();
      if (s.utf8) {
        w.string(s.bytes);
      } else {
        w.byte_array(bytes_of(s.bytes));
      }
      break;
    }
    case K::Binary: w.byte_array(value.as_binary()); break;
    case K::Array:
      w.begin_array();
      for (const MsgpackValue& item : value.as_array()) {
        auto r = write_msgpack_value(item, w);
        // The first failure is returned at once; the text already written stays in the writer's
        // buffer.
        if (!r) return r;
      }
      w.end_array();
      break;
    case K::Map:
      w.begin_object();
      for (const auto& [k, v] : value.as_map()) {
        auto name = json_key_text(k);
        // Only a key can fail; the member name is checked before anything of that member is
        // written.
        if (!name) return unexpected(name.error());
        w.key(*name);
        auto r = write_msgpack_value(v, w);
        if (!r) return r;
      }
      w.end_object();
      break;
    case K::Ext: {
      const MsgpackExt& e = value.as_ext();
      w.begin_array();
      w.integer(e.type);
      w.byte_array(e.data);
      w.end_array();
      break;
    }
  }
  return {};
}

void write_json_value(const JsonValue& value, JsonTextWriter& w) {
  using K = JsonValue::Kind;
  switch (value.kind()) {
    case K::Null: w.null(); break;
    case K::Boolean: w.boolean(value.as_bool()); break;
    case K::Number: {
      const JsonNumber& n = value.as_number();
      // Integers keep their exact form through uint or integer; only other numbers go through f64,
      // where non-finite values become null.
      if (n.is_uint()) {
        w.uint(n.as_uint());
      } else if (n.is_negative()) {
        w.integer(n.as_negative());
      } else {
        w.f64(n.as_f64());
      }
      break;
    }
    case K::String: w.string(value.as_string()); break;
    case K::Array:
      w.begin_array();
      for (const JsonValue& item : value.as_array()) write_json_value(item, w);
      w.end_array();
      break;
    case K::Object:
      w.begin_object();
      for (const auto& [k, v] : value.as_object()) {
        w.key(k);
        write_json_value(v, w);
      }
      w.end_object();
      break;
  }
}

}  // namespace

// On error, `out` keeps the text written up to the failing key.
Expected<void, JsonWriteError> msgpack_value_to_json(const MsgpackValue& value, std::string& out) {
  JsonTextWriter w(out);
  return write_msgpack_value(value, w);
}

namespace {

// Writes the JSON of a value as the reader walks it; `out` null only checks that it can be
// written. Counts the levels of brackets the text opens: arrays and objects, and the arrays
// that show a binary, a string that is no UTF-8 ([bytes]) or an ext ([type,[bytes]]).
class JsonFromMsgpack final : public MsgpackVisitor {
 public:
  // w_ binds to scratch_ when out is null; scratch_ is declared before w_, so it is constructed
  // first. Every write is guarded by out_, so in check-only mode scratch_ stays unused.
  JsonFromMsgpack(std::string* out, std::uint32_t max_depth) : out_(out), w_(out ? *out : scratch_), max_depth_(max_depth) {}

  bool value(const msgpack::Head& h, ByteSpan body, bool key) override {
    using msgpack::Shape;
    // A key's scalar is rebuilt so json_key_text can apply the same rules as the value
    // conversions.
    if (key) {
      auto name = json_key_text(msgpack_scalar(h, body));
      if (!name) return false;
      if (out_) w_.key(*name);
      return true;
    }
    // The common scalars straight from the head; the others as write_msgpack_value spells them.
    switch (h.shape) {
      case Shape::Nil:
        if (out_) w_.null();
        return true;
      case Shape::Bool:
        if (out_) w_.boolean(h.value != 0);
        return true;
      case Shape::Uint:
        if (out_) w_.uint(h.value);
        return true;
      case Shape::Int:
        if (out_) w_.integer(h.as_signed());
        return true;
      case Shape::Str: {
        const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        const bool utf8 = is_valid_utf8(text);
        // Only a non-UTF-8 string needs a bracket level, because it becomes an array of bytes;
        // room_for compares the levels wanted against max_depth_ - depth_, e.g. with max 2 and
        // depth 1 there is room for one more level but not two.
        if (!utf8 && !room_for(1)) return false;
        if (out_) utf8 ? w_.string(text) : w_.byte_array(body);
        return true;
      }
      case Shape::Bin:
        if (!room_for(1)) return false;
        if (out_) w_.byte_array(body);
        return true;
      default:
        // An ext is written as [type,[bytes]] and so needs two levels; floats and the other shapes
        // open none.
        if (h.shape == Shape::Ext && !room_for(2)) return false;
        // The remaining shapes are built as a MsgpackValue and written by write_msgpack_value; a
        // non-key scalar cannot hit a key error, so the result is dropped.
        if (out_) (void)write_msgpack_value(msgpack_scalar(h, body), w_);  // a scalar: nothing to refuse
        return true;
    }
  }
  bool begin_container(bool is_map, std::uint64_t, bool key) override {
    // A container can never be a key. Room is checked before depth_ grows, so depth_ never passes
    // max_depth_ and the subtraction in room_for cannot wrap.
    if (key || !room_for(1)) return false;
    ++depth_;
    if (out_) is_map ? w_.begin_object() : w_.begin_array();
    return true;
  }
  bool end_container(bool is_map) override {
    --depth_;
    if (out_) is_map ? w_.end_object() : w_.end_array();
    return true;
  }

 private:
  // Room for `levels` more levels of brackets.
  bool room_for(std::uint32_t levels) const { return levels <= max_depth_ - depth_; }

  std::string* out_;
  std::string scratch_;
  JsonTextWriter w_;
  std::uint32_t max_depth_;
  std::uint32_t depth_ = 0;
};

}  // namespace

bool msgpack_to_json(ByteSpan bytes, std::string* out, std::uint32_t max_depth) {
  // Failure truncates `out` back to this size, so a failed conversion leaves only what the caller
  // had before.
  const std::size_t start = out ? out->size() : 0;
  JsonFromMsgpack visitor(out, max_depth);
  MsgpackReader reader(bytes);
  // The reader's own depth limit is separate from max_depth, which counts JSON brackets.
  auto walked = reader.visit_value(visitor, kMsgpackDepthLimit);
  // Success needs a complete walk that the visitor did not stop and no bytes left after the value;
  // trailing bytes make it fail.
  if (walked && *walked && reader.at_end()) return true;
  if (out) out->resize(start);
  return false;
}

void write_json(const JsonValue& value, std::string& out) {
  JsonTextWriter w(out);
  write_json_value(value, w);
}

namespace {

// Builds a JSON array with one number per byte, mirroring JsonTextWriter::byte_array.
JsonValue byte_array(const std::uint8_t* p, std::size_t n) {
  JsonArray items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) items.push_back(JsonValue::uint(p[i]));
  return JsonValue::array(std::move(items));
}

// Non-finite floats become null, matching what the text writer prints.
JsonValue json_float(double v) { return std::isfinite(v) ? JsonValue::f64(v) : JsonValue::null(); }

}  // namespace

Expected<JsonValue, JsonWriteError> msgpack_value_to_json_value(const MsgpackValue& value) {
  using K = MsgpackValue::Kind;
  switch (value.kind()) {
    case K::Nil: return JsonValue::null();
    case K::Boolean: return JsonValue::boolean(value.as_bool());
    case K::Unsigned: return JsonValue::uint(value.as_uint());
    case K::Negative: return JsonValue::integer(value.as_negative());
    // F32 is widened to double; the text writer instead formats f32 with its own limits.
    case K::F32: return json_float(static_cast<double>(value.as_f32()));
    case K::F64: return json_float(value.as_f64());
    case K::String: {
      const MsgpackString& s = value.as_string();
      if (s.utf8) return JsonValue::string(s.bytes);
      return byte_array(reinterpret_cast<const std::uint8_t*>(s.bytes.data()), s.bytes.size());
    }
    case K::Binary: return byte_array(value.as_binary().data(), value.as_binary().size());
    case K::Array: {
      JsonArray items;
      items.reserve(value.as_array().size());
      for (const MsgpackValue& item : value.as_array()) {
        auto v = msgpack_value_to_json_value(item);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return JsonValue::array(std::move(items));
    }
    case K::Map: {
      JsonObject members;
      for (const auto& [k, v] : value.as_map()) {
        auto key = json_key_text(k);
        if (!key) return unexpected(std::move(key).error());
        auto jv = msgpack_value_to_json_value(v);
        if (!jv) return jv;
        // insert_or_assign means two keys with the same text, e.g. 1 and "1", keep only the later
        // value.
        members.insert_or_assign(std::move(*key), std::move(*jv));
      }
      return JsonValue::object(std::move(members));
    }
    case K::Ext: {
      const MsgpackExt& e = value.as_ext();
      return JsonValue::array({JsonValue::integer(e.type), byte_array(e.data.data(), e.data.size())});
    }
  }
  // Reached only for a kind outside the enumerated cases.
  return JsonValue::null();
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  write_json(value, out);
  return out;
}

namespace {

// Object keys are written as str, and JSON numbers keep their uint, negative or f64 form.
void write_json_as_msgpack(const JsonValue& value, MsgpackWriter& w) {
  using K = JsonValue::Kind;
  switch (value.kind()) {
    case K::Null: w.write_nil(); break;
    case K::Boolean: w.write_bool(value.as_bool()); break;
    case K::Number: {
      const JsonNumber& n = value.as_number();
      if (n.is_uint()) {
        w.write_uint(n.as_uint());
      } else if (n.is_negative()) {
        w.write_int(n.as_negative());
      } else {
        w.write_f64(n.as_f64());
      }
      break;
    }
    case K::String: w.write_str(value.as_string()); break;
    case K::Array:
      // The element count is cast to 32 bits for the head.
      w.write_array_len(static_cast<std::uint32_t>(value.as_array().size()));
      for (const JsonValue& item : value.as_array()) write_json_as_msgpack(item, w);
      break;
    case K::Object:
      w.write_map_len(static_cast<std::uint32_t>(value.as_object().size()));
      for (const auto& [k, v] : value.as_object()) {
        w.write_str(k);
        write_json_as_msgpack(v, w);
      }
      break;
  }
}

}  // namespace

// Allocation failures become out_of_memory; the writer keeps whatever bytes were written before
// the failure.
Expected<void, MsgpackWriteError> json_value_to_msgpack(const JsonValue& value, MsgpackWriter& writer) {
  try {
    write_json_as_msgpack(value, writer);
  } catch (const std::bad_alloc&) {
    return unexpected(MsgpackWriteError::out_of_memory());
  } catch (const std::length_error&) {
    return unexpected(MsgpackWriteError::out_of_memory());
  }
  return {};
}

}  // namespace lumo::wire
