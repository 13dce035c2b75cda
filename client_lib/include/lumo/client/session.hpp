#pragma once
// Room sessions: one QUIC connection with its WebTransport session, the room stream on which
// the client says hello and sends its calls, and one stream of everything that arrives for
// the room. Every open makes a new connection; the pool's session table keeps each
// established connection until the pool shuts down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "lumo/client/errors.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/h3/request.hpp"
#include "lumo/common/h3/uni_streams.hpp"
#include "lumo/common/http/uri.hpp"
#include "lumo/common/quic/connect.hpp"
#include "lumo/common/quic/connection.hpp"
#include "lumo/common/records.hpp"
#include "lumo/common/runtime/runtime.hpp"

namespace lumo::client {

// ---- what the end of a connection waits for ----

// How long the end of a connection (its room leaving it, or its pool's end) waits at most for
// the room's calls and the messages of its reliable sockets to be written and acknowledged: a
// dead connection or a peer that stopped reading holds it no longer.
inline constexpr std::chrono::milliseconds kSendDrainLimit{2000};

// What the end of a connection (or of a pool) lets finish before it closes (those of one
// connection, or of all the sessions of a pool): reliable socket streams that still have
// messages on the way, room streams with calls not yet acknowledged, and, for a pool, the
// workers of its connected rooms. It asks each to finish (a socket takes no more messages, so
// that what is queued is written and the stream finished; a worker writes the commands queued
// before and lets its session go) and waits, a bounded time, until every one is done (its data
// acknowledged, or the stream stopped or lost).
// Any thread; the mutex is never held across a wait nor while a `finish` runs.
class StreamDrain : public std::enable_shared_from_this<StreamDrain> {
 public:
  // One stream with messages on the way, until the returned hold is released. `finish` is run
  // once when the drain begins (at once when it has begun already); it must not wait.
  std::shared_ptr<void> hold(std::function<void()> finish);
  // Runs every `finish`, then waits until every hold is released or `limit` has passed. True
  // when none was left; returns at once when none is held.
  rt::Task<bool> drain(rt::Duration limit);
  size_t held() const;

 private:
  void release(uint64_t id);

  mutable std::mutex mutex_;
  std::map<uint64_t, std::function<void()>> holds_;  // the finish of each, until it has run
  uint64_t next_ = 0;
  bool draining_ = false;
  rt::Notify released_;  // one drain at a time waits; a release meanwhile leaves a permit
};

// ---- the pool's session table ----

struct SessionEntry {
  enum class Kind { Connecting, Connected };
  Kind kind = Kind::Connecting;
  rt::AbortHandle task;         // Connecting: the task that runs the WebTransport set-up
  quic::Connection connection;  // Connected: keeps the connection alive
};

// A mutex around an optional map from session id to entry; an absent map means the pool
// has been shut down. The mutex is never held across a wait.
class SessionTable {
 public:
  // False (nothing stored) once the pool is shut down.
  bool insert_connecting(uint32_t id, rt::AbortHandle task);
  bool set_connected(uint32_t id, quic::Connection connection);
  // Removes an entry; false once the pool is shut down.
  bool remove(uint32_t id);
  // Takes the whole map: closes every connected connection with 0 "bye" and aborts every
  // set-up still running. A second call does nothing.
  void shutdown();
  // The same, letting the reliable socket streams of the pool finish first (on the table's
  // runtime): takes the map and aborts the set-ups at once (the table counts as shut down from
  // here on), waits for `streams()` at most `limit`, then closes the connections.
  rt::Task<void> shutdown_after_drain(rt::Duration limit);
  const std::shared_ptr<StreamDrain>& streams() const { return streams_; }

  bool is_shut_down() const;
  size_t size() const;
  std::optional<SessionEntry::Kind> kind_of(uint32_t id) const;

 private:
  // Takes the map out (absent from now on) and aborts the set-ups: the connections that are
  // left, to be closed.
  std::vector<quic::Connection> take_for_shutdown();

  mutable std::mutex mutex_;
  std::optional<std::map<uint32_t, SessionEntry>> map_{std::in_place};
  std::shared_ptr<StreamDrain> streams_ = std::make_shared<StreamDrain>();
};

// ---- the session ----

// What a session has read of its room stream and not yet handed on as events, in bytes: each
// record holds its length from its read until its event is delivered or dropped. The session
// reads the next record only while less than the budget is held, so that the stream's flow
// control holds the server meanwhile (datagrams and peers' streams never wait for it). A hold
// may be let go on any thread; the mutex is never held across a wait.
class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  explicit ReadAhead(size_t budget) : budget_(budget) {}
  // Holds `bytes` until the returned hold is let go.
  std::shared_ptr<void> hold(size_t bytes);
  // Returns once less than the budget is held.
  rt::Task<void> until_below_budget();
  size_t held() const;
  size_t budget() const { return budget_; }

 private:
  void release(size_t bytes);

  mutable std::mutex mutex_;
  size_t held_ = 0;
  const size_t budget_;
  rt::Notify released_;  // one waiter (the session's reader); a release meanwhile leaves a permit
};

// A session's read-ahead budget: two of the longest records. With one more record read while
// less is held, at most three records' bytes wait for their events (one of them, say, has its
// text written while the next two are queued), beside the record the reader is reading.
inline constexpr size_t kReadAheadBudget = 2 * size_t{16} * 1024 * 1024;

// What arrives for a room, in the order it arrives.
struct RoomRecord {
  std::vector<uint8_t> bytes;  // one server record of the room stream
  std::shared_ptr<void> hold{};  // the record's part of its session's read-ahead (ReadAhead)
};
struct RawDatagram {
  std::vector<uint8_t> bytes;  // one QUIC datagram, still with its quarter-stream-id prefix
};
using RoomSessionEvent = std::variant<h3::IncomingUniStream, RoomRecord, RawDatagram>;

// Writes MessagePack records on a send stream: no framing, the value delimits itself.
class RecordWriter {
 public:
  static constexpr size_t kBufferCapacity = 8192;
  explicit RecordWriter(quic::SendStream stream) : stream_(std::move(stream)) { buffer_.reserve(kBufferCapacity); }

  // Encodes `write(buffer)` and writes the buffer out completely.
  template <typename WriteFn>
  rt::Task<Expected<void, FrameEncodeError>> write_record(WriteFn write);

  quic::SendStream& stream() { return stream_; }

 private:
  quic::SendStream stream_;
  std::vector<uint8_t> buffer_;
};

class RoomSession {
 public:
  RoomSession(RoomSession&&) noexcept = default;
  RoomSession& operator=(RoomSession&&) noexcept = default;
  ~RoomSession();

  uint32_t id() const { return id_; }
  const quic::Connection& connection() const { return connection_; }
  uint64_t webtransport_session_id() const { return webtransport_session_id_; }

  // Writes one call on the room stream; calls never interleave.
  rt::Task<Expected<void, FrameEncodeError>> send_call(const wire::Call& call);
  // The room stream's bytes written and not yet acknowledged by the server.
  uint64_t unacknowledged_calls() const;
  // Waits until the server has acknowledged every call written so far (or the stream or the
  // connection can take them no further). Holds the stream, not the session.
  rt::Task<void> calls_acknowledged() const;

  // The next event; nothing once the room stream, the datagram reads or the incoming
  // streams have ended (errors are not reported here), and nothing ever after.
  rt::Task<std::optional<RoomSessionEvent>> next_event();
  // The next event when it is queued already (nullopt when none is), else what
  // `next_event` would give now.
  std::optional<std::optional<RoomSessionEvent>> try_next_event();
  // Rings `bell` whenever an event arrives or the events end.
  bool watch_events(std::shared_ptr<rt::Notify> bell);
  // Bytes of the room stream read and not yet handed on as events (see ReadAhead).
  size_t read_ahead() const;

  struct Events;  // shared with the tasks that feed the event stream

 private:
  friend class RoomSessionBuilder;
  RoomSession() = default;

  uint32_t id_ = 0;
  quic::Connection connection_;
  uint64_t webtransport_session_id_ = 0;
  std::shared_ptr<rt::AsyncMutex> writer_mutex_;
  std::shared_ptr<RecordWriter> writer_;
  std::shared_ptr<Events> events_;
};

// Where a session is opened: the server's URI (scheme https, host, optional port, path) and
// the certificate options of the room.
struct SessionParams {
  http::Uri uri;
  std::optional<quic::ConnectOptions> options;
};

// What the open needs of its pool: the runtime its set-up task runs on and the table.
struct SessionPool {
  rt::Handle runtime;
  std::shared_ptr<SessionTable> table;
  size_t read_ahead_budget = kReadAheadBudget;  // per session (ReadAhead)
};

// The WebTransport set-up (replaceable in tests).
using SessionConnector =
    std::function<rt::Task<Expected<h3::WebTransportSession, net::ConnectError>>(SessionParams)>;

// The process-wide object counter shared by pools, rooms, sessions and sockets: starts at
// 1, and each caller takes the previous value (wraps around).
uint32_t next_object_id();

// How the client closes a session's connection (at pool shutdown, when its room has left it,
// or when a set-up finishes after its pool went away): no error, and the pool's farewell.
inline constexpr uint64_t kSessionCloseCode = 0;
inline constexpr std::string_view kSessionCloseReason = "bye";

// Opens a room session: the WebTransport set-up as a task of the pool's runtime, the room
// stream within 1 s, the hello and the server's answer.
rt::Task<Expected<RoomSession, SessionError>> open_room_session(SessionPool pool, SessionParams params,
                                                                wire::HelloRoom hello,
                                                                SessionConnector connector = {});

// Opens a bidirectional stream within 1 s and writes its WebTransport stream header.
rt::Task<Expected<quic::BiStream, SocketError>> open_bidi_stream(quic::Connection connection, uint64_t session_id);

// ---- template ----

template <typename WriteFn>
rt::Task<Expected<void, FrameEncodeError>> RecordWriter::write_record(WriteFn write) {
  if (buffer_.size() >= kBufferCapacity) buffer_.clear();
  auto encoded = write(buffer_);
  if (!encoded) {
    buffer_.clear();
    co_return unexpected(FrameEncodeError::io(ErrorBox(encoded.error())));
  }
  // The stream keeps what it was handed until the server acknowledges it: a short record goes
  // as a copy of its own length (the buffer stays for the next one), so that many records on
  // the way do not each hold a whole buffer.
  std::vector<uint8_t> out;
  if (buffer_.size() >= kBufferCapacity) {
    out.swap(buffer_);
    buffer_.reserve(kBufferCapacity);
  } else {
    out.assign(buffer_.begin(), buffer_.end());
    buffer_.clear();
  }
  auto written = co_await stream_.write_all(std::move(out));
  if (!written)
    co_return unexpected(FrameEncodeError::io(
        ErrorBox(net::TransportError(written.error().message(), "WriteError(" + debug_quoted(written.error().message()) + ")"))));
  co_return Expected<void, FrameEncodeError>();
}

}  // namespace lumo::client
