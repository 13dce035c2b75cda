#include "lumo/client/socket.hpp"

#include <algorithm>
#include <deque>

#include "lumo/client/session.hpp"
#include "lumo/common/buffer_chain.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/h3/h3.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/common/msgpack_head.hpp"
#include "lumo/common/records.hpp"

namespace lumo::client {

namespace {

constexpr std::size_t kPieceSize = 4096;
constexpr std::size_t kFlushThreshold = 8192;

// A QUIC variable-length integer in its shortest form; false from 2^62 on.
bool write_varint(std::uint64_t v, Bytes& out) { return buffer_chain::write_varint(v, out).has_value(); }

// Makes the end of `connection` (its room leaving it, or the pool's end) wait for a socket's
// stream while the result lives: the end closes `queue`, so that what the socket took goes out,
// the stream is finished and its data acknowledged before the connection closes.
std::shared_ptr<void> hold_stream(RoomConnection& connection,
                                  const std::shared_ptr<rt::unbounded::Receiver<Bytes>>& queue) {
  std::weak_ptr<rt::unbounded::Receiver<Bytes>> closable = queue;
  return connection.hold_until_sent([closable] {
    if (auto q = closable.lock()) q->close();
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string SocketSendError::own_message(std::string_view text) const { return format(text, limit_); }

std::string SocketSendError::own_debug(std::string_view name) const { return format(name, limit_); }

// ---------------------------------------------------------------------------------------------

Socket::Socket(SocketKind kind, const std::shared_ptr<Room>& room, SocketAddress address, std::int32_t priority,
               std::int32_t label)
    : kind_(kind),
      room_(room),
      runtime_(room->runtime()),
      slot_(room->connection()),
      address_(address),
      priority_(priority),
      label_(label),
      id_(next_object_id()) {}

Socket::~Socket() = default;

std::shared_ptr<Socket> Socket::new_reliable(const std::shared_ptr<Room>& room, SocketAddress address,
                                             std::int32_t priority, std::int32_t label) {
  if (!room->runtime().alive()) return nullptr;
  return std::make_shared<Socket>(SocketKind::Reliable, room, address, priority, label);
}

std::shared_ptr<Socket> Socket::new_unreliable(const std::shared_ptr<Room>& room, SocketAddress address,
                                               std::int32_t priority, std::int32_t label) {
  return std::make_shared<Socket>(SocketKind::Unreliable, room, address, priority, label);
}

// A retired slot is one the room has left (it reconnected or ended) or never filled.
bool Socket::on_current_connection(const std::shared_ptr<Room>& room) const {
  return room && !slot_->retired() && room->connection() == slot_;
}

Expected<void, SocketSendError> Socket::send(ByteSpan message) {
  return kind_ == SocketKind::Reliable ? send_reliable(message) : send_unreliable(message);
}

Expected<void, SocketSendError> Socket::send_reliable(ByteSpan message) {
  if (message.size() > kMaxSocketMessage) return unexpected(SocketSendError::message_too_large(kMaxSocketMessage));
  if (!on_current_connection(room_.lock())) return unexpected(SocketSendError::closed());
  unsent_->fetch_add(message.size());
  {
    std::lock_guard l(outbound_mutex_);
    if (!closed_.load()) {
      if (!outbound_) {
        auto [tx, rx] = rt::unbounded::channel<Bytes>();
        auto queue = std::make_shared<rt::unbounded::Receiver<Bytes>>(std::move(rx));
        // The end of the connection waits for this stream from the first message on, not
        // only once the task has run: a room closed or let go right after this call would
        // otherwise close the connection before the stream is opened. When that end has
        // begun already, the hold closes the queue at once: no stream is started, and this
        // message and every later one are refused.
        std::shared_ptr<void> hold;
        if (auto connection = slot_->get()) hold = hold_stream(*connection, queue);
        const bool ending = tx.is_closed();
        outbound_.emplace(std::move(tx));
        if (!ending) {
          rt::spawn(runtime_,
                    reliable_send_task(shared_from_this(), slot_, std::move(queue), unsent_, std::move(hold)));
        }
      }
      if (outbound_->send(Bytes(message.begin(), message.end()))) return {};
    }
  }
  unsent_->fetch_sub(message.size());
  return unexpected(SocketSendError::closed());
}

Expected<void, SocketSendError> Socket::send_unreliable(ByteSpan message) {
  if (closed_.load() || !on_current_connection(room_.lock())) return unexpected(SocketSendError::closed());
  auto connection = slot_->get();
  if (!connection) return {};  // still connecting: nothing is sent
  auto max = connection->max_datagram_size();
  if (!max) return unexpected(SocketSendError::closed());
  // The datagram header takes only non-negative priorities and labels.
  if (priority_ < 0 || label_ < 0) return unexpected(SocketSendError::closed());
  Bytes out;
  out.reserve(*max);
  // The HTTP/3 datagram prefix: the quarter stream id, which is the session id as the stream
  // header writes it.
  if (!write_varint(connection->session_id(), out)) return unexpected(SocketSendError::closed());
  wire::Datagram datagram{wire::Datagram::Socket{wire::SocketHeader{address_, priority_, label_}, message}};
  if (!wire::Datagram::encode(datagram, out)) return unexpected(SocketSendError::closed());
  if (out.size() > *max) return unexpected(SocketSendError::message_too_large(*max));
  if (!connection->send_datagram(out)) return unexpected(SocketSendError::closed());
  return {};
}

void Socket::close() {
  if (kind_ == SocketKind::Unreliable) {
    closed_.store(true);
    return;
  }
  std::optional<rt::unbounded::Sender<Bytes>> taken;
  std::lock_guard l(outbound_mutex_);
  closed_.store(true);
  taken = std::move(outbound_);
  outbound_.reset();
  // Dropping the sender closes the queue: the task writes what is queued and ends the stream.
}

SocketInfo Socket::info() const {
  SocketInfo i;
  if (kind_ == SocketKind::Reliable) i.unsent_bytes = unsent_->load();
  i.remote_peer_id = remote_peer_id();
  i.priority = priority_;
  i.label = label_;
  i.kind = kind_;
  i.is_inbound = socket_address_is_inbound(address_);
  return i;
}

// ---------------------------------------------------------------------------------------------
// Framing

void write_socket_message_length(std::uint64_t n, Bytes& out) { wire::MsgpackWriter(out).write_uint(n); }

namespace {

enum class LengthRead { Ok, Incomplete, Error };

// Reads one message length: unsigned forms, and signed forms with a non-negative value.
LengthRead read_length(ByteSpan in, std::uint64_t& value, std::size_t& used) {
  if (in.empty()) return LengthRead::Incomplete;
  const msgpack::Shape shape = msgpack::shape_of(in[0]);
  if (shape != msgpack::Shape::Uint && shape != msgpack::Shape::Int) return LengthRead::Error;
  auto head = msgpack::read_head(in);
  if (!head) return LengthRead::Incomplete;
  if (head->is_negative()) return LengthRead::Error;
  value = head->value;
  used = head->size;
  return LengthRead::Ok;
}

}  // namespace

SocketMessageReader::Status SocketMessageReader::feed(ByteSpan chunk, std::vector<Bytes>& messages) {
  while (!chunk.empty() || (length_ && remaining_ == 0)) {
    if (!length_) {
      // Gather enough bytes for the length (at most 9).
      std::size_t before = pending_.size();
      std::size_t take = std::min<std::size_t>(chunk.size(), 9 - before);
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
      std::uint64_t n = 0;
      std::size_t used = 0;
      auto r = read_length(pending_, n, used);
      if (r == LengthRead::Error) return Status::Error;
      if (r == LengthRead::Incomplete) {
        chunk = chunk.subspan(take);
        continue;
      }
      chunk = chunk.subspan(used - before);
      pending_.clear();
      length_ = n;
      remaining_ = n;
      skipping_ = n > kMaxSocketMessage;
      // The buffer grows with the bytes that arrive: an announced length alone reserves nothing.
      message_.clear();
    }
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk.size()));
    if (!skipping_) {
      // Grows as a vector does, but never past the message's length.
      const std::size_t need = message_.size() + piece;
      if (need > message_.capacity()) {
        const std::uint64_t grown = std::max(need, 2 * message_.capacity());
        message_.reserve(static_cast<std::size_t>(std::min(*length_, grown)));
      }
      message_.insert(message_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(piece));
    }
    chunk = chunk.subspan(piece);
    remaining_ -= piece;
    if (remaining_ == 0) {
      if (!skipping_) messages.push_back(std::move(message_));
      message_ = Bytes();
      length_.reset();
      skipping_ = false;
    }
  }
  return Status::Ok;
}

// ---------------------------------------------------------------------------------------------
// Incoming streams

namespace {

class RecordReaderSource final : public SocketStreamSource {
 public:
  explicit RecordReaderSource(std::unique_ptr<streams::RecordReader<h3::CountedRecvStream>> reader)
      : reader_(std::move(reader)) {}

  bool hold(std::size_t bytes) override { return reader_ && reader_->stream().hold(bytes); }

  rt::Task<std::optional<Bytes>> read_chunk() override {
    if (!reader_) co_return std::nullopt;
    if (!drained_) {
      drained_ = true;
      auto pending = reader_->buffer().pending();
      if (!pending.empty()) co_return Bytes(pending.begin(), pending.end());
    }
    auto chunk = co_await reader_->stream().read_chunk();
    if (!chunk || !*chunk) co_return std::nullopt;  // failure or end of stream
    co_return Bytes((**chunk).begin(), (**chunk).end());
  }

 private:
  std::unique_ptr<streams::RecordReader<h3::CountedRecvStream>> reader_;
  bool drained_ = false;
};

}  // namespace

std::shared_ptr<SocketStreamSource> incoming_socket_stream(
    std::unique_ptr<streams::RecordReader<h3::CountedRecvStream>> reader) {
  return std::make_shared<RecordReaderSource>(std::move(reader));
}

// ---------------------------------------------------------------------------------------------
// Tasks

namespace {

// Waits for the room's connection, keeping in `kept` the messages queued meanwhile; null when
// the room moved on before a connection existed, or the queue closed first.
rt::Task<std::shared_ptr<RoomConnection>> await_connection(ConnectionSlot& slot, rt::unbounded::Receiver<Bytes>& queue,
                                                           std::deque<Bytes>& kept) {
  std::shared_ptr<RoomConnection> connection = slot.get();
  while (!connection && !slot.retired()) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (slot.wait() || queue.recv());
    if (r.index() == 0) {
      connection = std::get<0>(r);  // null: the room moved on before this connection existed
      break;
    }
    auto& m = std::get<1>(r);
    if (!m) break;  // closed before the connection existed
    kept.push_back(std::move(*m));
    connection = slot.get();
  }
  co_return connection;
}

// Opens the socket's stream on `connection`: the WebTransport stream header (stream type and
// session id), the socket's priority, then its hello. Null when any of it fails.
rt::Task<std::shared_ptr<SocketStreamSink>> open_socket_stream(RoomConnection& connection, const Socket& socket) {
  auto stream = co_await connection.open_uni_stream();
  if (!stream) co_return nullptr;
  Bytes header;
  if (!write_varint(static_cast<std::uint64_t>(h3::StreamType::WebTransport), header) ||
      !write_varint(connection.session_id(), header)) {
    co_return nullptr;
  }
  if (!co_await stream->write_all(header)) co_return nullptr;
  stream->set_priority(socket.priority());
  Bytes hello;
  if (!wire::UniHello::write_socket(wire::HelloSocket{socket.address(), socket.priority(), socket.label()}, hello)) {
    co_return nullptr;
  }
  if (!co_await stream->write_all(hello)) co_return nullptr;
  co_return stream;
}

// Writes framed messages to a socket's stream: each message's length, then its bytes in pieces
// of kPieceSize, gathered up to kFlushThreshold before a write. Every piece gathered is
// uncounted from `unsent`.
class MessageWriter {
 public:
  MessageWriter(SocketStreamSink& stream, std::atomic<std::uint64_t>& unsent) : stream_(stream), unsent_(unsent) {}

  // False when the stream refused a write; what was not gathered of `message` is then uncounted
  // too, as the message is dropped.
  rt::Task<bool> write(Bytes message) {
    const bool ready = co_await flush_if_full();
    if (!ready) {
      unsent_.fetch_sub(message.size());
      co_return false;
    }
    write_socket_message_length(message.size(), buffer_);
    std::size_t at = 0;
    while (at < message.size()) {
      const bool room = co_await flush_if_full();
      if (!room) {
        unsent_.fetch_sub(message.size() - at);
        co_return false;
      }
      std::size_t piece = std::min(kPieceSize, message.size() - at);
      buffer_.insert(buffer_.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                     message.begin() + static_cast<std::ptrdiff_t>(at + piece));
      at += piece;
      unsent_.fetch_sub(piece);
    }
    const bool written = co_await flush();
    co_return written;
  }

 private:
  rt::Task<bool> flush_if_full() {
    bool written = true;
    if (buffer_.size() >= kFlushThreshold) written = co_await flush();
    co_return written;
  }
  rt::Task<bool> flush() {
    const bool written = co_await stream_.write_all(buffer_);
    if (written) buffer_.clear();
    co_return written;
  }

  SocketStreamSink& stream_;
  std::atomic<std::uint64_t>& unsent_;
  Bytes buffer_;
};

}  // namespace

rt::Task<void> reliable_send_task(std::shared_ptr<Socket> socket, std::shared_ptr<ConnectionSlot> slot,
                                  std::shared_ptr<rt::unbounded::Receiver<Bytes>> queue,
                                  std::shared_ptr<std::atomic<std::uint64_t>> unsent, std::shared_ptr<void> hold) {
  std::deque<Bytes> kept;
  // On every way out: close the queue and uncount what was not written.
  struct Finish {
    rt::unbounded::Receiver<Bytes>& queue;
    std::deque<Bytes>& kept;
    std::atomic<std::uint64_t>& unsent;
    ~Finish() {
      queue.close();
      for (auto& m : kept) unsent.fetch_sub(m.size());
      while (auto m = queue.try_recv()) unsent.fetch_sub(m->size());
    }
  } finish{*queue, kept, *unsent};

  auto connection = co_await await_connection(*slot, *queue, kept);
  if (!connection) co_return;
  // A socket whose first message came while the room was still connecting holds the
  // connection from here on.
  if (!hold) hold = hold_stream(*connection, queue);
  auto stream = co_await open_socket_stream(*connection, *socket);
  if (!stream) co_return;
  MessageWriter writer(*stream, *unsent);
  // What was held back while waiting goes first, then the queue until it closes.
  while (!kept.empty()) {
    Bytes m = std::move(kept.front());
    kept.pop_front();
    if (!co_await writer.write(std::move(m))) co_return;
  }
  while (auto m = co_await queue->recv()) {
    if (!co_await writer.write(std::move(*m))) co_return;
  }
  stream->finish(std::move(hold));
}

rt::Task<void> reliable_receive_task(std::shared_ptr<Socket> socket, std::shared_ptr<SocketStreamSource> stream) {
  SocketMessageReader reader;
  std::vector<Bytes> messages;
  for (;;) {
    auto chunk = co_await stream->read_chunk();
    if (!chunk) co_return;
    messages.clear();
    if (reader.feed(*chunk, messages) == SocketMessageReader::Status::Error) co_return;
    for (auto& m : messages) {
      auto room = socket->room().lock();
      if (!room || !room->downstream()) continue;
      room->downstream()->deliver_socket_message(socket, std::move(m));
    }
    // A message is held to its announced length: one that the connection's budget cannot
    // take ends the stream before more of it arrives.
    if (!stream->hold(static_cast<std::size_t>(reader.unfinished_length()))) co_return;
  }
}

}  // namespace lumo::client
