#pragma once
// A small HTTP URI reader: absolute form ("https://host:port/path?query"), origin form
// ("/path?query") and authority form ("host:port").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumo/common/expected.hpp"

namespace lumo::http {

struct InvalidUri {
  std::string message() const { return "invalid uri"; }
  std::string debug() const { return "InvalidUri"; }
};

class Uri {
 public:
  static Expected<Uri, InvalidUri> parse(std::string_view text);

  // Empty when the URI has none.
  const std::string& scheme() const { return scheme_; }
  const std::string& authority() const { return authority_; }
  // The host without brackets around an IPv6 literal; empty without an authority.
  const std::string& host() const { return host_; }
  std::optional<uint16_t> port() const { return port_; }
  // The path and query as written (empty for an authority-form URI or "https://host").
  const std::string& path_and_query() const { return path_and_query_; }
  bool has_authority() const { return !authority_.empty(); }

 private:
  std::string scheme_;
  std::string authority_;
  std::string host_;
  std::optional<uint16_t> port_;
  std::string path_and_query_;
};

}  // namespace lumo::http
