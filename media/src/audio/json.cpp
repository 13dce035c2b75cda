/*
 * Builds JSON text with wire::JsonTextWriter: single values as strings, arrays of already
 * serialized items, and Object, a key-sorted map from key to serialized value that is written out
 * in that sorted order.
 */
#include "lumo/media/audio/json.hpp"

#include <algorithm>

#include "lumo/common/json.hpp"

namespace lumo::audio::json {

namespace {

// The text of one value written with the project's JSON writer.
template <typename Write>
std::string text(Write write) {
  std::string out;
  wire::JsonTextWriter w(out);
  write(w);
  return out;
}

}  // namespace

std::string null() {
  return text([](wire::JsonTextWriter& w) { w.null(); });
}

std::string boolean(bool value) {
  return text([&](wire::JsonTextWriter& w) { w.boolean(value); });
}

std::string integer(int64_t value) {
  return text([&](wire::JsonTextWriter& w) { w.integer(value); });
}

std::string unsigned_integer(uint64_t value) {
  return text([&](wire::JsonTextWriter& w) { w.uint(value); });
}

std::string number(double value) {
  return text([&](wire::JsonTextWriter& w) { w.f64(value); });
}

std::string string(std::string_view value) {
  return text([&](wire::JsonTextWriter& w) { w.string(value); });
}

// Items are inserted as raw text, so each must already be valid JSON, such as the output of the
// helpers above.
std::string array(const std::vector<std::string>& items) {
  return text([&](wire::JsonTextWriter& w) {
    w.begin_array();
    for (const std::string& item : items) w.raw(item);
    w.end_array();
  });
}

// Binary search keeps members_ sorted by key. Setting an existing key replaces its value, so keys
// stay unique and the last set wins.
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
  return text([&](wire::JsonTextWriter& w) {
    w.begin_object();
    for (const auto& [key, value] : members_) {
      w.key(key);
      w.raw(value);
    }
    w.end_object();
  });
}

}  // namespace lumo::audio::json
