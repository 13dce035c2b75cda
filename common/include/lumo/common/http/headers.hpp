#pragma once
// HTTP header names, values and the header map of a header section.
//
// Names are tokens stored in lower case; values are byte strings without control characters
// (0x00-0x1f other than tab, and 0x7f; bytes from 0x80 up are allowed). The map keeps each
// name's values in insertion order and iterates names in the order each was first inserted.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/common/net_errors.hpp"

namespace lumo::http {

// A name that is no token ("invalid HTTP header name") and a value with bytes a header value
// cannot hold ("failed to parse header value").
using InvalidHeaderName = net::HeaderNameError;
using InvalidHeaderValue = net::HeaderValueError;

class HeaderName {
 public:
  // Token characters only (letters, digits and !#$%&'*+-.^_`|~); upper case becomes lower
  // case; the empty name is refused.
  static Expected<HeaderName, InvalidHeaderName> from_bytes(std::span<const uint8_t> bytes);
  static Expected<HeaderName, InvalidHeaderName> from_str(std::string_view text);

  const std::string& str() const { return name_; }
  bool operator==(const HeaderName&) const = default;

 private:
  explicit HeaderName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

class HeaderValue {
 public:
  static Expected<HeaderValue, InvalidHeaderValue> from_bytes(std::span<const uint8_t> bytes);
  static Expected<HeaderValue, InvalidHeaderValue> from_str(std::string_view text);
  // True when every byte may stand in a header value.
  static bool valid(std::span<const uint8_t> bytes);

  const std::string& bytes() const { return value_; }
  std::string_view view() const { return value_; }
  bool sensitive() const { return sensitive_; }
  void set_sensitive(bool sensitive) { sensitive_ = sensitive; }
  // The value in double quotes: printable ASCII and tab as they are, a double quote escaped
  // with a backslash, any other byte as \x and its lower-case hexadecimal value; "Sensitive"
  // for a sensitive value.
  std::string debug() const;
  bool operator==(const HeaderValue& other) const { return value_ == other.value_; }

 private:
  explicit HeaderValue(std::string value) : value_(std::move(value)) {}
  std::string value_;
  bool sensitive_ = false;
};

class HeaderMap {
 public:
  static constexpr size_t kMaxEntries = 32768;

  struct Entry {
    HeaderName name;
    std::vector<HeaderValue> values;
  };

  // Appends a value under `name`. False (and nothing stored) when the map is full.
  bool append(HeaderName name, HeaderValue value);
  // The first value under `name` (a lower-case name), or nullptr.
  const HeaderValue* get(std::string_view name) const;
  const std::vector<HeaderValue>* get_all(std::string_view name) const;

  // Number of values stored.
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Names in first-insertion order, each with its values.
  const std::vector<Entry>& entries() const { return entries_; }

  bool operator==(const HeaderMap& other) const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
  size_t count_ = 0;
};

}  // namespace lumo::http
