/*
 * Defines the encryption error kinds, a table that gives each kind a debug name and a display
 * text, and CryptoError, which builds on the shared KindError over that table. Only the Api
 * variant carries data, a 32-bit code; it is the one row marked ErrorForm::Own, and this class
 * overrides own_message and own_debug for such rows.
 */
#pragma once
// The error of the end-to-end encryption: one fixed text per variant.

#include <cstdint>
#include <string>

#include "lumo/common/error.hpp"

namespace lumo::crypto {

enum class CryptoErrorKind {
  InvalidFormat,
  UnexpectedEnd,
  Api,
  Randomness,
  Authentication,
  Replayed,
  UnencryptedInEncryptedRoom,
  EncryptedInUnencryptedRoom,
  MissingMasterKey,
  MissingPeerKey,
  CounterExhausted,
};
// The Api row's name and text each hold a {} placeholder, unlike every other row.
inline constexpr ErrorRow<CryptoErrorKind> kCryptoErrorRows[] = {
    {CryptoErrorKind::InvalidFormat, "InvalidFormat", "invalid format"},
    {CryptoErrorKind::UnexpectedEnd, "UnexpectedEnd", "unexpected end of data"},
    {CryptoErrorKind::Api, "Api({})", "lumo api failed with {}", ErrorForm::Own},
    {CryptoErrorKind::Randomness, "Randomness", "failed to get randomized value"},
    {CryptoErrorKind::Authentication, "Authentication", "data authentication failed"},
    {CryptoErrorKind::Replayed, "Replayed", "data has been replayed, or is outside of the replay window"},
    {CryptoErrorKind::UnencryptedInEncryptedRoom, "UnencryptedInEncryptedRoom",
     "received unecrypted data in an encrypted room"},
    {CryptoErrorKind::EncryptedInUnencryptedRoom, "EncryptedInUnencryptedRoom",
     "received encrypted data in an unencrypted room"},
    {CryptoErrorKind::MissingMasterKey, "MissingMasterKey", "missing master key to decrypt data"},
    {CryptoErrorKind::MissingPeerKey, "MissingPeerKey", "missing peer key to decrypt data"},
    {CryptoErrorKind::CounterExhausted, "CounterExhausted", "sending counter exhausted, waiting for a new key"},
};

class CryptoError final : public KindError<kCryptoErrorRows> {
 public:
  // Implicit, so a bare CryptoErrorKind converts where a CryptoError is expected; the code stays
  // 0, and a default-constructed error is InvalidFormat.
  CryptoError(CryptoErrorKind kind = CryptoErrorKind::InvalidFormat) : KindError(kind) {}  // NOLINT
  static CryptoError api(int32_t code) { return CryptoError(CryptoErrorKind::Api, code); }

  int32_t api_code() const { return code_; }

  // Comparing the code as well makes two Api errors with different codes unequal; through the
  // public constructors every other kind has code 0.
  friend bool operator==(const CryptoError& a, const CryptoError& b) {
    return a.kind() == b.kind() && a.code_ == b.code_;
  }

 private:
  CryptoError(CryptoErrorKind kind, int32_t code) : KindError(kind), code_(code) {}
  std::string own_message(std::string_view text) const override;
  std::string own_debug(std::string_view name) const override;
  int32_t code_ = 0;
};

}  // namespace lumo::crypto
