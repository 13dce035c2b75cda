#pragma once
// Peer sockets: message channels between this client and one remote peer of the room.
// A reliable socket carries its messages on one unidirectional stream per direction (the
// stream header, one socket hello, then length-prefixed messages); an unreliable socket sends
// each message as one socket datagram. A socket belongs to the connection that was current
// when it was made and answers "socket closed" once the room has moved on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumo/client/room.hpp"
#include "lumo/common/h3/uni_streams.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/streams/record_reader.hpp"

namespace lumo::client {

// Messages of a reliable socket are at most this long.
inline constexpr std::size_t kMaxSocketMessage = 10485760;

enum class SocketSendErrorKind { MessageTooLarge, Closed };
inline constexpr ErrorRow<SocketSendErrorKind> kSocketSendErrorRows[] = {
    {SocketSendErrorKind::MessageTooLarge, "MessageTooLarge({})", "message can be at most {} bytes long",
     ErrorForm::Own},
    {SocketSendErrorKind::Closed, "Closed", "socket closed"},
};

class SocketSendError final : public KindError<kSocketSendErrorRows> {
 public:
  static SocketSendError message_too_large(std::uint64_t limit) { return SocketSendError(Kind::MessageTooLarge, limit); }
  static SocketSendError closed() { return SocketSendError(Kind::Closed, 0); }
  SocketSendError() : KindError(Kind::Closed) {}

  std::uint64_t limit() const { return limit_; }

 private:
  SocketSendError(Kind k, std::uint64_t limit) : KindError(k), limit_(limit) {}
  std::string own_message(std::string_view text) const override;
  std::string own_debug(std::string_view name) const override;
  std::uint64_t limit_ = 0;
};

struct SocketInfo {
  std::optional<std::uint64_t> unsent_bytes;  // reliable sockets only
  std::uint32_t remote_peer_id = 0;
  std::int32_t priority = 0;
  std::int32_t label = 0;
  SocketKind kind = SocketKind::Reliable;
  bool is_inbound = false;
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  // Nothing when the room's runtime is gone.
  static std::shared_ptr<Socket> new_reliable(const std::shared_ptr<Room>& room, SocketAddress address,
                                              std::int32_t priority, std::int32_t label);
  static std::shared_ptr<Socket> new_unreliable(const std::shared_ptr<Room>& room, SocketAddress address,
                                                std::int32_t priority, std::int32_t label);

  // Copies the message; never waits.
  Expected<void, SocketSendError> send(ByteSpan message);
  // Ends the sending side; a second call does nothing.
  void close();
  SocketInfo info() const;
  std::uint32_t remote_peer_id() const { return socket_address_peer_id(address_); }

  std::uint32_t id() const { return id_; }
  SocketAddress address() const { return address_; }
  std::int32_t priority() const { return priority_; }
  std::int32_t label() const { return label_; }
  SocketKind kind() const { return kind_; }
  const std::weak_ptr<Room>& room() const { return room_; }

  struct Outbound;  // the lazily started queue of a reliable socket

  Socket(SocketKind kind, const std::shared_ptr<Room>& room, SocketAddress address, std::int32_t priority,
         std::int32_t label);
  ~Socket();

 private:
  Expected<void, SocketSendError> send_reliable(ByteSpan message);
  Expected<void, SocketSendError> send_unreliable(ByteSpan message);
  bool on_current_connection(const std::shared_ptr<Room>& room) const;

  SocketKind kind_;
  std::weak_ptr<Room> room_;
  rt::Handle runtime_;
  std::shared_ptr<ConnectionSlot> slot_;
  std::shared_ptr<std::atomic<std::uint64_t>> unsent_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  SocketAddress address_;
  std::int32_t priority_;
  std::int32_t label_;
  std::uint32_t id_;

  // Reliable: the outbound queue; `closed_` once taken out by `close`.
  std::mutex outbound_mutex_;
  std::optional<rt::unbounded::Sender<Bytes>> outbound_;
  // Unreliable: set by `close`; reliable: the queue was taken out.
  std::atomic<bool> closed_{false};
};

// Writes the messages of `socket`'s outbound queue to a new stream of its connection. `hold`:
// the connection's wait for the stream, taken when the queue started (null when the room had no
// connection then: the task takes it once the connection comes).
rt::Task<void> reliable_send_task(std::shared_ptr<Socket> socket, std::shared_ptr<ConnectionSlot> slot,
                                  std::shared_ptr<rt::unbounded::Receiver<Bytes>> queue,
                                  std::shared_ptr<std::atomic<std::uint64_t>> unsent, std::shared_ptr<void> hold);

// Reads a peer's reliable stream and delivers each message as a socket-message event.
rt::Task<void> reliable_receive_task(std::shared_ptr<Socket> socket, std::shared_ptr<SocketStreamSource> stream);

// A peer's stream as its reader left it after the hello: the bytes it holds already come first.
std::shared_ptr<SocketStreamSource> incoming_socket_stream(
    std::unique_ptr<streams::RecordReader<h3::CountedRecvStream>> reader);

// --- Message framing on reliable streams.

// Appends the length of a message as a MessagePack unsigned integer in its shortest form.
void write_socket_message_length(std::uint64_t length, Bytes& out);

// Splits a reliable stream's bytes (after the hello) into messages. Lengths above the limit
// are skipped. Feed chunks; messages come out complete.
class SocketMessageReader {
 public:
  enum class Status { Ok, Error };
  // Takes one chunk; complete messages are appended to `messages`. Error: a bad length marker
  // or a negative length.
  Status feed(ByteSpan chunk, std::vector<Bytes>& messages);
  // True when the stream ended between messages.
  bool at_boundary() const { return !length_ && pending_.empty(); }
  // Bytes held for the message being assembled (grows with what arrived, not with the length,
  // and never past the length).
  std::size_t held_capacity() const { return message_.capacity(); }
  // The length of the message being assembled (0 between messages and for one being skipped):
  // what the reader may come to hold for it.
  std::uint64_t unfinished_length() const { return length_ && !skipping_ ? *length_ : 0; }

 private:
  Bytes pending_;                       // bytes of an incomplete length
  std::optional<std::uint64_t> length_;  // the message being assembled
  std::uint64_t remaining_ = 0;
  bool skipping_ = false;
  Bytes message_;
};

}  // namespace lumo::client
