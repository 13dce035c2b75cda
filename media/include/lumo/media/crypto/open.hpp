#pragma once
// Opening what remote peers sealed, replay windows, and the table of peer keys.
//
// A peer's key arrives with its sealed user data (which carries its salt): opening that user
// data keeps the peer's entry in the `PeerKeyTable` up to date, and the peer's messages and
// datagrams are then opened with the `PeerCipher` of that entry. Every opening checks the tag
// before the replay window.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/media/crypto/error.hpp"
#include "lumo/media/crypto/keys.hpp"
#include "lumo/media/crypto/seal.hpp"

namespace lumo::crypto {

// Accepts each counter at most once; counters more than `slots` below the highest accepted
// one are refused. Counter 0 is never accepted. With 0 slots exactly the strictly increasing
// counters are accepted.
class ReplayWindow {
 public:
  static constexpr std::size_t kMaxSlots = 32;
  explicit ReplayWindow(std::size_t slots);

  // True when `counter` is accepted (and recorded), false when it is refused.
  bool check(std::uint32_t counter);

  std::size_t slots() const { return slots_; }
  std::size_t head() const { return head_; }
  // The lowest counter that can still be accepted; 2^32 once the last counter was accepted.
  std::uint64_t base() const { return base_; }
  bool flag(std::size_t slot) const { return flags_[slot] != 0; }

 private:
  void advance();
  std::array<std::uint8_t, kMaxSlots> flags_{};
  std::size_t slots_;
  std::size_t head_ = 0;
  std::uint64_t base_ = 1;
};

// The opening state for one remote peer and one salt.
struct PeerCipher {
  AesGcmKey cipher;
  // Indexed by DataKind: datagrams 32 slots, user data and messages 0.
  std::array<ReplayWindow, kDataKindCount> windows{ReplayWindow(32), ReplayWindow(0), ReplayWindow(0)};

  static PeerCipher create(const MasterKey& master_key, ByteSpan salt);
  static std::unique_ptr<PeerCipher> derive(const MasterKey& master_key, ByteSpan salt);
};

// A copy of the whole sealed user data a peer sent last, kept to be opened again when the
// password changes. The copy is wiped when its last holder releases it.
class PendingUserData {
 public:
  PendingUserData(ByteSpan data, std::size_t salt_offset, std::size_t salt_size, std::size_t payload_offset);

  ByteSpan data() const { return *data_; }
  ByteSpan salt() const { return data().subspan(salt_offset_, salt_size_); }
  std::size_t payload_offset() const { return payload_offset_; }

 private:
  struct WipedBytes : std::vector<std::uint8_t> {
    using std::vector<std::uint8_t>::vector;
    ~WipedBytes();
  };
  std::shared_ptr<const WipedBytes> data_;
  std::size_t salt_offset_;
  std::size_t salt_size_;
  std::size_t payload_offset_;
};

// What is known of one remote peer. Plain: its last user data came unencrypted. Keyed: its
// last sealed user data opened with the current master key (`cipher` and `user_data` set).
// Pending: its last user data is sealed but could not be opened (`user_data` set).
struct PeerEntry {
  enum class State { Plain, Keyed, Pending };
  State state = State::Plain;
  std::unique_ptr<PeerCipher> cipher;
  std::optional<PendingUserData> user_data;

  static PeerEntry plain() { return {}; }
  static PeerEntry keyed(std::unique_ptr<PeerCipher> c, PendingUserData u) {
    return {State::Keyed, std::move(c), std::move(u)};
  }
  static PeerEntry pending(PendingUserData u) { return {State::Pending, nullptr, std::move(u)}; }
};

// The encryption status of a peer, as Python sees it.
enum class PeerStatus : std::int8_t { PasswordMismatch = -1, Unknown = 0, Unencrypted = 1, Encrypted = 2 };

// Reads the sealed tail at `pos` of `input` (the whole sealed form) and opens it into `out`;
// returns the plaintext length. The replay window of `kind` is consulted after the tag
// verified, and only when `check_replay` is set.
Expected<std::size_t, CryptoError> open_payload(PeerCipher& cipher, ByteSpan input, std::size_t pos,
                                                std::span<std::uint8_t> out, DataKind kind, bool check_replay);

struct RetriedUserData {
  std::unique_ptr<PeerCipher> cipher;
  std::vector<std::uint8_t> plaintext;
};
// Opens stored user data again under `master_key` with a fresh PeerCipher (no replay check).
Expected<RetriedUserData, CryptoError> retry_pending_user_data(const PendingUserData& pending,
                                                               const SharedMasterKey& master_key);

class PeerKeyTable {
 public:
  // Receives the plaintext user data of a peer that became readable after a key change.
  using PeerChangedSink = std::function<void(std::uint32_t peer_id, ByteSpan user_data)>;

  explicit PeerKeyTable(SharedMasterKey master_key = nullptr) : master_key_(std::move(master_key)) {}

  PeerStatus peer_status(std::uint32_t peer_id) const;
  void remove_peer(std::uint32_t peer_id) { entries_.erase(peer_id); }
  void clear() { entries_.clear(); }
  // A new master key: keyed peers become pending, pending peers are tried again (those that
  // open become keyed and are reported to `peer_changed`). Nothing changes for the same key.
  void set_master_key(SharedMasterKey master_key, const PeerChangedSink& peer_changed);

  // Each writes the plaintext form into `out` (at least as long as `input`) and returns its
  // length. `input` of a datagram is the datagram without its stream prefix.
  Expected<std::size_t, CryptoError> decrypt_message(std::uint32_t sender, ByteSpan input, std::span<std::uint8_t> out);
  Expected<std::size_t, CryptoError> decrypt_datagram(std::uint32_t sender, ByteSpan input, std::span<std::uint8_t> out);
  Expected<std::size_t, CryptoError> decrypt_peer_user_data(std::uint32_t sender, ByteSpan input,
                                                            std::span<std::uint8_t> out);

  const SharedMasterKey& master_key() const { return master_key_; }
  const PeerEntry* entry(std::uint32_t peer_id) const;
  PeerEntry* entry(std::uint32_t peer_id);
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::uint32_t, PeerEntry> entries_;
  SharedMasterKey master_key_;
};

}  // namespace lumo::crypto
