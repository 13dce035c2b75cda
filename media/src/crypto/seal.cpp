// Sealing of messages, user data and voice datagrams with the own sending state.

#include "lumo/media/crypto/seal.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "lumo/common/datagram.hpp"
#include "lumo/common/random.hpp"
#include "msgpack_scan.hpp"

namespace lumo::crypto {

// Builds the nonce from the counter in little-endian order in bytes 0 to 3, leaves byte 4 zero,
// puts the kind plus one in byte 5 and leaves every later byte zero. Kinds with different values
// therefore get different nonces at equal counters. For example, counter 0x01020304 gives bytes 04
// 03 02 01.
std::array<std::uint8_t, kNonceSize> make_nonce(std::uint32_t counter, DataKind kind) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  nonce[0] = static_cast<std::uint8_t>(counter);
  nonce[1] = static_cast<std::uint8_t>(counter >> 8);
  nonce[2] = static_cast<std::uint8_t>(counter >> 16);
  nonce[3] = static_cast<std::uint8_t>(counter >> 24);
  nonce[5] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  return nonce;
}

// Fails without writing or moving pos when the bytes exceed the room left. memmove lets the source
// lie inside out itself.
bool SpanWriter::put(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > remaining()) return false;
  if (!bytes.empty()) std::memmove(out.data() + pos, bytes.data(), bytes.size());
  pos += bytes.size();
  return true;
}

// ---------------------------------------------------------------------------------------------
// EncryptionState

EncryptionState::EncryptionState(const std::array<std::uint8_t, kSaltSize>& salt, AesGcmKey cipher)
    : salt_(salt), cipher_(std::move(cipher)) {}

// Takes over the counters, totals and key, then wipes the salt left in the source, so a moved-from
// state keeps no salt bytes.
EncryptionState::EncryptionState(EncryptionState&& other) noexcept
    : sealed_count(other.sealed_count),
      sealed_bytes(other.sealed_bytes),
      counters(other.counters),
      salt_(other.salt_),
      cipher_(std::move(other.cipher_)) {
  OPENSSL_cleanse(other.salt_.data(), other.salt_.size());
}

EncryptionState& EncryptionState::operator=(EncryptionState&& other) noexcept {
  // The self-move guard matters: without it, the cleanse below would wipe the salt just assigned
  // to this object.
  if (this != &other) {
    sealed_count = other.sealed_count;
    sealed_bytes = other.sealed_bytes;
    counters = other.counters;
    salt_ = other.salt_;
    cipher_ = std::move(other.cipher_);
    OPENSSL_cleanse(other.salt_.data(), other.salt_.size());
  }
  return *this;
}

EncryptionState::~EncryptionState() { OPENSSL_cleanse(salt_.data(), salt_.size()); }

// Draws a fresh random salt and derives the key from it through with_salt, then wipes the local
// salt. A failing random source becomes a Randomness error instead of an escaping exception.
Expected<EncryptionState, CryptoError> EncryptionState::create(const MasterKey& master_key) {
  std::array<std::uint8_t, kSaltSize> salt{};
  try {
    random::fill_random(salt);  // retries interrupted calls itself
  } catch (const random::RandomSourceFailure&) {
    return unexpected(CryptoError(CryptoErrorKind::Randomness));
  }
  EncryptionState state = with_salt(master_key, salt);
  OPENSSL_cleanse(salt.data(), salt.size());
  return state;
}

// The key comes from derive_peer_key over the master key and this salt. The local copy exists only
// to feed the constructor and is wiped once the state holds its own.
EncryptionState EncryptionState::with_salt(const MasterKey& master_key, std::span<const std::uint8_t, kSaltSize> salt) {
  std::array<std::uint8_t, kSaltSize> copy{};
  std::copy(salt.begin(), salt.end(), copy.begin());
  EncryptionState state(copy, derive_peer_key(master_key, salt));
  OPENSSL_cleanse(copy.data(), copy.size());
  return state;
}

Expected<std::optional<EncryptionState>, CryptoError> new_encryption_state(const SharedMasterKey& master_key) {
  // A null shared master key is not an error: it yields an empty optional. The encrypt functions
  // below take a null state to mean copying the input unchanged.
  if (!master_key) return std::optional<EncryptionState>();
  auto state = EncryptionState::create(*master_key);
  if (!state) return unexpected(state.error());
  return std::optional<EncryptionState>(std::move(*state));
}

// ---------------------------------------------------------------------------------------------
// The sealed tail

namespace {

// Places a head at `p` (the room is checked before anything is written); its size.
struct PlaceAt {
  std::uint8_t* p;
  std::size_t operator()(std::uint8_t marker) const { return msgpack::store_head(p, marker, 0, 0); }
  std::size_t operator()(std::uint8_t marker, std::uint64_t field, std::size_t width) const {
    return msgpack::store_head(p, marker, field, width);
  }
};

// The size of a head, nothing written.
struct HeadSize {
  // HeadSize has the same call shapes as PlaceAt, so one msgpack head helper can either measure or
  // write. check_sealable measures with HeadSize and seal_payload writes with PlaceAt, so the size
  // checked is the size later written.
  std::size_t operator()(std::uint8_t) const { return 1; }
  std::size_t operator()(std::uint8_t, std::uint64_t, std::size_t width) const { return 1 + width; }
};

// Whether the tail of `length` plaintext bytes can be written at all (bin 32 holds at most
// 2^32 - 1 bytes).
bool encodable(std::size_t length) { return static_cast<std::uint64_t>(length) <= 0xFFFFFFFFull - kTagSize; }

// Checked before anything is written: the counter can still be used and the sealed form
// fits the output area.
Expected<void, CryptoError> check_sealable(const EncryptionState& state, DataKind kind, std::size_t prefix,
                                           std::size_t length, std::span<std::uint8_t> out) {
  // Only reads the counter; nothing is changed when any check fails.
  const std::uint32_t counter = state.counters[static_cast<std::size_t>(kind)];
  // Refusing at UINT32_MAX means the highest counter ever sealed is UINT32_MAX and the counter + 1
  // below never wraps.
  if (counter == UINT32_MAX) return unexpected(CryptoError(CryptoErrorKind::CounterExhausted));
  if (!encodable(length)) return unexpected(CryptoError(CryptoErrorKind::Authentication));
  // The tail is sized with counter + 1, the value seal_payload will write. The prefix counts the
  // bytes the caller places ahead of the tail.
  if (prefix + sealed_tail_size(counter + 1, length) > out.size()) {
    return unexpected(CryptoError(CryptoErrorKind::InvalidFormat));
  }
  return {};
}

}  // namespace

// Adds the counter head, the bin head for length + kTagSize, the plaintext and the tag.
std::size_t sealed_tail_size(std::uint32_t counter, std::size_t length) {
  return msgpack::uint_head(counter, HeadSize{}) +
         msgpack::bin_head(static_cast<std::uint64_t>(length) + kTagSize, HeadSize{}) + length + kTagSize;
}

Expected<void, CryptoError> seal_payload(EncryptionState& state, SpanWriter& writer, ByteSpan plaintext, DataKind kind) {
  // A counter is never used twice under one key: at its maximum nothing more is sealed until
  // the state is replaced.
  if (auto ok = check_sealable(state, kind, writer.pos, plaintext.size(), writer.out); !ok) return ok;
  std::uint32_t& counter = state.counters[static_cast<std::size_t>(kind)];
  // The counter is advanced before sealing, so a failure below still leaves it advanced.
  counter += 1;
  const std::uint32_t c = counter;

  std::uint8_t* base = writer.out.data();
  std::size_t pos = writer.pos;
  pos += msgpack::uint_head(c, PlaceAt{base + pos});
  pos += msgpack::bin_head(plaintext.size() + kTagSize, PlaceAt{base + pos});
  const std::size_t p = pos;
  // The plaintext is copied into place and then encrypted there. The tag is written directly after
  // it.
  if (!plaintext.empty()) std::memmove(base + p, plaintext.data(), plaintext.size());
  const auto nonce = make_nonce(c, kind);
  std::span<std::uint8_t> data(base + p, plaintext.size());
  std::span<std::uint8_t, kTagSize> tag(base + p + plaintext.size(), kTagSize);
  // The associated data is everything in out from its start up to the ciphertext. That covers the
  // caller's prefix (header, salt, marker or datagram header) and both heads, so altering any of
  // them fails authentication.
  if (!state.cipher().seal_in_place(nonce, ByteSpan(base, p), data, tag)) {
    return unexpected(CryptoError(CryptoErrorKind::Authentication));
  }
  // The totals grow only after a successful seal. sealed_bytes counts ciphertext and tag but not
  // the heads.
  state.sealed_count += 1;
  state.sealed_bytes += plaintext.size() + kTagSize;
  writer.pos = p + plaintext.size() + kTagSize;
  return {};
}

// ---------------------------------------------------------------------------------------------
// The three forms

namespace {

// Copies at most out.size() bytes and returns how many were copied.
std::size_t copy_plain(ByteSpan input, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(input.size(), out.size());
  if (n > 0) std::memmove(out.data(), input.data(), n);
  return n;
}

}  // namespace

Expected<std::size_t, CryptoError> encrypt_message(EncryptionState* state, ByteSpan input, std::span<std::uint8_t> out) {
  if (state == nullptr) return copy_plain(input, out);
  // The prefix is kSealedHeader plus the single byte written after it.
  if (auto ok = check_sealable(*state, DataKind::Message, kSealedHeader.size() + 1, input.size(), out); !ok) {
    return unexpected(ok.error());
  }
  // The input may not overlap the output.
  SpanWriter w{out};
  // The output is kSealedHeader, one array byte, then the sealed tail. The check above already
  // proved the room, so these puts only fail if the sizes disagree.
  if (!w.put(kSealedHeader) || !w.put_byte(0x92)) return unexpected(CryptoError(CryptoErrorKind::InvalidFormat));
  auto sealed = seal_payload(*state, w, input, DataKind::Message);
  if (!sealed) return unexpected(sealed.error());
  return w.pos;
}

Expected<std::size_t, CryptoError> encrypt_peer_user_data(EncryptionState* state, ByteSpan input,
                                                          std::span<std::uint8_t> out) {
  if (state == nullptr) return copy_plain(input, out);
  SpanWriter w{out};
  static constexpr std::uint8_t kArrayAndSaltHeader[] = {0x93, 0xC4, 0x20};
  const std::size_t prefix = kSealedHeader.size() + sizeof kArrayAndSaltHeader + kSaltSize;
  if (auto ok = check_sealable(*state, DataKind::UserData, prefix, input.size(), out); !ok) {
    return unexpected(ok.error());
  }
  // The salt goes out in clear ahead of the tail. Being before the ciphertext, it is part of the
  // associated data.
  if (!w.put(kSealedHeader) || !w.put(kArrayAndSaltHeader) || !w.put(state->salt())) {
    return unexpected(CryptoError(CryptoErrorKind::InvalidFormat));
  }
  auto sealed = seal_payload(*state, w, input, DataKind::UserData);
  if (!sealed) return unexpected(sealed.error());
  return w.pos;
}

std::optional<std::size_t> skip_header_values(ByteSpan input, std::size_t pos) {
  // Returns the position after the two values starting at pos, or nullopt when they cannot be
  // skipped.
  return detail::skip_values(input, pos, 2);
}

std::optional<std::size_t> check_media_header(ByteSpan input, std::size_t pos) {
  // pos == input.size() is allowed and gives an empty cursor. Anything larger is rejected before
  // subspan.
  if (pos > input.size()) return std::nullopt;
  wire::ReadCursor cursor(input.subspan(pos));
  auto length = wire::MediaHeader::skip(cursor);
  if (!length) return std::nullopt;
  return pos + *length;
}

Expected<std::size_t, CryptoError> encrypt_datagram(EncryptionState* state, ByteSpan input,
                                                    std::span<std::uint8_t> out) {
  if (state == nullptr) return copy_plain(input, out);
  // The first byte is the datagram kind and must be below 0x80.
  if (input.empty() || input[0] >= 0x80) return unexpected(CryptoError(CryptoErrorKind::InvalidFormat));
  const std::uint8_t kind = input[0];
  if (kind == 0 || kind == 2) {
    // Kinds 0 and 2 pass unchanged. Unlike the null-state path, they are refused instead of cut
    // short when out is smaller than the input.
    if (out.size() < input.size()) return unexpected(CryptoError(CryptoErrorKind::InvalidFormat));
    return copy_plain(input, out);
  }
  // For kind 1 the header is two values after the kind byte. Any other kind from 3 to 0x7F must
  // start with a media header.
  auto header_end = kind == 1 ? skip_header_values(input, 1) : check_media_header(input, 1);
  if (!header_end) return unexpected(CryptoError(CryptoErrorKind::InvalidFormat));

  static constexpr std::uint8_t kMarker[] = {0x81, 0x06, 0x93, 0xCE, 0x4C, 0x55, 0x4D, 0x4F};
  const ByteSpan body = input.subspan(*header_end);
  // The prefix is the cleartext header plus the marker. For example, a header ending at 10 with a
  // 100-byte body needs 10 + 8 + sealed_tail_size(counter + 1, 100) bytes.
  if (auto ok = check_sealable(*state, DataKind::Datagram, *header_end + sizeof kMarker, body.size(), out); !ok) {
    return unexpected(ok.error());
  }
  SpanWriter w{out};
  // The header is copied verbatim, kind byte included, and the marker follows it. Both sit ahead
  // of the ciphertext, so they are authenticated.
  if (!w.put(input.first(*header_end)) || !w.put(kMarker)) return unexpected(CryptoError(CryptoErrorKind::InvalidFormat));
  auto sealed = seal_payload(*state, w, body, DataKind::Datagram);
  if (!sealed) return unexpected(sealed.error());
  return w.pos;
}

}  // namespace lumo::crypto
