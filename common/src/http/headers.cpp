#include "lumo/common/http/headers.hpp"

namespace lumo::http {

namespace {

bool is_token_char(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

Expected<HeaderName, InvalidHeaderName> HeaderName::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return unexpected(InvalidHeaderName{});
  std::string name;
  name.reserve(bytes.size());
  for (uint8_t c : bytes) {
    if (!is_token_char(c)) return unexpected(InvalidHeaderName{});
    name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  }
  return HeaderName(std::move(name));
}

Expected<HeaderName, InvalidHeaderName> HeaderName::from_str(std::string_view text) {
  return from_bytes(as_bytes(text));
}

bool HeaderValue::valid(std::span<const uint8_t> bytes) {
  for (uint8_t c : bytes) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Expected<HeaderValue, InvalidHeaderValue> HeaderValue::from_bytes(std::span<const uint8_t> bytes) {
  if (!valid(bytes)) return unexpected(InvalidHeaderValue{});
  return HeaderValue(std::string(bytes.begin(), bytes.end()));
}

Expected<HeaderValue, InvalidHeaderValue> HeaderValue::from_str(std::string_view text) {
  return from_bytes(as_bytes(text));
}

std::string HeaderValue::debug() const { return net::header_value_debug(value_, sensitive_); }

bool HeaderMap::append(HeaderName name, HeaderValue value) {
  if (count_ >= kMaxEntries) return false;
  auto it = index_.find(name.str());
  if (it == index_.end()) {
    index_.emplace(name.str(), entries_.size());
    entries_.push_back(Entry{std::move(name), {}});
    entries_.back().values.push_back(std::move(value));
  } else {
    entries_[it->second].values.push_back(std::move(value));
  }
  ++count_;
  return true;
}

const std::vector<HeaderValue>* HeaderMap::get_all(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second].values;
}

const HeaderValue* HeaderMap::get(std::string_view name) const {
  const auto* all = get_all(name);
  return all ? &all->front() : nullptr;
}

bool HeaderMap::operator==(const HeaderMap& other) const {
  if (count_ != other.count_ || entries_.size() != other.entries_.size()) return false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!(entries_[i].name == other.entries_[i].name) ||
        entries_[i].values != other.entries_[i].values)
      return false;
  }
  return true;
}

}  // namespace lumo::http
