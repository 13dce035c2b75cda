#include "lumo/client/session.hpp"

#include <atomic>
#include <utility>

#include "lumo/common/h3/frame.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/log_targets.hpp"
#include "lumo/common/streams/record_reader.hpp"

namespace lumo::client {

namespace {

constexpr auto kStreamGrantLimit = std::chrono::seconds(1);
constexpr std::string_view kSessionNotOpenedReason = "room session was not opened";
constexpr std::string_view kSessionAbandonedReason = "room session was abandoned";

using RecordStream = streams::RecordReader<quic::RecvStream>;

}  // namespace

// ---- StreamDrain ----

std::shared_ptr<void> StreamDrain::hold(std::function<void()> finish) {
  uint64_t id = 0;
  bool at_once = false;
  {
    std::lock_guard lock(mutex_);
    id = next_++;
    at_once = draining_;
    holds_.emplace(id, at_once ? std::function<void()>() : std::move(finish));
  }
  if (at_once && finish) finish();
  // The hold keeps the drain only weakly: a stream that outlives its pool holds nothing up.
  struct Hold {
    std::weak_ptr<StreamDrain> drain;
    uint64_t id;
    ~Hold() {
      if (auto d = drain.lock()) d->release(id);
    }
  };
  auto hold = std::make_shared<Hold>();
  hold->drain = weak_from_this();
  hold->id = id;
  return hold;
}

void StreamDrain::release(uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    holds_.erase(id);
  }
  released_.notify_one();
}

size_t StreamDrain::held() const {
  std::lock_guard lock(mutex_);
  return holds_.size();
}

rt::Task<bool> StreamDrain::drain(rt::Duration limit) {
  const auto deadline = rt::Clock::now() + limit;
  std::vector<std::function<void()>> finishes;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (auto& [id, finish] : holds_) {
      if (finish) finishes.push_back(std::exchange(finish, nullptr));
    }
  }
  for (auto& finish : finishes) finish();
  for (;;) {
    if (held() == 0) co_return true;
    const auto now = rt::Clock::now();
    if (now >= deadline) co_return false;
    // A release after the look leaves a permit: the wait then returns at once.
    using namespace asio::experimental::awaitable_operators;
    (void)co_await (released_.notified() || rt::sleep(deadline - now));
  }
}

// ---- ReadAhead ----

std::shared_ptr<void> ReadAhead::hold(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ += bytes;
  }
  struct Hold {
    std::shared_ptr<ReadAhead> owner;
    size_t bytes = 0;
    ~Hold() {
      if (owner) owner->release(bytes);
    }
  };
  // Made in place: a copy would give the bytes back twice.
  auto hold = std::make_shared<Hold>();
  hold->owner = shared_from_this();
  hold->bytes = bytes;
  return hold;
}

void ReadAhead::release(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  released_.notify_one();
}

size_t ReadAhead::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

rt::Task<void> ReadAhead::until_below_budget() {
  // A release after the look leaves a permit: the wait then returns at once, and looks again.
  while (held() >= budget_) co_await released_.notified();
}

// ---- SessionTable ----

bool SessionTable::insert_connecting(uint32_t id, rt::AbortHandle task) {
  std::lock_guard lock(mutex_);
  if (!map_) return false;
  (*map_)[id] = SessionEntry{SessionEntry::Kind::Connecting, std::move(task), {}};
  return true;
}

bool SessionTable::set_connected(uint32_t id, quic::Connection connection) {
  std::lock_guard lock(mutex_);
  if (!map_) return false;
  (*map_)[id] = SessionEntry{SessionEntry::Kind::Connected, {}, std::move(connection)};
  return true;
}

bool SessionTable::remove(uint32_t id) {
  std::lock_guard lock(mutex_);
  if (!map_) return false;
  map_->erase(id);
  return true;
}

std::vector<quic::Connection> SessionTable::take_for_shutdown() {
  std::optional<std::map<uint32_t, SessionEntry>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(map_);
  }
  std::vector<quic::Connection> connected;
  if (!taken) return connected;
  for (auto& [id, entry] : *taken) {
    if (entry.kind == SessionEntry::Kind::Connected) connected.push_back(std::move(entry.connection));
    else entry.task.abort();
  }
  return connected;
}

void SessionTable::shutdown() {
  for (auto& connection : take_for_shutdown()) connection.close(kSessionCloseCode, kSessionCloseReason);
}

rt::Task<void> SessionTable::shutdown_after_drain(rt::Duration limit) {
  // Closed however this ends, also when the task is dropped with its runtime.
  struct CloseAtEnd {
    std::vector<quic::Connection> connections;
    ~CloseAtEnd() {
      for (auto& connection : connections) connection.close(kSessionCloseCode, kSessionCloseReason);
    }
  } left{take_for_shutdown()};
  // Also with no connection left in the table: a room that left its connection lets the
  // connection's streams finish too (see H3RoomSessionLink), and those are counted here.
  auto streams = streams_;
  (void)co_await streams->drain(limit);
}

bool SessionTable::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return !map_;
}

size_t SessionTable::size() const {
  std::lock_guard lock(mutex_);
  return map_ ? map_->size() : 0;
}

std::optional<SessionEntry::Kind> SessionTable::kind_of(uint32_t id) const {
  std::lock_guard lock(mutex_);
  if (!map_) return std::nullopt;
  auto it = map_->find(id);
  if (it == map_->end()) return std::nullopt;
  return it->second.kind;
}

// ---- the event stream ----

// Three feeders (room stream records, datagrams, incoming streams) push into one queue in
// arrival order; the first feeder that ends ends the stream.
struct RoomSession::Events {
  struct End {};
  using Item = std::variant<RoomSessionEvent, End>;

  rt::unbounded::Receiver<Item> queue;
  std::vector<rt::AbortHandle> feeders;
  bool ended = false;
  std::shared_ptr<ReadAhead> read_ahead;
};

namespace {

using EventItem = RoomSession::Events::Item;
using EventSender = rt::unbounded::Sender<EventItem>;

rt::Task<void> feed_records(std::shared_ptr<RecordStream> reader, std::shared_ptr<ReadAhead> read_ahead,
                            EventSender out) {
  while (true) {
    // Reads on only while the records read ahead of their events are within the budget: the
    // stream's unread data then holds the server back (its flow control).
    co_await read_ahead->until_below_budget();
    auto record = co_await reader->next();
    if (!record) break;
    if (!*record) {
      // A protocol error (a record too long, bytes that are no value) or a failed read ends
      // the room stream; the room worker sees the end of its events.
      log::warn(log::target::kStreams, "room stream ended reason={}", record->error().message());
      break;
    }
    auto hold = read_ahead->hold((*record)->size());
    if (!out.send(RoomSessionEvent(RoomRecord{std::move(**record), std::move(hold)}))) co_return;
  }
  (void)out.send(RoomSession::Events::End{});
}

rt::Task<void> feed_datagrams(quic::Connection connection, EventSender out) {
  while (true) {
    auto datagram = co_await connection.read_datagram();
    if (!datagram) break;
    if (!out.send(RoomSessionEvent(RawDatagram{std::move(*datagram)}))) co_return;
  }
  (void)out.send(RoomSession::Events::End{});
}

rt::Task<void> feed_uni_streams(std::shared_ptr<h3::UniStreams> streams, uint64_t session_id, EventSender out) {
  while (true) {
    auto stream = co_await streams->next();
    if (!stream || stream->session_id != session_id) break;  // another session's stream ends it
    if (!out.send(RoomSessionEvent(std::move(*stream)))) co_return;
  }
  (void)out.send(RoomSession::Events::End{});
}

}  // namespace

RoomSession::~RoomSession() {
  if (!events_) return;
  for (auto& feeder : events_->feeders) feeder.abort();
  events_->queue.close();
}

namespace {

// What the reader of the event stream gets for `item` (nullopt: the stream's end, or the
// queue closed), ending the stream at its end.
std::optional<RoomSessionEvent> take_event(RoomSession::Events& events, std::optional<RoomSession::Events::Item> item) {
  if (!item || std::holds_alternative<RoomSession::Events::End>(*item)) {
    events.ended = true;
    for (auto& feeder : events.feeders) feeder.abort();
    return std::nullopt;
  }
  return std::move(std::get<RoomSessionEvent>(*item));
}

}  // namespace

rt::Task<std::optional<RoomSessionEvent>> RoomSession::next_event() {
  auto events = events_;
  if (!events || events->ended) co_return std::nullopt;
  auto item = co_await events->queue.recv();
  co_return take_event(*events, std::move(item));
}

std::optional<std::optional<RoomSessionEvent>> RoomSession::try_next_event() {
  if (!events_ || events_->ended) return std::optional<RoomSessionEvent>();
  auto item = events_->queue.try_recv();
  if (!item && !events_->queue.finished()) return std::nullopt;
  return take_event(*events_, std::move(item));
}

size_t RoomSession::read_ahead() const { return events_ && events_->read_ahead ? events_->read_ahead->held() : 0; }

bool RoomSession::watch_events(std::shared_ptr<rt::Notify> bell) {
  if (!events_) return false;
  events_->queue.watch(std::move(bell));
  return true;
}

rt::Task<Expected<void, FrameEncodeError>> RoomSession::send_call(const wire::Call& call) {
  auto mutex = writer_mutex_;
  auto writer = writer_;
  auto guard = co_await mutex->lock();
  co_return co_await writer->write_record([&](std::vector<uint8_t>& out) { return wire::Call::write(call, out); });
}

uint64_t RoomSession::unacknowledged_calls() const { return writer_ ? writer_->stream().unacknowledged() : 0; }

rt::Task<void> RoomSession::calls_acknowledged() const {
  if (!writer_) return []() -> rt::Task<void> { co_return; }();
  return writer_->stream().acknowledged();
}

// Assembles a session from what the open obtained.
class RoomSessionBuilder {
 public:
  static RoomSession build(uint32_t id, quic::Connection connection, uint64_t session_id,
                           std::shared_ptr<RecordWriter> writer, std::shared_ptr<RecordStream> reader,
                           size_t read_ahead_budget) {
    RoomSession s;
    s.id_ = id;
    s.connection_ = connection;
    s.webtransport_session_id_ = session_id;
    s.writer_mutex_ = std::make_shared<rt::AsyncMutex>();
    s.writer_ = std::move(writer);
    s.events_ = std::make_shared<RoomSession::Events>();
    auto [tx, rx] = rt::unbounded::channel<EventItem>();
    s.events_->queue = std::move(rx);
    auto uni = std::make_shared<h3::UniStreams>(connection);
    s.events_->read_ahead = std::make_shared<ReadAhead>(read_ahead_budget);
    s.events_->feeders.push_back(
        rt::spawn(feed_records(std::move(reader), s.events_->read_ahead, tx)).abort_handle());
    s.events_->feeders.push_back(rt::spawn(feed_datagrams(connection, tx)).abort_handle());
    s.events_->feeders.push_back(rt::spawn(feed_uni_streams(std::move(uni), session_id, tx)).abort_handle());
    return s;
  }
};

// ---- opening ----

rt::Task<Expected<quic::BiStream, SocketError>> open_bidi_stream(quic::Connection connection, uint64_t session_id) {
  auto stream = co_await rt::timeout(kStreamGrantLimit, connection.open_bi());
  if (!stream) co_return unexpected(SocketError::timeout());
  if (!*stream)
    co_return unexpected(
        SocketError::connection(net::TransportError((*stream).error().message(), (*stream).error().debug())));
  quic::BiStream bi = std::move(**stream);
  std::vector<uint8_t> header;
  using Bidi = h3::Frame::WebTransportBidiStream;
  if (!h3::Frame(std::in_place_type<Bidi>, Bidi{session_id}).encode(header))
    co_return unexpected(SocketError::var_int_bounds_exceeded());
  auto written = co_await bi.send.write_all(std::move(header));
  if (!written)
    co_return unexpected(SocketError::write(net::TransportError(
        written.error().message(), "WriteError(" + debug_quoted(written.error().message()) + ")")));
  co_return bi;
}

namespace {

using ConnectResult = Expected<h3::WebTransportSession, net::ConnectError>;

// Runs the set-up and hands its result over; when nobody waits for it any more (the open
// was abandoned), a session that was set up anyway is closed.
rt::Task<void> run_connect(SessionConnector connector, SessionParams params,
                           rt::oneshot::Sender<ConnectResult> out) {
  ConnectResult result = co_await connector(std::move(params));
  auto returned = out.send_or_return(std::move(result));
  if (returned && *returned) (*returned)->connection.close(h3::code::kNoError, kSessionAbandonedReason);
}

// Closes a session's connection when the open is dropped or fails after the set-up.
struct AbandonGuard {
  std::optional<quic::Connection> connection;
  std::string_view reason = kSessionAbandonedReason;
  ~AbandonGuard() {
    if (connection) connection->close(h3::code::kNoError, reason);
  }
};

}  // namespace

rt::Task<Expected<RoomSession, SessionError>> open_room_session(SessionPool pool, SessionParams params,
                                                                wire::HelloRoom hello, SessionConnector connector) {
  const uint32_t id = next_object_id();
  if (!connector) {
    connector = [](SessionParams p) { return h3::connect_session(std::move(p.uri), p.options); };
  }
  auto [tx, rx] = rt::oneshot::channel<ConnectResult>();
  auto task = rt::spawn(pool.runtime, run_connect(std::move(connector), std::move(params), std::move(tx)));
  if (!pool.table->insert_connecting(id, task.abort_handle())) {
    task.abort();
    co_return unexpected(SessionError::closed());
  }

  auto finish = [&](Expected<RoomSession, SessionError> result) -> Expected<RoomSession, SessionError> {
    if (result) {
      if (!pool.table->set_connected(id, result->connection())) {
        result->connection().close(kSessionCloseCode, kSessionCloseReason);  // the pool went away meanwhile
        return unexpected(SessionError::closed());
      }
      return result;
    }
    if (!pool.table->remove(id)) return unexpected(SessionError::closed());
    return result;
  };

  auto connected = co_await rx.recv();
  if (!connected) co_return finish(unexpected(SessionError::closed()));
  if (!*connected) co_return finish(unexpected(SessionError::connect(std::move(*connected).error())));
  h3::WebTransportSession session = std::move(**connected);

  AbandonGuard guard{session.connection, kSessionAbandonedReason};
  auto bi = co_await open_bidi_stream(session.connection, session.session_id);
  if (!bi) {
    guard.reason = kSessionNotOpenedReason;
    co_return finish(unexpected(SessionError::open_bidi(std::move(bi).error())));
  }
  auto writer = std::make_shared<RecordWriter>(std::move(bi->send));
  // One record at a time is read, within the read-ahead budget: a large one is written where
  // it stays (RecordBuffer's room as announced).
  auto reader = std::make_shared<RecordStream>(std::move(bi->recv), streams::RecordBuffer::kMaxRecordSize, true);

  auto hello_written =
      co_await writer->write_record([&](std::vector<uint8_t>& out) { return wire::BidiHello::write_room(hello, out); });
  if (!hello_written) {
    guard.reason = kSessionNotOpenedReason;
    co_return finish(unexpected(SessionError::invalid_server_hello(ErrorBox(std::move(hello_written).error()))));
  }

  auto answer = co_await reader->next();
  std::optional<SessionError> failure;
  if (!answer) {
    failure = SessionError::invalid_server_hello(ErrorBox(IoError("unexpected end of file")));
  } else if (!*answer) {
    failure = SessionError::invalid_server_hello(ErrorBox(IoError("unable to read server hello: " + answer->error().message())));
  } else {
    auto response = wire::BidiHelloResponse::read(**answer);
    if (!response) failure = SessionError::invalid_server_hello(ErrorBox(std::move(response).error()));
    else if (response->kind == wire::BidiHelloResponse::Kind::Rejected)
      failure = SessionError::open_room_rejected(response->message);
  }
  if (failure) {
    guard.reason = kSessionNotOpenedReason;
    co_return finish(unexpected(std::move(*failure)));
  }

  guard.connection.reset();
  co_return finish(RoomSessionBuilder::build(id, session.connection, session.session_id, std::move(writer),
                                             std::move(reader), pool.read_ahead_budget));
}

}  // namespace lumo::client
