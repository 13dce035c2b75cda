/*
 * Builds the human-readable and debug texts of the networking errors. Header values are quoted
 * with escapes, or hidden when sensitive, and UTF-8 failures report where the valid prefix ends.
 * Settings, frame and request errors fill a caller-supplied format text with their stored fields.
 * Messages show identifiers and frame types in hex, while debug texts show them in decimal.
 */
#include "lumo/common/net_errors.hpp"

#include <cstdio>

#include "lumo/common/format.hpp"
#include "lumo/common/utf8.hpp"

namespace lumo::net {

namespace {

// Lower-case hex with no prefix and no padding, e.g. 10 gives "a"; 24 bytes hold the 16 digits of
// any 64-bit value plus the terminator.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// A frame type as "0x" and at least two lower-case hex digits.
std::string frame_type_text(std::uint64_t type) {
  std::string h = hex(type);
  // Pads a single digit to two, so type 7 prints as "0x07" while 0x41 stays "0x41".
  if (h.size() < 2) h.insert(0, 2 - h.size(), '0');
  return "0x" + h;
}

}  // namespace

// Sensitive values are hidden entirely. Otherwise the bytes are wrapped in double quotes: an
// embedded quote becomes \", tab and printable ASCII pass through, and every other byte becomes \x
// plus unpadded hex, so a newline prints as \xa and 0xff as \xff.
std::string header_value_debug(std::string_view bytes, bool sensitive) {
  if (sensitive) return "Sensitive";
  std::string out = "\"";
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\t' || (b >= 0x20 && b <= 0x7e)) {
      out.push_back(ch);
    } else {
      out += "\\x" + hex(b);
    }
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------------------------

Utf8Error::Utf8Error(std::string bytes) : bytes_(std::move(bytes)) {
  // Bytes that are valid after all are reported as a sequence cut short at their end.
  Utf8Fault fault = find_utf8_fault(bytes_).value_or(Utf8Fault{bytes_.size(), 0});
  valid_up_to_ = fault.valid_up_to;
  error_len_ = fault.error_len;
}

std::string Utf8Error::message() const {
  // A zero error_len_ means the bytes ended mid-sequence (or were all valid), so no sequence
  // length is reported.
  if (error_len_ == 0) return lumo::format("incomplete utf-8 byte sequence from index {}", valid_up_to_);
  return lumo::format("invalid utf-8 sequence of {} bytes from index {}", error_len_, valid_up_to_);
}

std::string Utf8Error::debug() const {
  std::string list;
  // Lists every byte in decimal as an unsigned value, comma-separated.
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i) list += ", ";
    list += std::to_string(static_cast<unsigned char>(bytes_[i]));
  }
  // A zero length is shown as None, any other as Some(n).
  std::string len = error_len_ == 0 ? "None" : lumo::format("Some({})", error_len_);
  return lumo::format("FromUtf8Error {{ bytes: [{}], error: Utf8Error {{ valid_up_to: {}, error_len: {} }} }}", list,
                      valid_up_to_, len);
}

// ---------------------------------------------------------------------------------------------

SettingsError SettingsError::repeated(std::uint64_t id) {
  SettingsError e(Kind::Repeated);
  e.id_ = id;
  return e;
}

// The id goes into the message text in unprefixed hex, while own_debug below passes it in decimal.
std::string SettingsError::own_message(std::string_view text) const { return lumo::format(text, hex(id_)); }

std::string SettingsError::own_debug(std::string_view name) const { return lumo::format(name, id_); }

// ---------------------------------------------------------------------------------------------

std::string FrameError::own_message(std::string_view text) const {
  // The caller's text receives two arguments: the type as "0x" plus at least two hex digits, then
  // the length.
  return lumo::format(text, frame_type_text(number_), length_);
}

std::string FrameError::own_debug(std::string_view name) const { return lumo::format(name, number_, length_); }

// ---------------------------------------------------------------------------------------------

RequestError RequestError::rejected(std::string status, bool sensitive) {
  RequestError r(Kind::Rejected);
  r.status_ = std::move(status);
  r.sensitive_ = sensitive;
  return r;
}

// The message is only the quoted status, or "Sensitive"; the format text is ignored.
std::string RequestError::own_message(std::string_view) const { return header_value_debug(status_, sensitive_); }

std::string RequestError::own_debug(std::string_view name) const {
  return std::string(name) + "(" + header_value_debug(status_, sensitive_) + ")";
}

}  // namespace lumo::net
