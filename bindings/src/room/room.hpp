#pragma once
// Rooms as Python sees them: LumoRoom over a native room, the event handler that feeds its
// queues on the network thread, and the shared queues that its streams read.
//
// Threads. A room's events reach `RoomEventHandler` on the pool's network thread; it never
// takes the interpreter lock and never owns a Python reference: it only locks the cipher
// state briefly, writes the join watch and pushes onto unbounded queues. The streams' and
// joined()'s waits run on the awaitables' runtime; Python objects are made on a bridge
// worker that takes the interpreter lock. Whatever a native thread would have to release
// of Python goes through a bridge worker.
//
// LOCK ORDER of the module, outermost first. A thread holding one of these may take only
// locks further down the list, never one above it:
//   1. the interpreter lock (every call from Python holds it; it is never released while a
//      native lock is held, and nothing waits for the network thread while holding 2-8);
//   2. a LumoConnectionPool's slot lock (held by shutdown while it waits for the network
//      thread; the network thread and the bridge workers never take it);
//   3. a LumoCipher's core lock;
//   4. a room's cipher-state lock (Python thread: send_datagram, set_password, peer_status;
//      network thread: filter operations, datagram opening, event forwarding);
//   5. the process-wide cipher-binding registry (reader-writer lock);
//   6. a room's sinks lock (the sending ends of its queues and join watch);
//   7. the connection client's own locks: a room's connection, join-parameter and backoff
//      locks, a socket's outbound lock, a pool's session table and stop signal;
//   8. the runtime's own locks: each channel's, watch's and asynchronous mutex's state lock,
//      a runtime's core lock, the bridge's job queue.
// Waits of the runtime (queue reads, the asynchronous mutex of a stream) hold none of them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cipher/binding_registry.hpp"
#include "frame/frame.hpp"
#include "lumo/client/connection_pool.hpp"
#include "lumo/client/downstream.hpp"
#include "lumo/client/room.hpp"
#include "lumo/client/socket.hpp"
#include "lumo/common/runtime/runtime.hpp"
#include "lumo/media/crypto/cipher_state.hpp"
#include "network/awaitable.hpp"

namespace lumo::py {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The value of a room's join watch.
struct JoinState {
  enum class Kind { Joining, Joined, Closed };
  Kind kind = Kind::Joining;
  std::string room_id;
  std::string customer;
  std::uint32_t own_peer_id = 0;
  std::string reason;  // Closed
};

// One received voice datagram, as LumoDatagram shows it.
struct DatagramItem {
  SharedBytes data;
  std::uint64_t channel_mask = 0;
  std::uint32_t room_ref = 0;
  std::uint32_t peer_id = 0;
  std::uint32_t ssrc_id = 0;
};

// One message received on a peer socket.
struct SocketItem {
  std::shared_ptr<client::Socket> socket;
  SharedBytes data;
};

// The receiving end of one of a room's queues, shared by every stream object over it.
// Reads queue up on an asynchronous mutex and are served in the order they began; a read
// keeps its place until Python has its item or the item came back (its future was
// cancelled after the item was taken), so a given-back item goes to the very next read.
template <typename T>
class SharedQueue {
 public:
  explicit SharedQueue(rt::unbounded::Receiver<T> rx) : rx_(std::move(rx)) {}

  // Waits for this read's turn and the next item (nullopt: the queue ended), returned with
  // the turn, which the caller releases when the item is delivered or given back.
  static rt::Task<std::pair<std::optional<T>, rt::AsyncMutex::Guard>> next(std::shared_ptr<SharedQueue> self) {
    auto turn = co_await self->line_.lock();
    if (auto back = self->take_given_back()) co_return std::make_pair(std::move(back), std::move(turn));
    std::optional<T> item = co_await self->rx_.recv();
    co_return std::make_pair(std::move(item), std::move(turn));
  }

  void give_back(T item) {
    std::lock_guard lock(given_back_mutex_);
    given_back_.push_front(std::move(item));
  }

 private:
  std::optional<T> take_given_back() {
    std::lock_guard lock(given_back_mutex_);
    if (given_back_.empty()) return std::nullopt;
    T item = std::move(given_back_.front());
    given_back_.pop_front();
    return item;
  }

  rt::AsyncMutex line_;
  rt::unbounded::Receiver<T> rx_;
  std::mutex given_back_mutex_;
  std::deque<T> given_back_;
};

// Reads the next item of `queue` for Python: `convert` makes the Python value of an item
// (interpreter lock held); the end of the queue raises StopAsyncIteration.
template <typename T>
rt::Task<awaitable::Outcome> read_next(std::shared_ptr<SharedQueue<T>> queue, Ref (*convert)(const T&)) {
  auto [item, turn] = co_await SharedQueue<T>::next(queue);
  awaitable::Outcome out;
  out.hold = std::make_shared<rt::AsyncMutex::Guard>(std::move(turn));
  if (!item) {
    out.convert = []() -> Ref {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw PythonError{};
    };
    co_return out;
  }
  auto shared = std::make_shared<T>(std::move(*item));
  out.convert = [shared, convert] { return convert(*shared); };
  out.put_back = [queue, shared] { queue->give_back(std::move(*shared)); };
  co_return out;
}

// The native value of the three stream classes: the shared queue of their kind.
template <typename T>
struct Stream {
  std::shared_ptr<SharedQueue<T>> queue;
};

// __aiter__ of the stream classes: the stream itself.
PyObject* stream_aiter(PyObject* self);

// __anext__ of a stream class over items of type T, made into Python objects by `Convert`.
template <typename T, Ref (*Convert)(const T&)>
PyObject* stream_anext(PyObject* self) {
  return guard([&] {
    SharedBorrow borrow(head_of(self));
    return awaitable::spawn(read_next<T>(native<Stream<T>>(self).queue, Convert));
  });
}

// The sending ends of one room's queues and join watch, shared by its event handler and
// its cipher binding. `end` releases them all: the streams end once drained and a waiting
// joined() sees the last value.
class RoomSinks {
 public:
  RoomSinks(rt::watch::Sender<JoinState> join, rt::unbounded::Sender<DatagramItem> datagrams,
            rt::unbounded::Sender<std::string> rpcs, rt::unbounded::Sender<SocketItem> sockets);

  void publish(JoinState state);
  void push_rpc(std::string json_text);
  void push_datagram(DatagramItem item);
  void push_socket(SocketItem item);
  void end();

 private:
  std::mutex mutex_;
  bool ended_ = false;
  rt::watch::Sender<JoinState> join_;
  rt::unbounded::Sender<DatagramItem> datagrams_;
  rt::unbounded::Sender<std::string> rpcs_;
  rt::unbounded::Sender<SocketItem> sockets_;
};

// Turns each room event into join-state updates and queue items (network thread).
class RoomEventHandler {
 public:
  RoomEventHandler(std::shared_ptr<RoomSinks> sinks, std::shared_ptr<crypto::CipherState> cipher)
      : sinks_(std::move(sinks)), cipher_(std::move(cipher)) {}
  ~RoomEventHandler();

  void handle(client::RoomEvent event);

  // {"RoomStatusChanged":{"message":M,"status":S}}
  static std::string status_message(client::RoomStatus status, const std::string& message);
  // The join result a "Joined" message carries, if it is complete.
  static std::optional<JoinState> joined_state(std::string_view json_text);

 private:
  void on_status(client::RoomEventStatusChanged& e);
  void on_rpc(client::RoomEventRpc& e);
  void on_datagram(client::RoomEventDatagram& e);

  std::shared_ptr<RoomSinks> sinks_;
  std::shared_ptr<crypto::CipherState> cipher_;
};

// The native value of a LumoRoom.
struct RoomCore {
  std::shared_ptr<client::Room> room;
  rt::watch::Receiver<JoinState> join;
  std::shared_ptr<SharedQueue<DatagramItem>> datagrams;
  std::shared_ptr<SharedQueue<std::string>> rpcs;
  std::shared_ptr<SharedQueue<SocketItem>> sockets;
  std::shared_ptr<crypto::CipherState> cipher;
  RegisteredCipherBinding binding;
  std::shared_ptr<std::atomic<std::uint32_t>> next_port = std::make_shared<std::atomic<std::uint32_t>>(1);

  RoomCore() = default;
  RoomCore(RoomCore&&) noexcept = default;
  RoomCore& operator=(RoomCore&&) = delete;
  // Unregisters the cipher binding, then closes the room.
  ~RoomCore();
};

// Makes the room (binding `cipher` when it is not null) and its LumoRoom object.
Ref make_room(const std::shared_ptr<client::ConnectionPool>& pool, std::string gateway_url, wire::HelloRoom hello,
              PyObject* cipher);

// Objects of the stream and value classes.
Ref make_datagram_stream(std::shared_ptr<SharedQueue<DatagramItem>> queue);
Ref make_rpc_stream(std::shared_ptr<SharedQueue<std::string>> queue);
Ref make_socket_stream(std::shared_ptr<SharedQueue<SocketItem>> queue);
Ref make_socket(std::shared_ptr<client::Socket> socket);
Ref make_connection_stats(const quic::Stats& stats);
// The awaitable of joined().
Ref joined_awaitable(rt::watch::Receiver<JoinState> join);

}  // namespace lumo::py
