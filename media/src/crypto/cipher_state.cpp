// The cipher state of one room, its filter and datagram hooks, and the cipher core.

#include "lumo/media/crypto/cipher_state.hpp"

#include <cstring>
#include <exception>

namespace lumo::crypto {

namespace {

CryptoError err(CryptoErrorKind kind) { return CryptoError(kind); }

// Binding ids start at 1 and grow by one for each bind in the process.
std::atomic<std::uint64_t> g_next_binding_id{1};

// The length of the QUIC variable-length integer in front of a datagram.
std::size_t stream_prefix_size(std::uint8_t first) { return std::size_t{1} << (first >> 6); }

// Trims the buffer to what was written past the offset; with a 2-byte prefix and 30 written, 32
// bytes remain.
Expected<Bytes, CryptoError> finish(Bytes out, Expected<std::size_t, CryptoError> written, std::size_t offset = 0) {
  if (!written) return unexpected(written.error());
  out.resize(offset + *written);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CipherState

CipherState::CipherState(std::uint64_t binding_id, SharedMasterKey master_key,
                         std::optional<EncryptionState> encryption, std::shared_ptr<RoomLink> link)
    : encryption_(std::move(encryption)),
      peers_(master_key),
      master_key_(std::move(master_key)),
      binding_id_(binding_id),
      link_(std::move(link)) {}

Expected<std::shared_ptr<CipherState>, CryptoError> CipherState::create(std::uint64_t binding_id,
                                                                        SharedMasterKey master_key,
                                                                        std::shared_ptr<RoomLink> link) {
  // Binding fails when no sending state can be made.
  auto encryption = new_encryption_state(master_key);
  if (!encryption) return unexpected(encryption.error());
  return std::make_shared<CipherState>(binding_id, std::move(master_key), std::move(*encryption), std::move(link));
}

void CipherState::request_user_data_resend() {
  if (link_) link_->request_user_data_resend(binding_id_);
}

void CipherState::emit_peer_changed(std::uint32_t peer_id, ByteSpan user_data) {
  if (link_) link_->deliver_rpc_message(binding_id_, encode_peer_changed_event(peer_id, user_data));
}

void CipherState::set_master_key(SharedMasterKey master_key) {
  auto encryption = new_encryption_state(master_key);
  // Without randomness no sending state exists; outgoing data is then refused, not sent in
  // clear, until the next outgoing user data manages to make one.
  if (encryption) {
    encryption_ = std::move(*encryption);
  } else {
    encryption_.reset();
  }
  // Peer state is rebuilt for the new key, and peers it reports as changed are passed on through
  // emit_peer_changed.
  peers_.set_master_key(master_key, [this](std::uint32_t peer_id, ByteSpan user_data) {
    emit_peer_changed(peer_id, user_data);
  });
  master_key_ = std::move(master_key);
  // Asks the link to send user data again, so that it goes out sealed under the new key.
  request_user_data_resend();
}

void CipherState::handle_room_event(std::string_view json_text) {
  auto event = read_cipher_room_event(json_text);
  // Text that does not parse as an event is ignored.
  if (!event) return;
  switch (event->kind) {
    case CipherRoomEvent::Kind::PeerLeft: peers_.remove_peer(event->peer_id); break;
    // A change of room status drops every peer's state.
    case CipherRoomEvent::Kind::RoomStatusChanged: peers_.clear(); break;
    case CipherRoomEvent::Kind::PeerChanged: break;
  }
}

void CipherState::check_key_rotation() {
  // Runs only while a sending state exists and no rotation is already pending, so it requests one
  // resend per rotation.
  if (!encryption_ || rotation_requested_) return;
  // Rotation starts when either the count of sealed items or the count of sealed bytes reaches its
  // limit.
  if (encryption_->sealed_count >= kRotationItems || encryption_->sealed_bytes >= kRotationBytes) {
    rotation_requested_ = true;
    request_user_data_resend();
  }
}

Expected<Bytes, CryptoError> CipherState::filter_outgoing_user_data(ByteSpan user_data) {
  // Outgoing user data is the one place where a new sending state is made, both for rotation and
  // for a missing key.
  if (rotation_requested_ || sending_key_missing()) {
    auto renewed = new_encryption_state(master_key_);
    if (!renewed) return unexpected(renewed.error());  // the request stays pending
    encryption_ = std::move(*renewed);
    rotation_requested_ = false;
  }
  // Sized for the worst case and trimmed by finish to what was written.
  Bytes out(user_data.size() + kUserDataOverhead);
  auto written = encrypt_peer_user_data(encryption_ ? &*encryption_ : nullptr, user_data, out);
  // Checked after sealing, so the item just counted can be the one that starts a rotation.
  check_key_rotation();
  return finish(std::move(out), written);
}

Expected<Bytes, CryptoError> CipherState::filter_incoming_user_data(std::uint32_t peer_id, ByteSpan user_data) {
  // Opening removes overhead, so the output is never larger than the input.
  Bytes out(user_data.size());
  // Opened into `out` before `out` is handed on: the order of a call's arguments is not fixed.
  auto written = peers_.decrypt_peer_user_data(peer_id, user_data, out);
  return finish(std::move(out), written);
}

Expected<Bytes, CryptoError> CipherState::filter_outgoing_message(ByteSpan message) {
  // Unlike user data, a message never makes a new sending state and is refused while the key is
  // missing.
  if (sending_key_missing()) return unexpected(err(CryptoErrorKind::Randomness));
  Bytes out(message.size() + kMessageOverhead);
  auto written = encrypt_message(encryption_ ? &*encryption_ : nullptr, message, out);
  check_key_rotation();
  return finish(std::move(out), written);
}

Expected<Bytes, CryptoError> CipherState::filter_incoming_message(std::uint32_t sender, ByteSpan message) {
  Bytes out(message.size());
  auto written = peers_.decrypt_message(sender, message, out);
  return finish(std::move(out), written);
}

// ---------------------------------------------------------------------------------------------
// Datagram hooks

Expected<Bytes, CryptoError> encrypt_sent_datagram(CipherState& state, ByteSpan datagram) {
  // An empty datagram has no first byte to read the prefix length from.
  if (datagram.empty()) return unexpected(err(CryptoErrorKind::InvalidFormat));
  // The top two bits of the first byte give the length: 0x40 gives 2 bytes and 0xC0 gives 8.
  const std::size_t prefix = stream_prefix_size(datagram[0]);
  if (datagram.size() < prefix) return unexpected(err(CryptoErrorKind::InvalidFormat));
  const ByteSpan body = datagram.subspan(prefix);

  Expected<std::size_t, CryptoError> written = std::size_t{0};
  Bytes out(datagram.size() + kDatagramOverhead);
  // The prefix is copied through unchanged, in front of the sealed body.
  std::memcpy(out.data(), datagram.data(), prefix);
  auto& encryption = state.encryption();
  if (state.sending_key_missing()) {
    // A password is set but there is no key to seal with: only what is never sealed passes.
    if (body.empty() || body[0] >= 0x80) {
      written = unexpected(err(CryptoErrorKind::InvalidFormat));
    } else if (body[0] == 0 || body[0] == 2) {
      // Body types 0 and 2 go through encrypt_datagram with no sending state.
      written = encrypt_datagram(nullptr, body, std::span<std::uint8_t>(out).subspan(prefix));
    } else {
      // Every other body type would need sealing and is refused.
      written = unexpected(err(CryptoErrorKind::Randomness));
    }
  } else {
    written = encrypt_datagram(encryption ? &*encryption : nullptr, body, std::span<std::uint8_t>(out).subspan(prefix));
  }
  state.check_key_rotation();
  return finish(std::move(out), written, prefix);
}

Expected<Bytes, CryptoError> decrypt_received_datagram(CipherState& state, std::uint32_t sender, ByteSpan datagram) {
  if (datagram.empty()) return unexpected(err(CryptoErrorKind::InvalidFormat));
  const std::size_t prefix = stream_prefix_size(datagram[0]);
  if (datagram.size() < prefix) return unexpected(err(CryptoErrorKind::InvalidFormat));
  Bytes out(datagram.size());
  std::memcpy(out.data(), datagram.data(), prefix);
  auto written = state.peers().decrypt_datagram(sender, datagram.subspan(prefix), std::span<std::uint8_t>(out).subspan(prefix));
  // Runs after receiving too, so that a rotation due from earlier sends is requested here as well.
  state.check_key_rotation();
  return finish(std::move(out), written, prefix);
}

void forward_event_to_cipher(CipherState& state, std::string_view json_text) {
  // Room events change peer state, which the filters read under the same lock.
  auto lock = state.lock();
  state.handle_room_event(json_text);
}

// ---------------------------------------------------------------------------------------------
// CipherRoomFilter

namespace {

template <typename F>
std::optional<Bytes> filtered(CipherState& state, F&& f) {
  try {
    auto lock = state.lock();
    auto result = f();
    if (!result) return std::nullopt;
    return std::move(*result);
  } catch (const std::exception&) {
    return std::nullopt;  // no memory: the item is refused, never passed unfiltered
  }
}

}  // namespace

std::optional<Bytes> CipherRoomFilter::filter_outgoing_user_data(Bytes user_data) {
  return filtered(*state_, [&] { return state_->filter_outgoing_user_data(user_data); });
}

std::optional<Bytes> CipherRoomFilter::filter_incoming_user_data(std::uint32_t peer_id, Bytes user_data) {
  return filtered(*state_, [&] { return state_->filter_incoming_user_data(peer_id, user_data); });
}

std::optional<Bytes> CipherRoomFilter::filter_outgoing_message(Bytes message) {
  return filtered(*state_, [&] { return state_->filter_outgoing_message(message); });
}

std::optional<Bytes> CipherRoomFilter::filter_incoming_message(std::uint32_t sender_peer_id, Bytes message) {
  return filtered(*state_, [&] { return state_->filter_incoming_message(sender_peer_id, message); });
}

// ---------------------------------------------------------------------------------------------
// CipherCore

void CipherCore::set_password(std::optional<ByteSpan> password) {
  // The core mutex is always taken before the state lock, here and in every method below.
  std::lock_guard<std::mutex> guard(mutex_);
  // With no password the key is null.
  SharedMasterKey key = password ? derive_master_key(*password) : nullptr;
  if (state_) {
    auto lock = state_->lock();
    // The bound state takes the new key first, and the core keeps it for later binds.
    state_->set_master_key(key);
  }
  master_key_ = std::move(key);
}

void CipherCore::set_master_key(SharedMasterKey master_key) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (state_) {
    auto lock = state_->lock();
    state_->set_master_key(master_key);
  }
  master_key_ = std::move(master_key);
}

PeerStatus CipherCore::peer_status(std::uint32_t peer_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Before any bind, every peer is reported Unknown.
  if (!state_) return PeerStatus::Unknown;
  auto lock = state_->lock();
  return state_->peer_status(peer_id);
}

Expected<BoundCipher, BindError> CipherCore::bind_to_room(std::shared_ptr<RoomLink> link) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A second bind is refused while a state is bound; nothing in this class clears state_.
  if (state_) return unexpected(BindError());
  const std::uint64_t binding_id = g_next_binding_id.fetch_add(1);
  auto state = CipherState::create(binding_id, master_key_, std::move(link));
  if (!state) return unexpected(BindError(state.error()));
  // The core and the returned BoundCipher share this state, so key changes made through the core
  // reach the bound room.
  state_ = *state;
  return BoundCipher{binding_id, state_};
}

SharedMasterKey CipherCore::master_key() {
  std::lock_guard<std::mutex> guard(mutex_);
  return master_key_;
}

std::shared_ptr<CipherState> CipherCore::bound_state() {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_;
}

}  // namespace lumo::crypto
