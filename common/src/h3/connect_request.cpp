/*
 * Builds and checks the WebTransport CONNECT exchange that opens a session over HTTP/3. The client
 * side forms a path carrying the API version, client version, platform and a per-process id, and
 * fills the CONNECT pseudo-headers. It then sorts the peer's first frame into an accepted,
 * unsupported-version, rejected or frame-error answer. check_connect_request plays the answering
 * side, mapping a request to a status text. It uses the form-query and semantic-version helpers to
 * validate the version parameter.
 */
#include "lumo/common/h3/connect_request.hpp"

#include <mutex>
#include <vector>

#include "lumo/common/format.hpp"
#include "lumo/common/random.hpp"

namespace lumo::h3 {

namespace {

http::HeaderValue header_value(std::string_view text) {
  auto v = http::HeaderValue::from_str(text);
  // Text that is not a valid header value falls back to an empty value rather than failing.
  return v ? *v : *http::HeaderValue::from_str("");
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool numeric_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  // A lone "0" is allowed; "007" is not.
  return s.size() == 1 || s[0] != '0';
}

// Dot-separated non-empty identifiers of letters, digits and hyphens; in a pre-release a
// purely numeric identifier has no leading zero.
bool dotted_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!is_alnum(c) && c != '-') return false;
      all_digits = all_digits && is_digit(c);
    }
    // Build metadata (pre_release false) may have numeric parts with leading zeros such as "001";
    // pre-release parts may not.
    if (pre_release && all_digits && !numeric_identifier(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form-urlencoded component: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The value of the first pair named `name` of a form-urlencoded query.
std::optional<std::string> form_value(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty pairs, from "&&" or a trailing "&", are skipped.
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // The key is decoded before comparing, so "ver%73ion" matches "version"; a pair without "="
      // yields an empty value.
      std::string key = form_decode(pair.substr(0, eq));
      if (key == name) return form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view build_arch_name() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "x86";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#else
  return "unknown";
#endif
}

std::string_view build_os_name() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// Generated once per process on the first call, and the same string is returned on every later
// call.
const std::string& init_connect_uid() {
  // Never destroyed: a network thread may still connect while exit() runs static teardown.
  static const auto* uid = new std::string(random::random_uuid_string());
  return *uid;
}

Expected<std::string, net::ConnectError> build_connect_path(const http::Uri& uri, std::string_view version,
                                                      std::string_view uid) {
  std::string_view path_and_query = uri.path_and_query();
  // Any query of the URI is dropped; only its path is kept.
  std::string_view path = path_and_query.substr(0, path_and_query.find('?'));
  if (path.empty()) path = "/";
  std::string value = lumo::format("{}?api-version={}&version={}&platform={}-{}&uid={}", path, kApiVersion, version,
                                   build_arch_name(), build_os_name(), uid);
  // Control bytes other than tab, and DEL, make the path invalid. The error carries the URI's
  // original path and query, or "/" when that is empty.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return unexpected(net::ConnectError::invalid_path(path_and_query.empty() ? std::string("/") : std::string(path_and_query)));
  }
  return value;
}

HeaderSection connect_request(std::string_view path) {
  HeaderSection request;
  request.pseudo.method = header_value("CONNECT");
  request.pseudo.scheme = header_value("https");
  request.pseudo.authority = header_value(".");
  request.pseudo.path = header_value(path);
  request.pseudo.protocol = header_value("webtransport");
  return request;
}

// An empty first means the stream ended before any frame, reported as an Incomplete(0) frame
// error; a decoding error is passed on unchanged.
ConnectAnswer classify_connect_answer(const FrameRead& first) {
  if (!first) return ConnectAnswer{ConnectAnswer::Kind::Frame, std::nullopt, FrameError::incomplete(0)};
  if (!*first) return ConnectAnswer{ConnectAnswer::Kind::Frame, std::nullopt, first->error()};
  const auto* headers = (*first)->get<Frame::Headers>();
  // Any first frame that is not a header section with a :status, such as data or settings, counts
  // as a rejection with status 444.
  if (!headers || !headers->section || !headers->section->pseudo.status)
    return ConnectAnswer{ConnectAnswer::Kind::Rejected, header_value("444"), std::nullopt};
  const http::HeaderValue& status = *headers->section->pseudo.status;
  // Only exact text matches count: "200" accepts, "501" reports an unsupported API version, and
  // any other status rejects.
  if (status.view() == "200") return ConnectAnswer{ConnectAnswer::Kind::Accepted, status, std::nullopt};
  if (status.view() == "501") return ConnectAnswer{ConnectAnswer::Kind::UnsupportedApiVersion, status, std::nullopt};
  return ConnectAnswer{ConnectAnswer::Kind::Rejected, status, std::nullopt};
}

// Returns a status text. "421" means the method, scheme, protocol or path is missing or wrong.
// "400" means a path byte outside printable ASCII and tab, or a version parameter that is not a
// semantic version. Every request that passes gets "501", so none is accepted here.
std::string check_connect_request(const HeaderSection& request) {
  const auto& p = request.pseudo;
  if (!p.method || p.method->view() != "CONNECT" || !p.scheme || p.scheme->view() != "https" || !p.protocol ||
      p.protocol->view() != "webtransport" || !p.path)
    return "421";
  std::string_view path = p.path->view();
  for (unsigned char c : path) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return "400";
  }
  size_t q = path.find('?');
  if (q != std::string_view::npos) {
    auto version = form_value(path.substr(q + 1), "version");
    // A missing version parameter passes; only a present but malformed one fails.
    if (version && !is_semantic_version(*version)) return "400";
  }
  return "501";
}

// Splits at the first "+" for build metadata, then at the first "-" of what remains for the
// pre-release, then requires exactly three numeric core parts. E.g. "1.2.3-rc.1+b.01" passes,
// while "1.2", "01.2.3" and "1.2.3-01" fail.
bool is_semantic_version(std::string_view text) {
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!dotted_identifiers(text.substr(plus + 1), false)) return false;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!dotted_identifiers(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return false;
  for (auto part : parts) {
    // At most 19 digits, so every core part fits in a 64-bit unsigned integer.
    if (!numeric_identifier(part) || part.size() > 19) return false;
  }
  return true;
}

}  // namespace lumo::h3
