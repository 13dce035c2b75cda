#include "lumo/media/crypto/error.hpp"

#include "lumo/common/format.hpp"

namespace lumo::crypto {

std::string CryptoError::message() const {
  switch (kind_) {
    case CryptoErrorKind::InvalidFormat: return "invalid format";
    case CryptoErrorKind::UnexpectedEnd: return "unexpected end of data";
    case CryptoErrorKind::Api: return lumo::format("lumo api failed with {}", code_);
    case CryptoErrorKind::Randomness: return "failed to get randomized value";
    case CryptoErrorKind::Authentication: return "data authentication failed";
    case CryptoErrorKind::Replayed: return "data has been replayed, or is outside of the replay window";
    case CryptoErrorKind::UnencryptedInEncryptedRoom: return "received unecrypted data in an encrypted room";
    case CryptoErrorKind::EncryptedInUnencryptedRoom: return "received encrypted data in an unencrypted room";
    case CryptoErrorKind::MissingMasterKey: return "missing master key to decrypt data";
    case CryptoErrorKind::MissingPeerKey: return "missing peer key to decrypt data";
    case CryptoErrorKind::CounterExhausted: return "sending counter exhausted, waiting for a new key";
  }
  return "invalid format";
}

std::string CryptoError::debug() const {
  switch (kind_) {
    case CryptoErrorKind::InvalidFormat: return "InvalidFormat";
    case CryptoErrorKind::UnexpectedEnd: return "UnexpectedEnd";
    case CryptoErrorKind::Api: return lumo::format("Api({})", code_);
    case CryptoErrorKind::Randomness: return "Randomness";
    case CryptoErrorKind::Authentication: return "Authentication";
    case CryptoErrorKind::Replayed: return "Replayed";
    case CryptoErrorKind::UnencryptedInEncryptedRoom: return "UnencryptedInEncryptedRoom";
    case CryptoErrorKind::EncryptedInUnencryptedRoom: return "EncryptedInUnencryptedRoom";
    case CryptoErrorKind::MissingMasterKey: return "MissingMasterKey";
    case CryptoErrorKind::MissingPeerKey: return "MissingPeerKey";
    case CryptoErrorKind::CounterExhausted: return "CounterExhausted";
  }
  return "InvalidFormat";
}

}  // namespace lumo::crypto
