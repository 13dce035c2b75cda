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
  char buf[64];
  // Scientific format without a precision yields the shortest round-trip text. Example: 0.00125
  // becomes "1.25e-03", so the digits are "125" and exp10 is -3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  exp10 = 0;
  // Skips a '+' after 'e' because from_chars does not accept one; "-03" is parsed with its sign.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
}

// Appends shortest digits `d` (|v| = 0.d × 10^kk) as a plain decimal with a fraction.
void append_plain(const std::string& d, int kk, std::string& out) {
  // Examples with d = "125": kk -2 gives "0.00125", kk 5 gives "12500.0" and kk 1 gives "1.25".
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
  // Zero is handled here because shortest_digits expects a non-zero value. Negative zero keeps its
  // sign.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  std::string d;
  int exp10;
  shortest_digits(v, d, exp10);
  int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  // For f64 the text is plain while -5 < kk <= 16. So 1e-5 (kk -4) gives "0.00001", 1e-6 (kk -5)
  // gives "1e-6" and 1e16 (kk 17) gives "1e16". format_f64_decimal passes -1 and is always plain.
  if (max_kk < 0 || (kk > min_kk && kk <= max_kk)) {
    append_plain(d, kk, out);
  } else {
    out.push_back(d[0]);
    if (d.size() > 1) {
      out.push_back('.');
      out.append(d, 1, std::string::npos);
    }
    out.push_back('e');
    // The exponent is kk - 1, i.e. exp10 of the first digit, so 0.00125 prints as "1.25e-3".
    out += std::to_string(kk - 1);
  }
  return out;
}

void write_uint(std::uint64_t v, std::string& out) {
  // 24 bytes hold the 20 digits of the largest uint64 or a sign with 19 digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_int(std::int64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Emits bytes as a JSON array of numbers from 0 to 255, for example "[1,255]".
void write_byte_array(const std::uint8_t* p, std::size_t n, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    write_uint(p[i], out);
  }
  out.push_back(']');
}

// JSON names must be strings, so scalar keys become quoted text: true gives "\"true\"", 7 gives
// "\"7\"" and -3 gives "\"-3\"". Non-finite floats have no text and are rejected. Non-UTF-8
// strings, nil, arrays, maps, binary and ext give KeyMustBeAString.
Expected<void, JsonWriteError> write_key(const MsgpackValue& key, std::string& out) {
  using K = MsgpackValue::Kind;
  switch (key.kind()) {
    case K::String:
      if (!key.as_string().utf8) return unexpected(JsonWriteError(JsonWriteError::Kind::KeyMustBeAString));
      write_json_string(key.as_string().bytes, out);
      return {};
    case K::Boolean: out += key.as_bool() ? "\"true\"" : "\"false\""; return {};
    case K::Unsigned:
      out.push_back('"');
      write_uint(key.as_uint(), out);
      out.push_back('"');
      return {};
    case K::Negative:
      out.push_back('"');
      write_int(key.as_negative(), out);
      out.push_back('"');
      return {};
    case K::F32:
      if (!std::isfinite(key.as_f32())) return unexpected(JsonWriteError(JsonWriteError::Kind::FloatKeyMustBeFinite));
      out.push_back('"');
      out += format_json_f32(key.as_f32());
      out.push_back('"');
      return {};
    case K::F64:
      if (!std::isfinite(key.as_f64())) return unexpected(JsonWriteError(JsonWriteError::Kind::FloatKeyMustBeFinite));
      out.push_back('"');
      out += format_json_f64(key.as_f64());
      out.push_back('"');
      return {};
    default: return unexpected(JsonWriteError(JsonWriteError::Kind::KeyMustBeAString));
  }
}

}  // namespace

// These bounds set where f64 and f32 texts switch to an exponent.
std::string format_json_f64(double v) { return format_float(v, 16, -5); }
std::string format_json_f32(float v) { return format_float(v, 13, -6); }

std::string format_f64_decimal(double v) { return format_float(v, -1, 0); }

void write_json_string(std::string_view bytes, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<std::uint8_t>(bytes[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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

// Non-finite floats become null, non-UTF-8 strings and binary become byte arrays, and ext becomes
// [type,[bytes]]. On a key error, out keeps whatever was written before the failing key.
Expected<void, JsonWriteError> msgpack_value_to_json(const MsgpackValue& value, std::string& out) {
  using K = MsgpackValue::Kind;
  switch (value.kind()) {
    case K::Nil: out += "null"; break;
    case K::Boolean: out += value.as_bool() ? "true" : "false"; break;
    case K::Unsigned: write_uint(value.as_uint(), out); break;
    case K::Negative: write_int(value.as_negative(), out); break;
    case K::F32: {
      float f = value.as_f32();
      if (std::isfinite(f)) {
        out += format_json_f32(f);
      } else {
        out += "null";
      }
      break;
    }
    case K::F64: {
      double f = value.as_f64();
      if (std::isfinite(f)) {
        out += format_json_f64(f);
      } else {
        out += "null";
      }
      break;
    }
    case K::String: {
      const MsgpackString& s = value.as_string();
      if (s.utf8) {
        write_json_string(s.bytes, out);
      } else {
        write_byte_array(reinterpret_cast<const std::uint8_t*>(s.bytes.data()), s.bytes.size(), out);
      }
      break;
    }
    case K::Binary: write_byte_array(value.as_binary().data(), value.as_binary().size(), out); break;
    case K::Array: {
      out.push_back('[');
      bool first = true;
      for (const MsgpackValue& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        auto r = msgpack_value_to_json(item, out);
        if (!r) return r;
      }
      out.push_back(']');
      break;
    }
    case K::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : value.as_map()) {
        if (!first) out.push_back(',');
        first = false;
        auto rk = write_key(k, out);
        if (!rk) return rk;
        out.push_back(':');
        auto rv = msgpack_value_to_json(v, out);
        if (!rv) return rv;
      }
      out.push_back('}');
      break;
    }
    case K::Ext: {
      const MsgpackExt& e = value.as_ext();
      out.push_back('[');
      write_int(e.type, out);
      out.push_back(',');
      write_byte_array(e.data.data(), e.data.size(), out);
      out.push_back(']');
      break;
    }
  }
  return {};
}

namespace {

JsonValue byte_array(const std::uint8_t* p, std::size_t n) {
  JsonArray items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) items.push_back(JsonValue::uint(p[i]));
  return JsonValue::array(std::move(items));
}

JsonValue json_float(double v) { return std::isfinite(v) ? JsonValue::f64(v) : JsonValue::null(); }

}  // namespace

// Builds a tree with the same mapping as msgpack_value_to_json. Map names are the key's JSON text
// without quotes, except that text keys use their raw bytes. Because insert_or_assign is used, a
// later key with the same name replaces an earlier one: the keys 1 and "1" both map to "1".
Expected<JsonValue, JsonWriteError> msgpack_value_to_json_value(const MsgpackValue& value) {
  using K = MsgpackValue::Kind;
  switch (value.kind()) {
    case K::Nil: return JsonValue::null();
    case K::Boolean: return JsonValue::boolean(value.as_bool());
    case K::Unsigned: return JsonValue::uint(value.as_uint());
    case K::Negative: return JsonValue::integer(value.as_negative());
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
        // The member name is the key's JSON text without its quotes.
        std::string name;
        // Run for every key so that rejected key kinds fail the same way as in the text writer.
        auto rk = write_key(k, name);
        if (!rk) return unexpected(std::move(rk).error());
        std::string key;
        if (k.is_text()) {
          key = k.as_string().bytes;
        } else {
          // Strips the surrounding quotes: "\"7\"" becomes "7".
          key = name.substr(1, name.size() - 2);
        }
        auto jv = msgpack_value_to_json_value(v);
        if (!jv) return jv;
        members.insert_or_assign(std::move(key), std::move(*jv));
      }
      return JsonValue::object(std::move(members));
    }
    case K::Ext: {
      const MsgpackExt& e = value.as_ext();
      return JsonValue::array({JsonValue::integer(e.type), byte_array(e.data.data(), e.data.size())});
    }
  }
  // Returned only if kind() matches none of the cases above.
  return JsonValue::null();
}

// A number is tried as unsigned, then negative, then float. A non-finite float is written as null.
void write_json(const JsonValue& value, std::string& out) {
  using K = JsonValue::Kind;
  switch (value.kind()) {
    case K::Null: out += "null"; break;
    case K::Boolean: out += value.as_bool() ? "true" : "false"; break;
    case K::Number: {
      const JsonNumber& n = value.as_number();
      if (n.is_uint()) {
        write_uint(n.as_uint(), out);
      } else if (n.is_negative()) {
        write_int(n.as_negative(), out);
      } else if (std::isfinite(n.as_f64())) {
        out += format_json_f64(n.as_f64());
      } else {
        out += "null";
      }
      break;
    }
    case K::String: write_json_string(value.as_string(), out); break;
    case K::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(item, out);
      }
      out.push_back(']');
      break;
    }
    case K::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(k, out);
        out.push_back(':');
        write_json(v, out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  write_json(value, out);
  return out;
}

namespace {

// Object names are written as MessagePack strings. Array and map lengths are narrowed to 32 bits.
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

// Allocation failures and length_error from the writer both become out_of_memory. The writer may
// already hold part of the value.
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
