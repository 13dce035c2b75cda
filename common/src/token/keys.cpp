// Access keys, Ed25519 key pairs, key ids and public-key texts.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <new>
#include <stdexcept>

#include "lumo/common/random.hpp"
#include "lumo/common/token.hpp"
#include "token/wipe.hpp"

namespace lumo::token {

namespace {

// An access key is 33 bytes: byte 0 is the version, bytes 1..31 are random and byte 32 is the
// CRC-8 of bytes 1..31.
constexpr uint8_t kAccessKeyVersion = 0x01;
constexpr uint8_t kKeyIdVersion = 0x01;
constexpr size_t kAccessKeySize = 33;

// Builds at compile time a most-significant-bit-first CRC-8 table. Each entry is the register
// after shifting its index through eight steps, XORing with 0x31 whenever the top bit shifts out.
constexpr std::array<uint8_t, 256> make_crc8_table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint8_t crc = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x31) : static_cast<uint8_t>(crc << 1);
    table[i] = crc;
  }
  return table;
}
constexpr auto kCrc8Table = make_crc8_table();

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Gives OpenSSL a non-null pointer, paired with length zero, when the span is empty.
const uint8_t* nonnull(std::span<const uint8_t> s) {
  static const uint8_t empty = 0;
  return s.empty() ? &empty : s.data();
}

// A signature of the wrong length is rejected before any allocation. A failed init also returns
// false. Only a failed context allocation throws.
bool verify_with(EVP_PKEY* pkey, std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  if (signature.size() != Ed25519KeyPair::kSignatureSize) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), nonnull(message), message.size()) == 1;
}

}  // namespace

// The register starts at 0xFF and each byte indexes the table with crc ^ b. Empty input returns
// 0xFF.
uint8_t crc8(std::span<const uint8_t> data) {
  uint8_t crc = 0xFF;
  for (uint8_t b : data) crc = kCrc8Table[crc ^ b];
  return crc;
}

// --- Ed25519KeyPair ---------------------------------------------------------------------

Ed25519KeyPair::Ed25519KeyPair(evp_pkey_st* pkey, const std::array<uint8_t, kPublicKeySize>& public_key)
    : pkey_(pkey), public_key_(public_key) {}

// Nulls the source's key so that its destructor frees nothing; EVP_PKEY_free ignores null.
Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair&& other) noexcept
    : pkey_(other.pkey_), public_key_(other.public_key_) {
  other.pkey_ = nullptr;
}

Ed25519KeyPair& Ed25519KeyPair::operator=(Ed25519KeyPair&& other) noexcept {
  // Without this check, a self-move would free the key and then keep the dangling pointer.
  if (this != &other) {
    EVP_PKEY_free(pkey_);  // OpenSSL wipes the private key when freeing it
    pkey_ = other.pkey_;
    public_key_ = other.public_key_;
    other.pkey_ = nullptr;
  }
  return *this;
}

Ed25519KeyPair::~Ed25519KeyPair() { EVP_PKEY_free(pkey_); }

std::optional<Ed25519KeyPair> Ed25519KeyPair::from_seed(std::span<const uint8_t, kSeedSize> seed) {
  // The unique_ptr frees the key on every early return. Ownership passes to the pair only via
  // release() once the public key has been read.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return std::nullopt;
  std::array<uint8_t, kPublicKeySize> pub{};
  size_t pub_len = pub.size();
  // Fails, rather than returning a pair with a short public key, if OpenSSL reports any other
  // length.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pub_len) != 1 || pub_len != pub.size()) {
    return std::nullopt;
  }
  return Ed25519KeyPair(pkey.release(), pub);
}

std::array<uint8_t, Ed25519KeyPair::kSignatureSize> Ed25519KeyPair::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, kSignatureSize> sig{};
  size_t sig_len = sig.size();
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  // Ed25519 is signed one-shot with a null digest. Any failure throws, so a short or empty
  // signature is never returned.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, nonnull(message), message.size()) != 1 ||
      sig_len != sig.size()) {
    // Only a broken crypto library or exhausted memory gets here.
    throw std::runtime_error("Ed25519 signing failed");
  }
  return sig;
}

bool Ed25519KeyPair::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  return verify_with(pkey_, message, signature);
}

bool ed25519_verify(std::span<const uint8_t, Ed25519KeyPair::kPublicKeySize> public_key,
                    std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  // A public key that OpenSSL refuses to load counts as a failed verification, not an error.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) return false;
  return verify_with(pkey.get(), message, signature);
}

// --- Texts --------------------------------------------------------------------------------

std::string key_id_for(std::span<const uint8_t, Ed25519KeyPair::kPublicKeySize> public_key) {
  // The 64-byte SHA-512 digest is folded into 8 bytes: id[1+i] is the XOR of digest[i],
  // digest[8+i] and so on up to digest[56+i]. With the version byte this makes 9 bytes, which
  // encode to 12 base64 characters with no padding.
  std::array<uint8_t, SHA512_DIGEST_LENGTH> digest{};
  unsigned int digest_len = 0;
  if (EVP_Digest(public_key.data(), public_key.size(), digest.data(), &digest_len, EVP_sha512(), nullptr) != 1) {
    throw std::runtime_error("SHA-512 digest failed");
  }
  std::array<uint8_t, 9> id{};
  id[0] = kKeyIdVersion;
  for (size_t piece = 0; piece < 8; ++piece) {
    for (size_t i = 0; i < 8; ++i) id[1 + i] ^= digest[piece * 8 + i];
  }
  return base64::encode(id, base64::kStandard);
}

std::string public_key_text(const Ed25519KeyPair& key_pair) {
  return base64::encode(key_pair.public_key(), base64::kUrlSafeNoPad);
}

// --- Access keys --------------------------------------------------------------------------

std::string generate_access_key() {
  std::array<uint8_t, kAccessKeySize> bytes{};
  // Clears the raw key bytes when leaving this scope, including on an exception. The returned text
  // itself is not wiped.
  detail::WipeOnExit wipe(bytes.data(), bytes.size());
  bytes[0] = kAccessKeyVersion;
  random::fill_random(std::span(bytes).subspan(1, 31));
  // The CRC covers exactly the 31 random bytes that sit between the version byte and the checksum.
  bytes[32] = crc8(std::span(bytes).subspan(1, 31));
  return base64::encode(bytes, base64::kStandard);
}

Expected<SigningKey, TokenError> SigningKey::from_access_key(std::string_view access_key) {
  auto decoded = base64::decode(access_key, base64::kStandard);
  // The input is a secret: the error text gives the position of a bad character only.
  if (!decoded) return unexpected(TokenError::base64(decoded.error().concealed()));
  std::vector<uint8_t>& bytes = *decoded;
  // Wipes the decoded vector's whole capacity on every return path below.
  detail::WipeOnExit wipe(bytes);

  // A wrong size, version or checksum all give the same Format error, so the caller learns nothing
  // about the secret's contents.
  if (bytes.size() != kAccessKeySize || bytes[0] != kAccessKeyVersion ||
      crc8(std::span(bytes).subspan(1, 31)) != bytes[32]) {
    return unexpected(TokenError(TokenErrorKind::Format));
  }
  auto pair = Ed25519KeyPair::from_seed(std::span(bytes).subspan<1, Ed25519KeyPair::kSeedSize>());
  if (!pair) return unexpected(TokenError(TokenErrorKind::Format));

  SigningKey key;
  // The id comes from the derived public key, so the same access key always yields the same key
  // id.
  key.key_id = key_id_for(pair->public_key());
  // Held as shared_ptr to const, so copies of a SigningKey share one key pair and never change it.
  key.key_pair = std::make_shared<const Ed25519KeyPair>(std::move(*pair));
  return key;
}

}  // namespace lumo::token
