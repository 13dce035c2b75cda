/*
 * Defines the messages, debug texts, causes and equality of the HTTP/3 settings, header and frame
 * errors. FrameError wraps a settings or header error in a shared pointer and exposes it as its
 * cause. HeaderError in turn exposes a UTF-8 failure or a fixed header name or value error, so a
 * caller can walk a chain of causes.
 */
#include "lumo/common/h3/errors.hpp"

#include "lumo/common/format.hpp"
#include "lumo/common/http/headers.hpp"

namespace lumo::h3 {

std::string hex_prefixed(uint64_t value, size_t min_width) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), digits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  while (hex.size() + 2 < min_width) hex.insert(hex.begin(), '0');
  return "0x" + hex;
}

std::string SettingsError::message() const {
  if (kind_ == Kind::Invalid) return "invalid format";
  // The message shows the repeated id in hex, the debug text in decimal.
  return hex_prefixed(id_) + " was repeated";
}

std::string SettingsError::debug() const {
  if (kind_ == Kind::Invalid) return "Invalid";
  return lumo::format("Repeated({})", id_);
}

namespace {
// The UTF-8 check's failure, carried as its text.
class Utf8Error final : public Error {
 public:
  explicit Utf8Error(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string debug() const override { return "Utf8Error(" + debug_quoted(text_) + ")"; }

 private:
  std::string text_;
};
}  // namespace

HeaderError HeaderError::invalid_encoding(std::string text) {
  HeaderError e(Kind::InvalidEncoding);
  // The cause gets its own copy of the text, since text is moved into text_ on the next line.
  e.cause_ = std::make_shared<const Utf8Error>(text);
  e.text_ = std::move(text);
  return e;
}

std::string HeaderError::message() const {
  switch (kind_) {
    case Kind::Malformed: return "malformed";
    case Kind::UnexpectedEnd: return "unexpected end";
    case Kind::NotSupported: return "not supported";
    case Kind::RepeatedPseudoHeader: return "repeated pseudo-header";
    // The encoding failure's own text is the message.
    case Kind::InvalidEncoding: return text_;
    case Kind::InvalidHeaderName: return "invalid HTTP header name";
    case Kind::InvalidHeaderValue: return "failed to parse header value";
  }
  return {};
}

const Error* HeaderError::cause() const {
  switch (kind_) {
    case Kind::InvalidEncoding:
      return cause_.get();
    case Kind::InvalidHeaderName: {
      // Function-local statics outlive any HeaderError, so the returned cause pointer stays valid.
      static const http::InvalidHeaderName name;
      return &name;
    }
    case Kind::InvalidHeaderValue: {
      static const http::InvalidHeaderValue value;
      return &value;
    }
    default:
      return nullptr;
  }
}

std::string HeaderError::debug() const {
  switch (kind_) {
    case Kind::Malformed: return "Malformed";
    case Kind::UnexpectedEnd: return "UnexpectedEnd";
    case Kind::NotSupported: return "NotSupported";
    case Kind::RepeatedPseudoHeader: return "RepeatedPseudoHeader";
    // Relies on cause_ being set, as invalid_encoding does for this kind.
    case Kind::InvalidEncoding: return "InvalidEncoding(" + cause_->debug() + ")";
    case Kind::InvalidHeaderName: return "InvalidHeaderName(InvalidHeaderName)";
    case Kind::InvalidHeaderValue: return "InvalidHeaderValue(InvalidHeaderValue)";
  }
  return {};
}

FrameError FrameError::settings(SettingsError e) {
  FrameError f(Kind::Settings);
  // Copies of the FrameError share one nested error, and cause() returns a pointer into it.
  f.settings_ = std::make_shared<const SettingsError>(e);
  return f;
}

FrameError FrameError::headers(HeaderError e) {
  FrameError f(Kind::Headers);
  f.headers_ = std::make_shared<const HeaderError>(std::move(e));
  return f;
}

FrameError FrameError::incomplete(uint64_t needed) {
  FrameError f(Kind::Incomplete);
  // value_ holds the bytes needed for Incomplete, and the frame type for UnknownFrame and
  // TooLarge.
  f.value_ = needed;
  return f;
}

FrameError FrameError::unknown_frame(uint64_t type) {
  FrameError f(Kind::UnknownFrame);
  f.value_ = type;
  return f;
}

FrameError FrameError::too_large(uint64_t type, uint64_t length) {
  FrameError f(Kind::TooLarge);
  f.value_ = type;
  f.length_ = length;
  return f;
}

std::string FrameError::message() const {
  switch (kind_) {
    case Kind::Settings: return "failed parsing settings(" + settings_->message() + ")";
    case Kind::Headers: return "failed parsing headers(" + headers_->message() + ")";
    case Kind::Incomplete: return "not enough data in buffer";
    // Frame types print with at least two hex digits here, e.g. "0x0d".
    case Kind::UnknownFrame: return "unknown frame of type " + hex_prefixed(value_, 4);
    case Kind::TooLarge:
      return lumo::format("frame of type {} is too large ({} bytes)", hex_prefixed(value_, 4), length_);
  }
  return {};
}

const Error* FrameError::cause() const {
  if (kind_ == Kind::Settings) return settings_.get();
  if (kind_ == Kind::Headers) return headers_.get();
  return nullptr;
}

std::string FrameError::debug() const {
  switch (kind_) {
    case Kind::Settings: return "Settings(" + settings_->debug() + ")";
    case Kind::Headers: return "Headers(" + headers_->debug() + ")";
    case Kind::Incomplete: return lumo::format("Incomplete({})", value_);
    case Kind::UnknownFrame: return lumo::format("UnknownFrame({})", value_);
    case Kind::TooLarge: return lumo::format("TooLarge({}, {})", value_, length_);
  }
  return {};
}

bool FrameError::operator==(const FrameError& other) const {
  // Scalar fields are compared for every kind; nested errors are compared by value, not by
  // pointer.
  if (kind_ != other.kind_ || value_ != other.value_ || length_ != other.length_) return false;
  if (kind_ == Kind::Settings) return *settings_ == *other.settings_;
  if (kind_ == Kind::Headers) return *headers_ == *other.headers_;
  return true;
}

}  // namespace lumo::h3
