#include "lumo/media/audio/json.hpp"

#include <algorithm>
#include <cmath>

#include "lumo/common/json.hpp"

namespace lumo::audio::json {

std::string null() { return "null"; }

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string integer(int64_t value) { return std::to_string(value); }

std::string unsigned_integer(uint64_t value) { return std::to_string(value); }

std::string number(double value) { return std::isfinite(value) ? wire::format_json_f64(value) : null(); }

std::string string(std::string_view value) {
  std::string out;
  wire::write_json_string(value, out);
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
