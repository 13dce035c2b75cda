#pragma once
// The end-to-end encryption state of one room, the room filter and datagram hooks built on
// it, and the core behind one cipher object.
//
//   auto core = std::make_shared<CipherCore>(derive_master_key(password_bytes));
//   auto bound = core->bind_to_room(link);             // once, when the room is made
//   auto filter = std::make_shared<CipherRoomFilter>(bound->state);   // given to the room
//   { auto lock = bound->state->lock(); auto sealed = encrypt_sent_datagram(*bound->state, dgram); }
//
// Lock order: the core's lock, then a state's lock, then whatever the `RoomLink` takes.
// The state calls its `RoomLink` with its lock held; the link must only enqueue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/common/room_filter.hpp"
#include "lumo/media/crypto/error.hpp"
#include "lumo/media/crypto/keys.hpp"
#include "lumo/media/crypto/open.hpp"
#include "lumo/media/crypto/seal.hpp"

namespace lumo::crypto {

using Bytes = std::vector<std::uint8_t>;

// The way back from a cipher state to its room, found by binding number. Both calls do
// nothing when the room no longer exists, and must never wait (they run under the state's
// lock, on the network thread or a Python thread).
class RoomLink {
 public:
  virtual ~RoomLink() = default;
  // Asks the room to send the own user data again (through its filter).
  virtual void request_user_data_resend(std::uint64_t binding_id) = 0;
  // Puts one RPC message (JSON text) on the room's RPC queue as if the server had sent it.
  virtual void deliver_rpc_message(std::uint64_t binding_id, std::string json_text) = 0;
};

// Items and bytes after which the own sending state is renewed.
inline constexpr std::uint64_t kRotationItems = 1'000'000;
inline constexpr std::uint64_t kRotationBytes = 1ull << 31;

// {"PeerChanged":{"peer_id":N,"user_data":V}}: V is the user data read as one MessagePack
// value converted to JSON, or the array of its byte values when that fails.
std::string encode_peer_changed_event(std::uint32_t peer_id, ByteSpan user_data);

// The room events the state reads (externally tagged JSON); anything else is nullopt.
struct CipherRoomEvent {
  enum class Kind { PeerLeft, RoomStatusChanged, PeerChanged };
  Kind kind;
  std::uint32_t peer_id = 0;  // PeerLeft, PeerChanged
};
std::optional<CipherRoomEvent> read_cipher_room_event(std::string_view json_text);

// The state of one room. Every method expects the caller to hold `lock()`.
class CipherState {
 public:
  // A sending state when there is a master key (Randomness when the random source fails).
  static Expected<std::shared_ptr<CipherState>, CryptoError> create(std::uint64_t binding_id,
                                                                    SharedMasterKey master_key,
                                                                    std::shared_ptr<RoomLink> link);

  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

  // A password change: new own salt and key (none without a key), peers re-keyed or tried
  // again, and a request to the room to re-send the own user data.
  void set_master_key(SharedMasterKey master_key);
  // An RPC message the room delivers: PeerLeft drops that peer, RoomStatusChanged drops all.
  void handle_room_event(std::string_view json_text);
  // Requests one renewal of the sending state once it has sealed enough.
  void check_key_rotation();

  // The four filter operations (the room's RoomFilter goes through CipherRoomFilter).
  Expected<Bytes, CryptoError> filter_outgoing_user_data(ByteSpan user_data);
  Expected<Bytes, CryptoError> filter_incoming_user_data(std::uint32_t peer_id, ByteSpan user_data);
  Expected<Bytes, CryptoError> filter_outgoing_message(ByteSpan message);
  Expected<Bytes, CryptoError> filter_incoming_message(std::uint32_t sender, ByteSpan message);

  PeerStatus peer_status(std::uint32_t peer_id) const { return peers_.peer_status(peer_id); }

  std::optional<EncryptionState>& encryption() { return encryption_; }
  PeerKeyTable& peers() { return peers_; }
  const SharedMasterKey& master_key() const { return master_key_; }
  std::uint64_t binding_id() const { return binding_id_; }
  bool rotation_requested() const { return rotation_requested_; }
  // A password is set but no sending key exists (the random source failed): outgoing data
  // that would be sealed is refused rather than sent in clear.
  bool sending_key_missing() const { return master_key_ && !encryption_; }

  CipherState(std::uint64_t binding_id, SharedMasterKey master_key, std::optional<EncryptionState> encryption,
              std::shared_ptr<RoomLink> link);

 private:
  void request_user_data_resend();
  void emit_peer_changed(std::uint32_t peer_id, ByteSpan user_data);

  std::mutex mutex_;
  std::optional<EncryptionState> encryption_;
  PeerKeyTable peers_;
  SharedMasterKey master_key_;
  std::uint64_t binding_id_;
  bool rotation_requested_ = false;
  std::shared_ptr<RoomLink> link_;
};

// The datagram hooks, called with the state's lock held. `datagram` starts with its stream
// prefix (a QUIC variable-length integer), which is kept as it is.
Expected<Bytes, CryptoError> encrypt_sent_datagram(CipherState& state, ByteSpan datagram);
Expected<Bytes, CryptoError> decrypt_received_datagram(CipherState& state, std::uint32_t sender, ByteSpan datagram);
// Locks the state and lets it read one RPC message of its room.
void forward_event_to_cipher(CipherState& state, std::string_view json_text);

// The room's filter for a room with a cipher: locks the state for each operation and turns
// every failure into "nothing".
class CipherRoomFilter final : public RoomFilter {
 public:
  // The most a seal adds to an outgoing message and to the own user data.
  static constexpr FilterGrowth kGrowth{kMessageOverhead, kUserDataOverhead};

  explicit CipherRoomFilter(std::shared_ptr<CipherState> state) : state_(std::move(state)) {}

  std::optional<Bytes> filter_outgoing_user_data(Bytes user_data) override;
  std::optional<Bytes> filter_incoming_user_data(std::uint32_t peer_id, Bytes user_data) override;
  std::optional<Bytes> filter_outgoing_message(Bytes message) override;
  std::optional<Bytes> filter_incoming_message(std::uint32_t sender_peer_id, Bytes message) override;

 private:
  std::shared_ptr<CipherState> state_;
};

// What a cipher hands to the room it is bound to.
struct BoundCipher {
  std::uint64_t binding_id = 0;
  std::shared_ptr<CipherState> state;
};

// Binding a cipher to a room failed: "already bound", or the crypto error's text.
enum class BindErrorKind { AlreadyBound, Crypto };
inline constexpr ErrorRow<BindErrorKind> kBindErrorRows[] = {
    {BindErrorKind::AlreadyBound, "AlreadyBound", "already bound"},
    {BindErrorKind::Crypto, "Crypto", "", ErrorForm::Transparent},
};

class BindError final : public KindError<kBindErrorRows, CryptoError> {
 public:
  BindError() : KindError(Kind::AlreadyBound) {}
  explicit BindError(CryptoError crypto) : KindError(Kind::Crypto, std::move(crypto)) {}
  // The crypto error of a Crypto variant (a default one for the others).
  const CryptoError& crypto() const {
    static const CryptoError kNone;
    const CryptoError* crypto = carried_as<CryptoError>();
    return crypto ? *crypto : kNone;
  }
};

// The shared core behind one cipher object: the current master key and, once bound, its
// room's state. Thread-safe.
class CipherCore {
 public:
  explicit CipherCore(SharedMasterKey master_key = nullptr) : master_key_(std::move(master_key)) {}

  // Derives the master key of a password (none: no encryption) and applies it.
  void set_password(std::optional<ByteSpan> password);
  // Applies an already derived master key (or none).
  void set_master_key(SharedMasterKey master_key);
  // Unknown while unbound.
  PeerStatus peer_status(std::uint32_t peer_id);
  // Binds the cipher to a room, once; `link` leads back to that room.
  Expected<BoundCipher, BindError> bind_to_room(std::shared_ptr<RoomLink> link);

  SharedMasterKey master_key();
  std::shared_ptr<CipherState> bound_state();

 private:
  std::mutex mutex_;
  SharedMasterKey master_key_;
  std::shared_ptr<CipherState> state_;
};

}  // namespace lumo::crypto
