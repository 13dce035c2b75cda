// Opening of sealed messages, user data and datagrams; replay windows; the peer key table.

#include "lumo/media/crypto/open.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "msgpack_scan.hpp"

namespace lumo::crypto {

using detail::Shape;

// ---------------------------------------------------------------------------------------------
// ReplayWindow

ReplayWindow::ReplayWindow(std::size_t slots) : slots_(std::min(slots, kMaxSlots)) {}

// The slot at head_ stands for counter base_; it is cleared before it comes to stand for base_ +
// slots_.
void ReplayWindow::advance() {
  flags_[head_] = 0;
  base_ += 1;
  head_ = head_ + 1 == slots_ ? 0 : head_ + 1;
}

// Accepts each counter once: counters below base_ were seen or have left the window and fail,
// while base_ to base_ + n - 1 map onto the ring from head_. Returns true for a new counter, which
// it records.
bool ReplayWindow::check(std::uint32_t counter) {
  const std::uint64_t c = counter;
  if (c < base_) return false;
  std::uint64_t d = c - base_;
  const std::uint64_t n = slots_;
  // Two window lengths ahead or more, no flag survives the slide, so the window restarts past c,
  // counting c as seen: n = 4, base_ 10 and counter 19 give d = 9 and base_ 20.
  if (d >= 2 * n) {
    flags_.fill(0);
    head_ = 0;
    base_ = c + 1;
    return true;
  }
  // Closer than that, the window slides so c lands in its last slot: n = 4, base_ 10 and counter
  // 15 give d = 5, two advances make base_ 12, and c takes slot head_ + 3.
  if (d >= n) {
    for (std::uint64_t i = 0; i < d - n + 1; ++i) advance();
    d = n - 1;
  }
  const std::size_t slot = static_cast<std::size_t>((head_ + d) % n);
  const bool seen = flags_[slot] != 0;
  flags_[slot] = 1;
  while (flags_[head_] != 0) advance();
  return !seen;
}

// ---------------------------------------------------------------------------------------------
// PeerCipher and PendingUserData

PeerCipher PeerCipher::create(const MasterKey& master_key, ByteSpan salt) {
  return PeerCipher{derive_peer_key(master_key, salt)};
}

// The same derivation as create, on the heap; the table moves these pointers, with their replay
// windows, between entries.
std::unique_ptr<PeerCipher> PeerCipher::derive(const MasterKey& master_key, ByteSpan salt) {
  return std::make_unique<PeerCipher>(create(master_key, salt));
}

// Wipes the copied sealed bytes before their storage is released.
PendingUserData::WipedBytes::~WipedBytes() {
  if (!empty()) OPENSSL_cleanse(data(), size());
}

// Copies the whole sealed input into one shared, immutable buffer; the three offsets index that
// copy, and copies of this object share it.
PendingUserData::PendingUserData(ByteSpan data, std::size_t salt_offset, std::size_t salt_size,
                                 std::size_t payload_offset)
    : data_(std::make_shared<const WipedBytes>(data.begin(), data.end())),
      salt_offset_(salt_offset),
      salt_size_(salt_size),
      payload_offset_(payload_offset) {}

// ---------------------------------------------------------------------------------------------
// Opening

namespace {

CryptoError err(CryptoErrorKind kind) { return CryptoError(kind); }

// Truncates silently when out is smaller and returns the bytes copied; memmove lets input and out
// overlap.
std::size_t copy_through(ByteSpan input, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(input.size(), out.size());
  if (n > 0) std::memmove(out.data(), input.data(), n);
  return n;
}

// Whether `input` is a sealed message (count 2) or user data (count 3): nullopt when it is
// plain, else the offset after its array header.
Expected<std::optional<std::size_t>, CryptoError> recognise_sealed(ByteSpan in, std::uint32_t count) {
  // Without the prefix the input is plain (success, no offset); with it, anything but an array of
  // exactly count elements is malformed, not plain.
  if (in.size() < kSealedHeader.size() || !std::equal(kSealedHeader.begin(), kSealedHeader.end(), in.begin())) {
    return std::optional<std::size_t>();
  }
  auto array = detail::read_head(in, kSealedHeader.size());
  if (!array || array->shape != Shape::Array || array->value != count) {
    return unexpected(err(CryptoErrorKind::InvalidFormat));
  }
  return std::optional<std::size_t>(kSealedHeader.size() + array->size);
}

// Whether a binary's marker stands at `pos` (its head may still be cut short).
bool is_bin_at(ByteSpan in, std::size_t pos) { return pos < in.size() && msgpack::shape_of(in[pos]) == Shape::Bin; }

// offset and size place the salt bytes; payload_offset is just after them, where open_payload's
// counter starts.
struct SaltPlace {
  std::size_t offset;
  std::size_t size;
  std::size_t payload_offset;
};

// The salt bin of sealed user data, which follows its array header at `pos`.
Expected<SaltPlace, CryptoError> read_salt(ByteSpan in, std::size_t pos) {
  // A non-binary marker is malformed, while a binary whose head or bytes run past the input is
  // reported as UnexpectedEnd.
  if (!is_bin_at(in, pos)) return unexpected(err(CryptoErrorKind::InvalidFormat));
  auto head = detail::read_head(in, pos);
  if (!head) return unexpected(err(CryptoErrorKind::UnexpectedEnd));
  const std::size_t start = pos + head->size;
  if (head->value > in.size() - start) return unexpected(err(CryptoErrorKind::UnexpectedEnd));
  const auto size = static_cast<std::size_t>(head->value);
  return SaltPlace{start, size, start + size};
}

// The offset of the counter when what follows the datagram header at `pos` is the sealed
// marker entry {6: [0x4C554D4F, counter, bin]}; nullopt when the datagram is plain.
std::optional<std::size_t> sealed_datagram_counter(ByteSpan in, std::size_t pos) {
  auto map = detail::read_head(in, pos);
  if (!map || map->shape != Shape::Map || map->value != 1) return std::nullopt;
  pos += map->size;
  // The key must be the single byte 0x06; any other encoding leaves the datagram plain.
  if (pos >= in.size() || in[pos] != 0x06) return std::nullopt;
  pos += 1;
  auto array = detail::read_head(in, pos);
  if (!array || array->shape != Shape::Array || array->value != 3) return std::nullopt;
  pos += array->size;
  auto marker = detail::read_head(in, pos);
  if (!marker || !marker->is_integer() || marker->is_negative() || marker->value != kDatagramMarker) {
    return std::nullopt;
  }
  return pos + marker->size;
}

}  // namespace

// From pos it reads an unsigned 32-bit counter and a binary that must end exactly at the input's
// end and hold at least the tag, which is its last kTagSize bytes. Everything before the binary's
// bytes, from offset 0, is associated data, so headers, salt and counter are all authenticated.
// Returns the plaintext length written to out.
Expected<std::size_t, CryptoError> open_payload(PeerCipher& cipher, ByteSpan input, std::size_t pos,
                                                std::span<std::uint8_t> out, DataKind kind, bool check_replay) {
  auto counter = detail::read_uint_at(input, pos, UINT32_MAX);
  if (!counter) return unexpected(err(CryptoErrorKind::InvalidFormat));
  pos = counter->second;
  if (!is_bin_at(input, pos)) return unexpected(err(CryptoErrorKind::InvalidFormat));
  auto bin = detail::read_head(input, pos);
  if (!bin) return unexpected(err(CryptoErrorKind::InvalidFormat));
  const std::size_t aad_end = pos + bin->size;
  if (bin->value < kTagSize || bin->value != input.size() - aad_end) {
    return unexpected(err(CryptoErrorKind::InvalidFormat));
  }
  const std::size_t length = static_cast<std::size_t>(bin->value) - kTagSize;
  // out must hold the whole plaintext: a binary of kTagSize + 5 bytes needs 5.
  if (out.size() < length) return unexpected(err(CryptoErrorKind::InvalidFormat));

  // The ciphertext is copied to out and decrypted there in place.
  if (length > 0) std::memmove(out.data(), input.data() + aad_end, length);
  const auto c = static_cast<std::uint32_t>(counter->first);
  const auto nonce = make_nonce(c, kind);
  std::span<const std::uint8_t, kTagSize> tag(input.data() + input.size() - kTagSize, kTagSize);
  if (!cipher.cipher.open_in_place(nonce, input.first(aad_end), out.first(length), tag)) {
    // Failed authentication wipes out, so no unauthenticated plaintext is left for the caller.
    if (length > 0) OPENSSL_cleanse(out.data(), length);
    return unexpected(err(CryptoErrorKind::Authentication));
  }
  // The replay check follows authentication, so only authenticated counters move a window; each
  // data kind has its own window and also enters the nonce.
  if (check_replay && !cipher.windows[static_cast<std::size_t>(kind)].check(c)) {
    return unexpected(err(CryptoErrorKind::Replayed));
  }
  return length;
}

// Reopens stored user data with a key from the current master key and the stored salt, skipping
// the replay check since these bytes were already received.
Expected<RetriedUserData, CryptoError> retry_pending_user_data(const PendingUserData& pending,
                                                               const SharedMasterKey& master_key) {
  if (!master_key) return unexpected(err(CryptoErrorKind::MissingMasterKey));
  RetriedUserData result{PeerCipher::derive(*master_key, pending.salt()), {}};
  const ByteSpan data = pending.data();
  // The bytes from payload_offset on also hold the counter, binary head and tag, so this is enough
  // before the shrink below.
  result.plaintext.resize(data.size() - pending.payload_offset());
  auto n = open_payload(*result.cipher, data, pending.payload_offset(), result.plaintext, DataKind::UserData, false);
  if (!n) return unexpected(n.error());
  result.plaintext.resize(*n);
  return result;
}

// ---------------------------------------------------------------------------------------------
// PeerKeyTable

PeerStatus PeerKeyTable::peer_status(std::uint32_t peer_id) const {
  const PeerEntry* e = entry(peer_id);
  if (e == nullptr) return PeerStatus::Unknown;
  switch (e->state) {
    // A plain peer cannot match a room that has a master key; a pending peer's sealed user data
    // was not opened by the current key or arrived with none.
    case PeerEntry::State::Plain: return master_key_ ? PeerStatus::PasswordMismatch : PeerStatus::Unencrypted;
    case PeerEntry::State::Keyed: return PeerStatus::Encrypted;
    case PeerEntry::State::Pending: return PeerStatus::PasswordMismatch;
  }
  return PeerStatus::Unknown;
}

const PeerEntry* PeerKeyTable::entry(std::uint32_t peer_id) const {
  auto it = entries_.find(peer_id);
  return it == entries_.end() ? nullptr : &it->second;
}

PeerEntry* PeerKeyTable::entry(std::uint32_t peer_id) {
  auto it = entries_.find(peer_id);
  return it == entries_.end() ? nullptr : &it->second;
}

void PeerKeyTable::set_master_key(SharedMasterKey master_key, const PeerChangedSink& peer_changed) {
  // Setting the same key again keeps every entry and its windows.
  if (same_master_key(master_key_, master_key)) return;
  master_key_ = std::move(master_key);
  for (auto& [peer_id, e] : entries_) {
    switch (e.state) {
      case PeerEntry::State::Plain: break;
      case PeerEntry::State::Keyed:
        // Its user data was opened with the old key: it waits for the peer's next user data.
        e.state = PeerEntry::State::Pending;
        e.cipher.reset();
        break;
      case PeerEntry::State::Pending: {
        // With a null key the retry fails with MissingMasterKey and the entry stays pending, as it
        // does when the new key does not open the data; entries made pending just above are not
        // retried in this pass.
        auto retried = retry_pending_user_data(*e.user_data, master_key_);
        if (!retried) break;
        e.state = PeerEntry::State::Keyed;
        e.cipher = std::move(retried->cipher);
        // The sink hears of a peer only when its entry becomes keyed here.
        if (peer_changed) peer_changed(peer_id, retried->plaintext);
        break;
      }
    }
  }
}

// Sealed messages need a keyed sender and plain ones a plain sender; sender 0 passes through
// unchecked.
Expected<std::size_t, CryptoError> PeerKeyTable::decrypt_message(std::uint32_t sender, ByteSpan input,
                                                                 std::span<std::uint8_t> out) {
  if (sender == 0) return copy_through(input, out);  // the server's own messages
  // The format is checked before the sender is looked up, so malformed input gives InvalidFormat
  // even from an unknown peer.
  auto form = recognise_sealed(input, 2);
  if (!form) return unexpected(form.error());
  PeerEntry* e = entry(sender);
  if (e == nullptr) return unexpected(err(CryptoErrorKind::MissingPeerKey));
  if (*form) {
    if (e->state != PeerEntry::State::Keyed) return unexpected(err(CryptoErrorKind::MissingPeerKey));
    return open_payload(*e->cipher, input, **form, out, DataKind::Message, true);
  }
  // A peer whose user data came plain may send plain messages, password or not.
  if (e->state != PeerEntry::State::Plain) return unexpected(err(CryptoErrorKind::MissingPeerKey));
  return copy_through(input, out);
}

Expected<std::size_t, CryptoError> PeerKeyTable::decrypt_datagram(std::uint32_t sender, ByteSpan input,
                                                                  std::span<std::uint8_t> out) {
  if (input.empty() || input[0] >= 0x80) return unexpected(err(CryptoErrorKind::InvalidFormat));
  // The first byte is a positive fixint giving the datagram type; types 0 and 2 pass through with
  // no check.
  if (input[0] == 0 || input[0] == 2) return copy_through(input, out);
  auto header_end = skip_header_values(input, 1);
  if (!header_end) return unexpected(err(CryptoErrorKind::InvalidFormat));
  auto counter_pos = sealed_datagram_counter(input, *header_end);
  if (!counter_pos) {
    // A datagram without the marker entry is refused only when a master key is set.
    if (master_key_) return unexpected(err(CryptoErrorKind::UnencryptedInEncryptedRoom));
    return copy_through(input, out);
  }
  PeerEntry* e = entry(sender);
  if (e == nullptr || e->state != PeerEntry::State::Keyed) return unexpected(err(CryptoErrorKind::MissingPeerKey));
  if (out.size() < *header_end) return unexpected(err(CryptoErrorKind::InvalidFormat));
  // The header is copied unchanged and the plaintext follows it, so the result is header length
  // plus plaintext length.
  std::memmove(out.data(), input.data(), *header_end);
  auto n = open_payload(*e->cipher, input, *counter_pos, out.subspan(*header_end), DataKind::Datagram, true);
  if (!n) return unexpected(n.error());
  return *header_end + *n;
}

Expected<std::size_t, CryptoError> PeerKeyTable::decrypt_peer_user_data(std::uint32_t sender, ByteSpan input,
                                                                        std::span<std::uint8_t> out) {
  // Creates the entry on first contact, so even failed input leaves the sender known to the table.
  PeerEntry& e = entries_.try_emplace(sender).first->second;
  auto form = recognise_sealed(input, 3);
  // Plain user data marks the peer plain even in a room with a master key, where peer_status then
  // reports PasswordMismatch.
  if (form && !*form) {
    e = PeerEntry::plain();
    if (master_key_) return unexpected(err(CryptoErrorKind::UnencryptedInEncryptedRoom));
    return copy_through(input, out);
  }
  // Malformed input leaves the entry as it was.
  if (!form) return unexpected(form.error());
  auto salt = read_salt(input, **form);
  if (!salt) return unexpected(salt.error());

  PendingUserData pending(input, salt->offset, salt->size, salt->payload_offset);
  // Without a master key the sealed data is kept pending so set_master_key can open it later.
  if (!master_key_) {
    e = PeerEntry::pending(std::move(pending));
    return unexpected(err(CryptoErrorKind::EncryptedInUnencryptedRoom));
  }
  std::unique_ptr<PeerCipher> cipher;
  // Reusing the cipher for an unchanged salt means a user data counter it already accepted fails
  // as Replayed.
  if (e.state == PeerEntry::State::Keyed && e.user_data && std::ranges::equal(e.user_data->salt(), pending.salt())) {
    cipher = std::move(e.cipher);  // same salt: same key, and the windows go on
  } else {
    cipher = PeerCipher::derive(*master_key_, pending.salt());
  }
  // Opens the stored copy rather than input, at the offsets found in it.
  auto n = open_payload(*cipher, pending.data(), pending.payload_offset(), out, DataKind::UserData, true);
  // A failure drops any earlier cipher: the entry turns pending with the new data.
  if (!n) {
    e = PeerEntry::pending(std::move(pending));
    return unexpected(n.error());
  }
  // The stored user data supplies the salt compared on the next call.
  e = PeerEntry::keyed(std::move(cipher), std::move(pending));
  return *n;
}

}  // namespace lumo::crypto
