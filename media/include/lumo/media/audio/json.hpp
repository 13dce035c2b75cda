#pragma once
// Builders for the audio engine's JSON texts (dumps and effect settings), over the project's JSON
// writer (lumo/common/json.hpp). Every object the engine builds keeps its keys in ascending byte
// order, whatever order they are set in; a float that is not finite is written as null; 32-bit
// floats are written widened to double. Readers turn the text into a JsonValue with parse_json.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::audio::json {

std::string null();
std::string boolean(bool value);
std::string integer(int64_t value);
std::string unsigned_integer(uint64_t value);
// Shortest digits that read back as the same double, always with a fraction or exponent;
// null when not finite.
std::string number(double value);
std::string string(std::string_view value);
// Joins already written JSON values into an array.
std::string array(const std::vector<std::string>& items);

// An object whose members are written in ascending byte order of their keys.
class Object {
 public:
  // `value` is already written JSON text. Setting a key again replaces its value.
  Object& set(std::string key, std::string value);
  std::string str() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace lumo::audio::json
