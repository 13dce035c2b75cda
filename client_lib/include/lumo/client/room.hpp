#pragma once
// A joined room: the shared state between the bindings' thread and the room's worker task on
// the pool's network thread. The bindings queue commands (RPC calls, user-data re-sends,
// close), send voice datagrams directly on the current connection, open peer sockets and read
// the join parameters; the worker joins, reconnects and hands everything the server sends to
// the `Downstream`, after the `RoomFilter` has seen the user data and messages in it.
//
// Locks: the connection state (current slot and socket table), the join parameters and the
// reconnect backoff each have a mutex of their own; none is ever held together with another,
// nor across a wait of the runtime. The filter's outgoing user-data operation runs under the
// join parameters' mutex, so a filter must not call back into them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lumo/client/downstream.hpp"
#include "lumo/client/connect.hpp"
#include "lumo/client/errors.hpp"
#include "lumo/client/session.hpp"
#include "lumo/client/socket_address.hpp"
#include "lumo/common/authorization.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/http/client.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/common/records.hpp"
#include "lumo/common/room_filter.hpp"
#include "lumo/common/runtime/runtime.hpp"

namespace lumo::client {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The writing side of a unidirectional QUIC stream opened for a reliable socket.
class SocketStreamSink {
 public:
  virtual ~SocketStreamSink() = default;
  // Writes all of `bytes`; false when the stream fails.
  virtual rt::Task<bool> write_all(ByteSpan bytes) = 0;
  virtual void set_priority(std::int32_t priority) = 0;
  // Ends the stream (FIN) after what was written. `hold` is kept until the stream is done:
  // the peer has stopped it or acknowledged all of it, or the connection has ended.
  virtual void finish(std::shared_ptr<void> hold) = 0;
};

// ---------------------------------------------------------------------------------------------
// The connection of one join attempt, as the room and its sockets use it.

class RoomConnection {
 public:
  virtual ~RoomConnection() = default;
  // Sends one QUIC datagram, unchanged; false when the transport refuses it.
  virtual bool send_datagram(ByteSpan bytes) = 0;
  // The current maximum QUIC datagram size; nullopt when datagrams are unavailable.
  virtual std::optional<std::size_t> max_datagram_size() const = 0;
  // The server URI the connection was opened with, in text form.
  virtual std::string server_uri() const = 0;
  // The WebTransport session id, the quarter stream id of the session's request stream: it
  // prefixes every datagram of the session and follows the type in every stream header.
  virtual std::uint64_t session_id() const = 0;
  // Opens a unidirectional stream for a reliable socket (no time limit); nullptr on failure.
  virtual rt::Task<std::shared_ptr<SocketStreamSink>> open_uni_stream() = 0;
  // A reliable socket's messages on the way on this connection: the end of the connection
  // (its room leaving it, or its pool's end) waits, a bounded time, while the result lives,
  // after it has run `finish` (the socket takes no more messages; what it holds still goes
  // out). Null when nothing waits.
  virtual std::shared_ptr<void> hold_until_sent(std::function<void()> finish) {
    (void)finish;
    return nullptr;
  }
};

// A cell set once with the connection of the room's current attempt. A slot once set is never
// cleared: holders of an old slot keep addressing the old, closed connection. A slot that the
// room has left behind is retired: it is never set any more, and whoever waits for it learns so.
class ConnectionSlot {
 public:
  // False (and the value kept) when the slot is already set or retired.
  bool set(std::shared_ptr<RoomConnection> connection);
  std::shared_ptr<RoomConnection> get() const;
  // Waits until the slot holds a connection; nullptr once it is retired without one.
  rt::Task<std::shared_ptr<RoomConnection>> wait() const;
  void retire();
  bool retired() const;

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::atomic<bool> retired_{false};
  std::pair<rt::watch::Sender<std::shared_ptr<RoomConnection>>, rt::watch::Receiver<std::shared_ptr<RoomConnection>>>
      cell_ = rt::watch::channel<std::shared_ptr<RoomConnection>>(nullptr);
};

// ---------------------------------------------------------------------------------------------
// Commands the bindings queue for the worker.

struct RoomCommandRpc {
  std::string json;  // one RPC call as JSON text
};
struct RoomCommandResendUserData {};
struct RoomCommandClose {};
using RoomCommand = std::variant<RoomCommandRpc, RoomCommandResendUserData, RoomCommandClose>;

// ---------------------------------------------------------------------------------------------
// Reconnect backoff.

struct ReconnectBackoff {
  std::uint64_t attempt = 0;
  rt::Clock::time_point last{};
};

// The delays of attempts 0 to 6.
inline constexpr std::chrono::milliseconds kReconnectDelays[7] = {
    std::chrono::milliseconds(0),   std::chrono::milliseconds(100), std::chrono::milliseconds(200),
    std::chrono::milliseconds(200), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000)};

// Steps the backoff for the next attempt at `now` and returns its delay. `random` is a factor
// source in [0, 1]: the delay is the table's entry times 0.9 + 0.2 * random. Every whole
// 5 seconds since the previous scheduled attempt steps the table index back by one.
rt::Duration reconnect_delay(ReconnectBackoff& backoff, rt::Clock::time_point now, float random);

// ---------------------------------------------------------------------------------------------
// What the worker needs of a connect operation and of an open room session.

class Room;

// The connector of a run of attempts for `room`: the room seen through `ConnectRoom` (held
// weakly), the gateway, and the connect options from the join parameter "__internal" (a value
// that does not read as options counts as absent).
RoomConnector make_room_connector(const std::shared_ptr<Room>& room, std::optional<std::string> gateway);

// The reading side of a peer's reliable socket stream after its hello: chunks of bytes, then
// nullopt at the end of the stream or on a failure.
class SocketStreamSource {
 public:
  virtual ~SocketStreamSource() = default;
  virtual rt::Task<std::optional<Bytes>> read_chunk() = 0;
  // Sets what the reader holds for the stream's unfinished message to `bytes`, out of the
  // budget its connection's incoming streams share. False when the budget has not that much
  // left: the stream is then stopped, and the reader gives up.
  virtual bool hold(std::size_t bytes) {
    (void)bytes;
    return true;
  }
};

// An open room session as the worker drives it.
class RoomSessionLink {
 public:
  virtual ~RoomSessionLink() = default;
  virtual std::shared_ptr<RoomConnection> connection() const = 0;
  // The next event (a peer's stream, a server record, a datagram); nullopt when the session
  // has ended. Cancelling the wait loses no event.
  virtual rt::Task<std::optional<RoomSessionEvent>> next_event() = 0;
  // The next event when it is queued already, without waiting: nullopt when none is (or
  // the session cannot tell), else what `next_event` would give now.
  virtual std::optional<std::optional<RoomSessionEvent>> try_next_event() { return std::nullopt; }
  // Has the session ring `bell` whenever an event arrives or the events end, so that one
  // wait serves the session and another source. False when the session cannot.
  virtual bool watch_events(std::shared_ptr<rt::Notify> bell) {
    (void)bell;
    return false;
  }
  // Writes one call to the room stream.
  virtual rt::Task<Expected<void, FrameEncodeError>> send_call(const wire::Call& call) = 0;
  // Whether the pool that holds the session has been shut down: a connection lost then was
  // closed by the shutdown, and the room ends instead of reconnecting.
  virtual bool pool_shut_down() const { return false; }
  // Lets the end of the session's pool wait for the worker: `tell` runs once when that end
  // begins (on the network thread; it must not wait), and the end waits, a bounded time,
  // until the returned hold is released. Null when no pool's end waits for this session.
  virtual std::shared_ptr<void> hold_pool_end(std::function<void()> tell) {
    (void)tell;
    return nullptr;
  }
};

using RoomConnectResult = Expected<std::shared_ptr<RoomSessionLink>, ConnectFailure>;
// Runs one connection attempt (direct or through the gateway) and opens the room session.
using RoomConnectFn = std::function<rt::Task<RoomConnectResult>(RoomConnector&)>;

// Seams of the worker for tests: the random factor of each delay and the backoff wait.
struct RoomWorkerHooks {
  std::function<float()> random;                           // default: random_unit_f32
  std::function<rt::Task<void>(rt::Duration)> sleep;       // default: the runtime's timer
  // Runs on the thread that writes a large server message's text, before it writes.
  std::function<void()> before_text_elsewhere;
};

// ---------------------------------------------------------------------------------------------

class Socket;

enum class SocketKind : std::uint8_t { Reliable = 0, Unreliable = 1 };

// The Closed message of a room that ends with its pool's shutdown (the message of
// `RoomError::pool_shut_down()`), also when its worker was dropped with the pool's runtime.
inline constexpr std::string_view kPoolShutDownReason = "connection pool has been shut down";

// The socket table's size from which a socket made for a peer's traffic sweeps out the
// peer sockets nothing holds any more.
inline constexpr std::size_t kSocketSweepAt = 64;

class Room : public std::enable_shared_from_this<Room> {
 public:
  // The join parameters under their lock.
  class HelloGuard {
   public:
    HelloGuard(std::unique_lock<std::mutex> lock, wire::HelloRoom& hello) : lock_(std::move(lock)), hello_(&hello) {}
    wire::HelloRoom& operator*() const { return *hello_; }
    wire::HelloRoom* operator->() const { return hello_; }

   private:
    std::unique_lock<std::mutex> lock_;
    wire::HelloRoom* hello_;
  };

  // Builds the room and starts its worker on `runtime`. `connect` runs each connection attempt.
  // A worker dropped with its runtime reports Closed with `kPoolShutDownReason`.
  static std::shared_ptr<Room> spawn(rt::Handle runtime, RoomConnectFn connect, std::optional<std::string> gateway,
                                     wire::HelloRoom hello, std::shared_ptr<RoomFilter> filter,
                                     std::shared_ptr<Downstream> downstream, RoomWorkerHooks hooks = {});

  // Builds the room without a worker and hands out the receiving end of its command queue.
  static std::pair<std::shared_ptr<Room>, rt::unbounded::Receiver<RoomCommand>> create(
      rt::Handle runtime, std::optional<std::string> gateway, wire::HelloRoom hello,
      std::shared_ptr<Downstream> downstream);

  std::uint32_t id() const { return id_; }
  const std::optional<std::string>& gateway() const { return gateway_; }
  const std::shared_ptr<Downstream>& downstream() const { return downstream_; }
  const rt::Handle& runtime() const { return runtime_; }

  // Absent while it is 0 (not joined).
  std::optional<std::uint32_t> own_peer_id() const;
  void set_own_peer_id(std::uint32_t id) { own_peer_id_.store(id, std::memory_order_relaxed); }

  // `bytes`: a whole HTTP/3 datagram (quarter stream id, then the datagram). Keeps the own
  // positions current and sends the bytes unchanged while connected.
  void send_datagram(ByteSpan bytes);
  std::optional<std::string> server_address() const;
  std::shared_ptr<ConnectionSlot> connection() const;

  void resend_user_data() { send_command(RoomCommandResendUserData{}); }
  void send_rpc(std::string json) { send_command(RoomCommandRpc{std::move(json)}); }
  void close() { send_command(RoomCommandClose{}); }
  // Dropped without notice once the worker has ended.
  void send_command(RoomCommand command);
  bool is_closed() const;

  // The length of the record the worker writes for `call`, a command as wire::parse_call reads
  // it: its user data or message packed, as binary, and lengthened by the filter by at most
  // `growth` (so the longest the record can be). Counted, not written.
  static std::size_t sent_call_length(const wire::Call& call, FilterGrowth growth);
  // The length of user data or a message as the worker sends it: packed (read from a command,
  // it is a value; kept in the join parameters, it is packed already) and lengthened by the
  // filter by at most `growth`.
  static std::size_t sent_user_data_length(const wire::UserData& data, std::size_t growth);
  // The length of the join hello's record (`BidiHello`) that a join pass writes from the join
  // parameters `hello`, with user data of `user_data` bytes as it leaves the filter in place of
  // theirs (0: none, nothing written): without "__internal" and without the channel masks of
  // particular peers, as the pass sends them. Counted, not written.
  static std::size_t join_hello_length(const wire::HelloRoom& hello, std::size_t user_data);
  // What a rejoin's hello may have beyond the hello of today, which the join hello a program
  // sets up leaves free of a record's limit: a token from the gateway in place of the given one
  // (the gateway's reply, and so the token in it, is at most 1 MiB), and 64 KiB for the rest
  // that changes without the program's say: the room id the server names, the own positions
  // (under 13 KB for all 256 channels) and the default channel mask.
  static constexpr std::size_t kRejoinReserve = http::kMaxReplySize + 64 * 1024;
  // The length of the record in which the server relays a message of `message` bytes (as the
  // worker sends it) to the other peers, {"MessageReceived": {"sender_peer_id", "message"}},
  // counted for the longest peer id.
  static std::size_t relayed_message_length(std::size_t message);
  // What a server keeps of a peer's own state and tells each peer that joins later in a
  // "PeerJoined": the user data as the worker last sent it (its length after the filter), and
  // the tags and the parameters of the latest ChangeSelf that carried them (the lengths of their
  // values as written; absent while none did). A server keeps the user data of the join hello;
  // tags and parameters only a ChangeSelf sets.
  struct KeptPeerState {
    std::size_t user_data = 0;
    std::optional<std::size_t> tags;
    std::optional<std::size_t> parameters;
  };
  // The kept state after `change` (a ChangeSelf's as wire::parse_call reads it): what it carries
  // replaces what was kept, the rest stays; its user data counted as the worker sends it,
  // lengthened by the filter by at most `growth`.
  static KeptPeerState changed_peer_state(KeptPeerState state, const wire::PeerChange& change, std::size_t growth);
  // The length of the record that tells a later joiner of a peer in the kept `state`,
  // {"PeerJoined": {"peer_id", "user_data" (binary, also when empty), "tags", "parameters"}},
  // counted for the longest peer id.
  static std::size_t peer_joined_length(const KeptPeerState& state);
  // The length of the record in which the server relays the ChangeSelf `call` to the other
  // peers, {"PeerChanged": {"peer_id", then the call's fields as sent}}, counted for the longest
  // peer id and, as sent_call_length counts it, with the filter's `growth`.
  static std::size_t peer_changed_length(const wire::Call& call, FilterGrowth growth);
  // Whether the record of every command text of `text_length` bytes is at most `limit` bytes
  // long with the filter's `growth`: a bound from the text's length alone, without reading it.
  static bool call_text_surely_fits(std::size_t text_length, FilterGrowth growth, std::size_t limit);

  HelloGuard lock_hello();
  // The record sent at a join: the join parameters without "__internal", carrying the user
  // data prepared for the current run of attempts.
  wire::HelloRoom join_hello();
  // Sets the user data that the joins of the current run send (the filter's output).
  void set_join_user_data(wire::UserData user_data);

  std::shared_ptr<Socket> create_reliable_socket(std::uint32_t peer_id, std::uint32_t port, std::int32_t priority,
                                                 std::int32_t label);
  std::shared_ptr<Socket> create_unreliable_socket(std::uint32_t peer_id, std::uint32_t port, std::int32_t priority,
                                                   std::int32_t label);
  void register_socket(SocketKind kind, SocketAddress address, std::shared_ptr<Socket> socket);
  // The socket filed under (kind, key), if any.
  std::shared_ptr<Socket> find_socket(SocketKind kind, SocketAddress key) const;
  // Files a socket that a peer's traffic made under (kind, key) unless an entry is there
  // already; returns the entry. Such sockets stay in the table only while something outside it
  // holds them (the program, or a message of theirs not yet read): the others are forgotten,
  // a sweep at a time (see `kSocketSweepAt`), and a later message from the same address makes
  // the socket anew, which arrives with that message as a peer's new socket does.
  std::shared_ptr<Socket> insert_socket_if_absent(SocketKind kind, SocketAddress key, std::shared_ptr<Socket> socket);
  // Entries in the socket table (own sockets and those a peer's traffic made).
  std::size_t socket_count() const;
  // A fresh empty slot and socket table; the old ones are released and the old slot retired.
  // The own peer id is unknown again until the next "Joined".
  void reset_connection();
  // The worker has ended: the current slot is retired, so sockets of the room fail their sends.
  void end_connection();

  // --- The room's side of the worker (network thread).

  static void deliver_status(const std::weak_ptr<Room>& room, RoomStatus status, std::string message);
  // Reads one server message and delivers it; a frame that is no MessagePack value is Decode.
  // The record is read in one pass that builds no value. The message's name is its outer key
  // first in the byte order of the names JSON gives them, a repeated key with its last value, and
  // a repeated field of its body counts with its last occurrence: the message as the program
  // reads its event (rpcs(), joined()). Each value is shown as a peer's value
  // (wire::write_peer_value_json): one too deep, or that JSON cannot show, is shown as its bytes.
  static Expected<void, RoomError> handle_rpc_frame(RoomFilter& filter, const std::weak_ptr<Room>& room,
                                                    ByteSpan frame);
  // The same for a record the worker read. The text of a record of `kTextElsewhereFrom` bytes
  // or more, whatever its shape, is written on the room's text thread (`before_text` runs there
  // first), and its event delivered in its place once written (Downstream); the steps
  // (bookkeeping, filter) run here, on the network thread, before this returns. `hold` (what
  // the session read ahead for this record) is let go once the event is delivered or dropped.
  static Expected<void, RoomError> handle_rpc_record(RoomFilter& filter, const std::weak_ptr<Room>& room, Bytes frame,
                                                     const std::function<void()>& before_text = {},
                                                     ReadHold hold = {});
  // From records of this many bytes on, a server message's text is written away from the
  // network thread: writing it takes longer than starting a thread (tens of µs).
  static constexpr std::size_t kTextElsewhereFrom = 64 * 1024;
  // The bookkeeping and filtering of one server message: its JSON text, or nullopt (dropped).
  static std::optional<std::string> process_server_message(RoomFilter& filter, const std::weak_ptr<Room>& room,
                                                           wire::MsgpackValue value);
  static Expected<void, RoomError> handle_datagram(const std::weak_ptr<Room>& room, ByteSpan bytes);
  // A received datagram as the room reads it (stream prefix skipped, header, body); the
  // result views `bytes`. What does not read is RoomError::Datagram with the reader's error.
  static Expected<wire::Datagram, RoomError> read_datagram(ByteSpan bytes);
  void deliver_datagram(const wire::MediaHeader& header, std::uint32_t ssrc_id, ByteSpan bytes);
  // A peer's new reliable socket stream: finds or makes its socket and starts reading it.
  static Expected<void, RoomError> handle_uni_stream(const std::weak_ptr<Room>& room, const wire::HelloSocket& hello,
                                                     std::shared_ptr<SocketStreamSource> stream);

  // Packed user data through the filter's outgoing operation.
  static Expected<wire::UserData, RoomError> filter_own_user_data(const wire::UserData& user_data, RoomFilter& filter);
  // Keeps the join parameters current for `call` (while the room state is there) and returns
  // the call as it is to be sent; fails with "packing user value".
  static Expected<wire::Call, std::string> apply_call(const std::weak_ptr<Room>& room, wire::Call call);

  // Takes and steps the reconnect backoff.
  rt::Duration next_reconnect_delay(rt::Clock::time_point now, float random);

  Room(rt::Handle runtime, std::optional<std::string> gateway, wire::HelloRoom hello,
       std::shared_ptr<Downstream> downstream, rt::unbounded::Sender<RoomCommand> commands);
  ~Room();

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<SocketKind, SocketAddress>& k) const noexcept;
  };
  using SocketTable = std::unordered_map<std::pair<SocketKind, SocketAddress>, std::shared_ptr<Socket>, KeyHash>;

  // Forgets the sockets a peer's traffic made that only the table holds; connection mutex held.
  // They are moved to `released`, to be let go after the mutex.
  void sweep_peer_sockets(std::vector<std::shared_ptr<Socket>>& released);

  rt::Handle runtime_;
  std::optional<std::string> gateway_;
  rt::unbounded::Sender<RoomCommand> commands_;

  mutable std::mutex connection_mutex_;
  std::shared_ptr<ConnectionSlot> slot_;
  SocketTable sockets_;
  // The table's size at which a new peer socket sweeps it: twice what the last sweep kept, at
  // least `kSocketSweepAt`, so that sweeps cost a constant per socket made.
  std::size_t sweep_at_;

  std::mutex hello_mutex_;
  wire::HelloRoom hello_;
  std::optional<wire::UserData> join_user_data_;

  std::shared_ptr<Downstream> downstream_;

  std::mutex backoff_mutex_;
  ReconnectBackoff backoff_;

  std::uint32_t id_;
  std::atomic<std::uint32_t> own_peer_id_{0};
};

// The worker of one room; spawned by `Room::spawn`.
rt::Task<void> room_task(std::optional<std::string> gateway, std::weak_ptr<Room> room,
                         rt::unbounded::Receiver<RoomCommand> commands, std::shared_ptr<RoomFilter> filter,
                         RoomConnectFn connect, RoomWorkerHooks hooks);

}  // namespace lumo::client
