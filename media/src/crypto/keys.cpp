// PBKDF2 derivations and the AES-256-GCM key schedule, through OpenSSL's libcrypto.

#include "lumo/media/crypto/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace lumo::crypto {

namespace {

std::atomic<std::uint32_t> g_master_iterations{kMasterKeyIterations};

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "lumo crypto: %s\n", what);
  std::abort();
}

// Wipes a fixed buffer when leaving the scope.
template <std::size_t N>
struct WipedArray {
  std::array<std::uint8_t, N> bytes{};
  ~WipedArray() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

void pbkdf2_hmac_sha256(ByteSpan password, ByteSpan salt, std::uint32_t iterations,
                        std::span<std::uint8_t> out) {
  static const unsigned char kEmpty = 0;
  // The library takes signed lengths; inputs that large never occur here.
  if (password.size() > INT32_MAX || salt.size() > INT32_MAX || out.size() > INT32_MAX ||
      iterations == 0 || iterations > INT32_MAX) {
    fatal("key derivation input out of range");
  }
  int ok = PKCS5_PBKDF2_HMAC(
      password.empty() ? reinterpret_cast<const char*>(&kEmpty) : reinterpret_cast<const char*>(password.data()),
      static_cast<int>(password.size()), salt.empty() ? &kEmpty : salt.data(), static_cast<int>(salt.size()),
      static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data());
  if (ok != 1) fatal("key derivation failed");
}

MasterKey::MasterKey(std::span<const std::uint8_t, kKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

MasterKey::~MasterKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool same_master_key(const SharedMasterKey& a, const SharedMasterKey& b) {
  if (!a || !b) return !a && !b;
  if (a == b) return true;
  return CRYPTO_memcmp(a->bytes().data(), b->bytes().data(), kKeySize) == 0;
}

SharedMasterKey derive_master_key(ByteSpan password) {
  WipedArray<kKeySize> out;
  const ByteSpan salt(reinterpret_cast<const std::uint8_t*>(kMasterKeySalt.data()), kMasterKeySalt.size());
  pbkdf2_hmac_sha256(password, salt, g_master_iterations.load(std::memory_order_relaxed), out.bytes);
  return std::make_shared<const MasterKey>(std::span<const std::uint8_t, kKeySize>(out.bytes));
}

AesGcmKey::AesGcmKey(std::span<const std::uint8_t, kKeySize> key) : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

AesGcmKey::~AesGcmKey() {
  // Freeing the context wipes its key schedule.
  EVP_CIPHER_CTX_free(ctx_);
}

AesGcmKey& AesGcmKey::operator=(AesGcmKey&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

bool AesGcmKey::seal_in_place(std::span<const std::uint8_t, kNonceSize> nonce, ByteSpan aad,
                              std::span<std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag) {
  if (ctx_ == nullptr || aad.size() > INT32_MAX || data.size() > INT32_MAX) return false;
  int len = 0;
  std::uint8_t scratch[16];  // GCM writes nothing at the end; the library wants a place anyway
  // Only the nonce changes; the key schedule stays.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!data.empty() &&
      EVP_CipherUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
    return false;
  }
  if (EVP_CipherFinal_ex(ctx_, scratch, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
}

bool AesGcmKey::open_in_place(std::span<const std::uint8_t, kNonceSize> nonce, ByteSpan aad,
                              std::span<std::uint8_t> data, std::span<const std::uint8_t, kTagSize> tag) {
  if (ctx_ == nullptr || aad.size() > INT32_MAX || data.size() > INT32_MAX) return false;
  int len = 0;
  std::uint8_t scratch[16];  // GCM writes nothing at the end; the library wants a place anyway
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!data.empty() &&
      EVP_CipherUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
    return false;
  }
  // The library takes the expected tag through a non-const pointer but only reads it.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return false;
  }
  return EVP_CipherFinal_ex(ctx_, scratch, &len) == 1;
}

AesGcmKey derive_peer_key(const MasterKey& master_key, ByteSpan salt) {
  WipedArray<kKeySize> key;
  pbkdf2_hmac_sha256(master_key.bytes(), salt, kPeerKeyIterations, key.bytes);
  return AesGcmKey(std::span<const std::uint8_t, kKeySize>(key.bytes));
}

namespace testing {
ScopedMasterKeyIterations::ScopedMasterKeyIterations(std::uint32_t iterations)
    : previous_(g_master_iterations.exchange(iterations)) {}
ScopedMasterKeyIterations::~ScopedMasterKeyIterations() { g_master_iterations.store(previous_); }
}  // namespace testing

}  // namespace lumo::crypto
