#pragma once
// The error of the end-to-end encryption: one fixed text per variant.

#include <cstdint>
#include <string>

#include "lumo/common/error.hpp"

namespace lumo::crypto {

enum class CryptoErrorKind {
  InvalidFormat,                // "invalid format"
  UnexpectedEnd,                // "unexpected end of data"
  Api,                          // "lumo api failed with {}"
  Randomness,                   // "failed to get randomized value"
  Authentication,               // "data authentication failed"
  Replayed,                     // "data has been replayed, or is outside of the replay window"
  UnencryptedInEncryptedRoom,   // "received unecrypted data in an encrypted room"
  EncryptedInUnencryptedRoom,   // "received encrypted data in an unencrypted room"
  MissingMasterKey,             // "missing master key to decrypt data"
  MissingPeerKey,               // "missing peer key to decrypt data"
  CounterExhausted,             // "sending counter exhausted, waiting for a new key"
};

class CryptoError final : public Error {
 public:
  CryptoError(CryptoErrorKind kind = CryptoErrorKind::InvalidFormat) : kind_(kind) {}  // NOLINT
  static CryptoError api(int32_t code) {
    CryptoError e(CryptoErrorKind::Api);
    e.code_ = code;
    return e;
  }

  CryptoErrorKind kind() const { return kind_; }
  int32_t api_code() const { return code_; }

  std::string message() const override;
  std::string debug() const override;

  friend bool operator==(const CryptoError& a, const CryptoError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_;
  }

 private:
  CryptoErrorKind kind_;
  int32_t code_ = 0;
};

}  // namespace lumo::crypto
