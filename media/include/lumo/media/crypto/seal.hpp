#pragma once
// Sealed forms and sealing.
//
// Three kinds of data are sealed with the sender's own AES-256-GCM key:
//   sealed message:   "LUMO" 01 "Qev", 92, tail(Message)
//   sealed user data: "LUMO" 01 "Qev", 93, C4 20 <32-byte salt>, tail(UserData)
//   sealed datagram:  <kind> <peer id> <positions> 81 06 93 CE 4C 55 4D 4F tail(Datagram)
// where tail = counter (MessagePack uint, shortest), bin header of plaintext length + 16,
// ciphertext, 16-byte tag. The nonce is the counter (little-endian) in bytes 0..3 and
// kind + 1 in byte 5; the additional data is every byte in front of the ciphertext.
//
// Sealing writes into an output area the caller allocates in advance (input length plus
// the overhead below) and never writes past it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lumo/common/expected.hpp"
#include "lumo/media/crypto/error.hpp"
#include "lumo/media/crypto/keys.hpp"

namespace lumo::crypto {

enum class DataKind : std::uint8_t { Datagram = 0, UserData = 1, Message = 2 };
inline constexpr std::size_t kDataKindCount = 3;

// Output area sizes: input length plus these always fit the sealed form.
inline constexpr std::size_t kMessageOverhead = 35;
inline constexpr std::size_t kUserDataOverhead = 72;
inline constexpr std::size_t kDatagramOverhead = 34;

inline constexpr std::size_t kSaltSize = 32;
inline constexpr std::array<std::uint8_t, 8> kSealedHeader = {0x4C, 0x55, 0x4D, 0x4F, 0x01, 0x51, 0x65, 0x76};
// The datagram marker, written as uint 32 (CE 4C 55 4D 4F).
inline constexpr std::uint32_t kDatagramMarker = 0x4C554D4F;

std::array<std::uint8_t, kNonceSize> make_nonce(std::uint32_t counter, DataKind kind);

// A cursor over a fixed output area.
struct SpanWriter {
  std::span<std::uint8_t> out;
  std::size_t pos = 0;

  std::size_t remaining() const { return out.size() - pos; }
  // False (nothing written) when the bytes do not fit.
  bool put(std::span<const std::uint8_t> bytes);
  bool put_byte(std::uint8_t b) { return put(std::span<const std::uint8_t>(&b, 1)); }
};

// The own sending state of an encrypted room. Move-only; the salt is wiped when released.
class EncryptionState {
 public:
  // A new random salt and the key derived from it; Randomness when the system random source
  // fails.
  static Expected<EncryptionState, CryptoError> create(const MasterKey& master_key);
  // The same with a given salt (tests and cross-checks).
  static EncryptionState with_salt(const MasterKey& master_key, std::span<const std::uint8_t, kSaltSize> salt);

  EncryptionState(EncryptionState&& other) noexcept;
  EncryptionState& operator=(EncryptionState&& other) noexcept;
  ~EncryptionState();

  const std::array<std::uint8_t, kSaltSize>& salt() const { return salt_; }
  AesGcmKey& cipher() { return cipher_; }

  // Items sealed with this state, and the sum of their ciphertext-plus-tag lengths.
  std::uint64_t sealed_count = 0;
  std::uint64_t sealed_bytes = 0;
  // The last counter used per DataKind; 0 before the first item. Public so that tests can
  // place a state near its limits.
  std::array<std::uint32_t, kDataKindCount> counters{};

 private:
  EncryptionState(const std::array<std::uint8_t, kSaltSize>& salt, AesGcmKey cipher);
  std::array<std::uint8_t, kSaltSize> salt_;
  AesGcmKey cipher_;
};

// No key gives no state; a key gives EncryptionState::create of it.
Expected<std::optional<EncryptionState>, CryptoError> new_encryption_state(const SharedMasterKey& master_key);

// Each returns the number of bytes written to `out`, which must not overlap `input`. Without
// a state the input is copied unchanged (as many bytes as both hold). An output area smaller than the sealed form is
// InvalidFormat with nothing written and no counter used.
Expected<std::size_t, CryptoError> encrypt_message(EncryptionState* state, ByteSpan input, std::span<std::uint8_t> out);
Expected<std::size_t, CryptoError> encrypt_peer_user_data(EncryptionState* state, ByteSpan input,
                                                          std::span<std::uint8_t> out);
// `input` is a voice datagram without its stream prefix: kind byte, two header values, body.
// Kinds 0 and 2 are copied unchanged; other kinds keep their header readable and seal the
// rest.
Expected<std::size_t, CryptoError> encrypt_datagram(EncryptionState* state, ByteSpan input,
                                                    std::span<std::uint8_t> out);

// Writes the sealed tail of `plaintext` at the writer's position; the additional data is
// everything the writer holds in front of the ciphertext. The kind's counter is advanced
// first and stays advanced if a later step fails; a counter at its maximum is never reused
// (CounterExhausted until the state is replaced).
Expected<void, CryptoError> seal_payload(EncryptionState& state, SpanWriter& writer, ByteSpan plaintext, DataKind kind);

// The size of the sealed tail of a plaintext of `length` bytes under `counter`.
std::size_t sealed_tail_size(std::uint32_t counter, std::size_t length);

// Datagram headers. `skip_header_values` steps over two complete MessagePack values of any
// type (C1 refused) and returns the offset after them; `check_media_header` requires the
// shape of a media header (`wire::MediaHeader::skip`): a non-negative integer followed by an
// array of arrays of at most four integers each.
std::optional<std::size_t> skip_header_values(ByteSpan input, std::size_t pos);
std::optional<std::size_t> check_media_header(ByteSpan input, std::size_t pos);

}  // namespace lumo::crypto
