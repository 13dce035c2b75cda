#include "lumo/common/http/uri.hpp"

#include <cctype>

namespace lumo::http {

namespace {

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Splits an authority into host and port; false when it is not one.
bool split_authority(std::string_view authority, std::string& host, std::optional<uint16_t>& port) {
  if (authority.empty()) return false;
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    if (authority.find_first_of("[]:") != std::string_view::npos) return false;
    host = std::string(authority);
  }
  if (host.empty()) return false;
  if (!port_text.empty()) {
    uint32_t value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return false;
    }
    port = static_cast<uint16_t>(value);
  }
  return true;
}

}  // namespace

Expected<Uri, InvalidUri> Uri::parse(std::string_view text) {
  if (text.empty()) return unexpected(InvalidUri{});
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return unexpected(InvalidUri{});
  }
  Uri uri;
  if (text[0] == '/') {
    uri.path_and_query_ = std::string(text);
    return uri;
  }
  std::string_view authority = text;
  size_t sep = text.find("://");
  if (sep != std::string_view::npos) {
    if (!valid_scheme(text.substr(0, sep))) return unexpected(InvalidUri{});
    uri.scheme_ = std::string(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    if (end != std::string_view::npos) {
      std::string_view tail = rest.substr(end);
      size_t hash = tail.find('#');
      if (hash != std::string_view::npos) tail = tail.substr(0, hash);
      uri.path_and_query_ = std::string(tail);
    }
  } else if (text.find_first_of("/?#") != std::string_view::npos) {
    return unexpected(InvalidUri{});
  }
  if (!split_authority(authority, uri.host_, uri.port_)) return unexpected(InvalidUri{});
  uri.authority_ = std::string(authority);
  return uri;
}

}  // namespace lumo::http
