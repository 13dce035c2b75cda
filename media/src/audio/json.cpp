#include "lumo/media/audio/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace lumo::audio::json {

std::string null() { return "null"; }

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string integer(int64_t value) { return std::to_string(value); }

std::string unsigned_integer(uint64_t value) { return std::to_string(value); }

std::string number(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, ec == std::errc() ? end : buf);
  // A whole number keeps a fraction so that readers take it as a float.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

std::string string(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

Object& Object::set(std::string key, std::string value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const auto& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.insert(it, {std::move(key), std::move(value)});
  }
  return *this;
}

std::string Object::str() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members_) {
    if (!first) out += ',';
    first = false;
    out += string(key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace lumo::audio::json
