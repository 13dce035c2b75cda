#pragma once
// Errors of the HTTP/3 frame, SETTINGS and QPACK readers. Each has a fixed message per
// variant (the carried error's message where it wraps one) and a derived debug form.

#include <cstdint>
#include <memory>
#include <string>

#include "lumo/common/error.hpp"

namespace lumo::h3 {

class SettingsError final : public Error {
 public:
  enum class Kind { Invalid, Repeated };

  static SettingsError invalid() { return SettingsError(Kind::Invalid, 0); }
  static SettingsError repeated(uint64_t id) { return SettingsError(Kind::Repeated, id); }

  Kind kind() const { return kind_; }
  // The repeated setting's identifier (Repeated only).
  uint64_t id() const { return id_; }
  std::string message() const override;
  std::string debug() const override;
  bool operator==(const SettingsError& o) const { return kind_ == o.kind_ && id_ == o.id_; }

 private:
  SettingsError(Kind kind, uint64_t id) : kind_(kind), id_(id) {}
  Kind kind_;
  uint64_t id_;
};

class HeaderError final : public Error {
 public:
  enum class Kind {
    Malformed,
    UnexpectedEnd,
    NotSupported,
    RepeatedPseudoHeader,
    InvalidEncoding,
    InvalidHeaderName,
    InvalidHeaderValue,
  };

  HeaderError(Kind kind) : kind_(kind) {}  // NOLINT: a variant is its kind
  // A UTF-8 conversion failure with the check's text.
  static HeaderError invalid_encoding(std::string text);

  Kind kind() const { return kind_; }
  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;
  bool operator==(const HeaderError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

 private:
  Kind kind_;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

class FrameError final : public Error {
 public:
  enum class Kind { Settings, Headers, Incomplete, UnknownFrame, TooLarge };

  static FrameError settings(SettingsError e);
  static FrameError headers(HeaderError e);
  // `needed`: bytes, counted from the frame's first byte, needed before decoding can go on.
  static FrameError incomplete(uint64_t needed);
  static FrameError unknown_frame(uint64_t type);
  // A frame whose payload is longer than the reader accepts (type, declared length).
  static FrameError too_large(uint64_t type, uint64_t length);

  Kind kind() const { return kind_; }
  // The count of Incomplete, the type of UnknownFrame and TooLarge.
  uint64_t value() const { return value_; }
  uint64_t length() const { return length_; }
  const SettingsError* settings_error() const { return settings_ ? &*settings_ : nullptr; }
  const HeaderError* header_error() const { return headers_ ? &*headers_ : nullptr; }

  std::string message() const override;
  const Error* cause() const override;
  std::string debug() const override;
  bool operator==(const FrameError& other) const;

 private:
  explicit FrameError(Kind kind) : kind_(kind) {}
  Kind kind_;
  uint64_t value_ = 0;
  uint64_t length_ = 0;
  std::shared_ptr<const SettingsError> settings_;
  std::shared_ptr<const HeaderError> headers_;
};

// "0x" and lower-case hexadecimal digits, zero-padded to `min_width` characters in all.
std::string hex_prefixed(uint64_t value, size_t min_width = 0);

}  // namespace lumo::h3
