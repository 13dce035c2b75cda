#pragma once
// Key derivation and the AES-256-GCM keys of the end-to-end encryption.
//
// The room password becomes a 32-byte master key (PBKDF2-HMAC-SHA256, 600,000 iterations,
// salted with `kMasterKeySalt`); the master key and a sender's random salt become that
// sender's AES-256-GCM key (PBKDF2-HMAC-SHA256, 600 iterations). Every client of an
// encrypted room must derive exactly the same way.
//
// Key material is wiped from memory when it is released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct evp_cipher_ctx_st;

namespace lumo::crypto {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// The salt of the master-key derivation. It is part of the key format: every client that is
// to share encrypted rooms must use the same value, so it must never change.
inline constexpr std::string_view kMasterKeySalt = "lumo_voice_room_master";
static_assert(kMasterKeySalt.size() == 22);

inline constexpr std::uint32_t kMasterKeyIterations = 600'000;
inline constexpr std::uint32_t kPeerKeyIterations = 600;

// PBKDF2 (RFC 8018) with HMAC-SHA256, `out.size()` bytes of output. Aborts the process only
// if the crypto library itself fails (no memory), which the callers cannot handle.
void pbkdf2_hmac_sha256(ByteSpan password, ByteSpan salt, std::uint32_t iterations,
                        std::span<std::uint8_t> out);

// A derivation (and a sender's key with its key schedule) is kept apart from the two ends of a
// process that the crypto library does not survive with a derivation inside it. exit() waits for
// the derivations under way before the library's clean-up, and a derivation asked for once exit()
// has begun never starts (its thread blocks for good). fork() waits for the derivations under way
// and lets none start until it has returned, so that a child never finds a lock of the library
// held by a thread it does not have. What that needs of the library (its initialisation, and
// AES-256-GCM looked up once for every key schedule) is made with the first derivation, or
// before, by this call: a program with threads it does not wait for at exit calls it before such
// a thread can begin a derivation, on a thread that neither exit() nor a fork can run beside
// (the Python module: with the interpreter lock held).
void prepare_derivations();

// A room's 32-byte master key. Immutable; wiped when released.
class MasterKey {
 public:
  explicit MasterKey(std::span<const std::uint8_t, kKeySize> bytes);
  ~MasterKey();
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;

  std::span<const std::uint8_t, kKeySize> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kKeySize> bytes_;
};

// Master keys are shared between a cipher, its room's state and the peer table.
using SharedMasterKey = std::shared_ptr<const MasterKey>;

// True when both are absent, or both present with the same 32 bytes (compared in constant
// time).
bool same_master_key(const SharedMasterKey& a, const SharedMasterKey& b);

// The master key of a password (any bytes; the empty password is a password).
SharedMasterKey derive_master_key(ByteSpan password);

// An AES-256-GCM key with its key schedule, computed once. Not thread-safe: its owner's lock
// guards it. Move-only; the schedule is wiped when released. Sealing and opening look nothing
// up in the crypto library and take none of its locks.
class AesGcmKey {
 public:
  explicit AesGcmKey(std::span<const std::uint8_t, kKeySize> key);
  ~AesGcmKey();
  AesGcmKey(AesGcmKey&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  AesGcmKey& operator=(AesGcmKey&& other) noexcept;
  AesGcmKey(const AesGcmKey&) = delete;
  AesGcmKey& operator=(const AesGcmKey&) = delete;

  // Encrypts `data` in place and writes the tag. False when the library refuses.
  bool seal_in_place(std::span<const std::uint8_t, kNonceSize> nonce, ByteSpan aad,
                     std::span<std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag);
  // Decrypts `data` in place; false on a tag mismatch (the contents of `data` are then
  // unspecified).
  bool open_in_place(std::span<const std::uint8_t, kNonceSize> nonce, ByteSpan aad,
                     std::span<std::uint8_t> data, std::span<const std::uint8_t, kTagSize> tag);

 private:
  evp_cipher_ctx_st* ctx_;
};

// A sender's key: PBKDF2 of the master key's bytes and `salt` (any length, none included).
AesGcmKey derive_peer_key(const MasterKey& master_key, ByteSpan salt);

namespace testing {
// Replaces the master-key iteration count while alive (tests that are not about the count
// itself stay fast). Not meant to race with derivations on other threads.
class ScopedMasterKeyIterations {
 public:
  explicit ScopedMasterKeyIterations(std::uint32_t iterations);
  ~ScopedMasterKeyIterations();
  ScopedMasterKeyIterations(const ScopedMasterKeyIterations&) = delete;
  ScopedMasterKeyIterations& operator=(const ScopedMasterKeyIterations&) = delete;

 private:
  std::uint32_t previous_;
};
}  // namespace testing

}  // namespace lumo::crypto
