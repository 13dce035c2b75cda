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
//   2. a LumoConnectionPool's slot lock (held only to take or copy the pool, never while
//      anything waits; the network thread and the bridge workers never take it);
//   3. a LumoCipher's core lock;
//   4. a room's cipher-state lock (Python thread: send_datagram, set_password, peer_status;
//      network thread: filter operations, datagram opening, event forwarding);
//   5. the process-wide cipher-binding registry (reader-writer lock);
//   6. a room's sinks lock (the sending ends of its queues and join watch);
//   7. the connection client's own locks: a room's connection, join-parameter and backoff
//      locks, a socket's outbound lock, a pool's session table and stop signal, the record of
//      a pool's end (taken beneath the process's registry of pool threads; the watchers of the
//      end are told with no lock held, before a wait for the end can return), the stream
//      drains of a pool and of a connection (what a drain asks of a socket, closing its
//      queue, runs after the drain's lock is released; a reliable socket's first send takes
//      them, one after the other, beneath its outbound lock);
//   8. the runtime's own locks: each channel's, watch's, asynchronous mutex's and ticket
//      line's state lock, a runtime's core lock, the bridge's job queue, live-future table
//      and loop inboxes, a queue's table of reads, and a read's claim (its put-back, which
//      takes the channel's lock, runs after the claim's lock is released);
//   9. the key derivations' gate (a derivation is counted in and out under it, with nothing
//      taken meanwhile; a derivation may run while 3 or 4 is held; the crypto library is first
//      initialised under it, with the library's own locks taken beneath it).
// A thread that comes back to the interpreter lock after finalisation began holds none of
// them: it parks for good where it asked (pyobject/pyobject.hpp).
// Waits of the runtime (queue reads, the ticket line of a stream) hold none of them.
// Around fork(), the forking thread (holding 1) takes 5, then the log registry's and the HTTP
// client slot's locks (each held by others only to copy a pointer, with nothing taken under
// it), and holds them across the fork (pyobject/process.hpp); last it takes 9, once the
// derivations under way have ended, and holds it across the fork too (media's crypto/keys.cpp
// registers that handler when the module is loaded, so that it runs after the module's).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cipher/binding_registry.hpp"
#include "lumo/client/connection_pool.hpp"
#include "lumo/client/downstream.hpp"
#include "lumo/client/room.hpp"
#include "lumo/client/socket.hpp"
#include "lumo/common/runtime/runtime.hpp"
#include "lumo/media/crypto/cipher_state.hpp"
#include "network/awaitable.hpp"
#include "pyobject/process.hpp"
#include "pyobject/pyobject.hpp"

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

// What a call on an object of the parent's networking raises in a child made by fork().
inline constexpr const char* kInheritedRoom =
    "room was joined in the parent process; a forked child must join with a connection pool of its own";
inline constexpr const char* kInheritedStream =
    "stream belongs to a room of the parent process; a forked child must join with a connection pool of its own";
inline constexpr const char* kInheritedSocket =
    "socket belongs to a room of the parent process; a forked child must join with a connection pool of its own";

// The receiving end of one of a room's queues, shared by every stream object over it.
// Reads are served in the order they began. A read whose item is queued already, with no
// earlier read still waiting, takes it at once on its loop's thread (`try_take`): its
// future comes back done. Any other read takes a ticket when it begins and waits on the
// runtime for its turn, which it holds only until it has its item. The item is
// then its claim's until Python has it; when the read's future cannot take it (cancelled,
// its loop closed), it goes back to its place in the queue: items handed back, in whatever
// order and by whichever path, are read again in the order they arrived. A read cancelled
// after taking its item hands it back before any later read of the same loop begins.
template <typename T>
class SharedQueue {
 public:
  explicit SharedQueue(rt::unbounded::Receiver<T> rx) : rx_(std::move(rx)) {}

  // The ticket of a read that waits on the runtime, taken when the read begins; its turn
  // ends when the read has taken its item, or when the read is gone (aborted, or never run).
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<SharedQueue> queue) : queue_(std::move(queue)), number_(queue_->line_.take()) {}
    Ticket(Ticket&& o) noexcept : queue_(std::move(o.queue_)), number_(o.number_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { done(); }
    rt::Task<void> turn() const { return queue_->line_.wait(number_); }
    void done() {
      if (queue_) queue_->line_.done(number_);
      queue_.reset();
    }

   private:
    std::shared_ptr<SharedQueue> queue_;
    std::uint64_t number_;
  };

  // Waits for this read's turn and the next item (nullopt: the queue ended). A taken item
  // is held by `claim` before the turn passes on.
  static rt::Task<std::shared_ptr<T>> next(std::shared_ptr<SharedQueue> self, std::shared_ptr<asyncio::Claim> claim,
                                           Ticket ticket) {
    co_await ticket.turn();
    auto item = co_await self->rx_.recv_numbered();
    if (!item) co_return nullptr;
    auto shared = std::make_shared<rt::unbounded::Numbered<T>>(std::move(*item));
    claim->hold([self, shared] { self->rx_.give_back(*shared); });
    ticket.done();
    co_return std::shared_ptr<T>(shared, &shared->value);
  }

  // The next item at once, when one is queued and no earlier read waits for one (on the
  // reading loop's thread).
  std::optional<T> try_take() {
    if (!line_.idle()) return std::nullopt;
    return rx_.try_recv();
  }

  // A read begins (on its loop's thread, interpreter lock held). Earlier reads that Python
  // has cancelled meanwhile hand their items back first: their cancel callbacks run only
  // on the loop's next turn, and the read beginning now must get those items, in order.
  void settle_cancelled() {
    std::vector<std::shared_ptr<asyncio::Claim>> earlier;
    {
      std::lock_guard lock(reads_mutex_);
      if (reads_.empty()) return;
      std::vector<std::weak_ptr<asyncio::Claim>> kept;
      for (auto& weak : reads_) {
        if (auto c = weak.lock(); c && !c->settled()) {
          earlier.push_back(c);
          kept.push_back(c);
        }
      }
      reads_ = std::move(kept);
    }
    for (auto& claim : earlier) claim->give_back_if_cancelled();
  }

  // A read that waits on the runtime, until it is settled.
  void track(const std::shared_ptr<asyncio::Claim>& claim) {
    std::lock_guard lock(reads_mutex_);
    reads_.push_back(claim);
  }

 private:
  rt::TicketLine line_;
  rt::unbounded::Receiver<T> rx_;
  std::mutex reads_mutex_;
  std::vector<std::weak_ptr<asyncio::Claim>> reads_;  // reads not yet settled
};

// Reads the next item of `queue` for Python: `convert` makes the Python value of an item
// (interpreter lock held); the end of the queue raises StopAsyncIteration.
template <typename T>
rt::Task<awaitable::Outcome> read_next(std::shared_ptr<SharedQueue<T>> queue, Ref (*convert)(const T&),
                                       std::shared_ptr<asyncio::Claim> claim, typename SharedQueue<T>::Ticket ticket) {
  std::shared_ptr<T> item = co_await SharedQueue<T>::next(queue, std::move(claim), std::move(ticket));
  awaitable::Outcome out;
  if (!item) {
    out.convert = []() -> Ref {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw PythonError{};
    };
    co_return out;
  }
  out.convert = [item, convert] { return convert(*item); };
  co_return out;
}

// The native value of the three stream classes: the shared queue of their kind. In a child
// made by fork(), a stream of the parent's is left alone (its queue's locks are the
// parent's threads').
template <typename T>
struct Stream {
  std::shared_ptr<SharedQueue<T>> queue;
  std::uint64_t generation = process::generation();

  ~Stream() { process::keep_if_inherited(generation, queue); }
};

// __aiter__ of the stream classes: the stream itself.
PyObject* stream_aiter(PyObject* self);

// __anext__ of a stream class over items of type T, made into Python objects by `Convert`.
template <typename T, Ref (*Convert)(const T&)>
PyObject* stream_anext(PyObject* self) {
  return guard([&] {
    SharedBorrow borrow(head_of(self));
    auto& stream = native<Stream<T>>(self);
    process::require_current(stream.generation, kInheritedStream);
    auto& queue = stream.queue;
    queue->settle_cancelled();
    // Made first: without a running loop this raises before anything is taken.
    Ref future = asyncio::PendingFuture::new_future();
    if (auto item = queue->try_take()) {
      // Queued already: completed here, on the loop's thread, with no other thread involved.
      asyncio::PendingFuture::finish(future.get(), [&] { return Convert(*item); });
      return future;
    }
    auto claim = std::make_shared<asyncio::Claim>();
    queue->track(claim);
    return awaitable::spawn(read_next<T>(queue, Convert, claim, typename SharedQueue<T>::Ticket(queue)), claim);
  });
}

// One item of a room's rpcs() queue: an event's JSON text and, for a server message, its
// record's hold on what the room's session reads ahead of the program (client::ReadAhead),
// let go with the item once Python has the event (or the queue goes): the room stream is read
// only as far ahead of the program as the session's budget allows.
struct RpcItem {
  std::string text;
  client::ReadHold hold;
};

// The sending ends of one room's queues and join watch, shared by its event handler and
// its cipher binding. `end` releases them all: the streams end once drained and a waiting
// joined() sees the last value.
class RoomSinks {
 public:
  RoomSinks(rt::watch::Sender<JoinState> join, rt::unbounded::Sender<DatagramItem> datagrams,
            rt::unbounded::Sender<RpcItem> rpcs, rt::unbounded::Sender<SocketItem> sockets);

  void publish(JoinState state);
  void push_rpc(std::string json_text, client::ReadHold hold = {});
  void push_datagram(DatagramItem item);
  void push_socket(SocketItem item);
  void end();

 private:
  std::mutex mutex_;
  bool ended_ = false;
  rt::watch::Sender<JoinState> join_;
  rt::unbounded::Sender<DatagramItem> datagrams_;
  rt::unbounded::Sender<RpcItem> rpcs_;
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
  // The join result a "Joined" message carries, if it is complete: the event's name is its
  // first key in byte order (a repeated key with its last value), as rpcs() shows it, and a
  // text rpcs() cannot read carries none. Of any other event only the outer keys are read.
  static std::optional<JoinState> joined_state(std::string_view json_text);

 private:
  void on_status(client::RoomEventStatusChanged& e);
  void on_rpc(client::RoomEventRpc& e);
  void on_datagram(client::RoomEventDatagram& e);

  std::shared_ptr<RoomSinks> sinks_;
  std::shared_ptr<crypto::CipherState> cipher_;
};

// The native value of a LumoRoom. In a child made by fork(), a room of the parent's is
// left alone: closing it would signal the parent's pool thread, and its locks may have been
// held at the fork.
struct RoomCore {
  std::shared_ptr<client::Room> room;
  rt::watch::Receiver<JoinState> join;
  std::shared_ptr<SharedQueue<DatagramItem>> datagrams;
  std::shared_ptr<SharedQueue<RpcItem>> rpcs;
  std::shared_ptr<SharedQueue<SocketItem>> sockets;
  std::shared_ptr<crypto::CipherState> cipher;
  RegisteredCipherBinding binding;
  std::shared_ptr<std::atomic<std::uint32_t>> next_port = std::make_shared<std::atomic<std::uint32_t>>(1);
  std::uint64_t generation = process::generation();
  // The own state a server keeps of this peer, as the program set it: join_room's user data,
  // then what each ChangeSelf that send_rpc took changed. Read and changed only by send_rpc,
  // under the interpreter lock, in one step with the check of the command and its queueing.
  client::Room::KeptPeerState kept_state;
  // The room's connection when `kept_state` was last changed (each connection has a slot of its
  // own). Once the room has another, it has joined again, and the server holds only what that
  // join's hello carried: the user data, no tags and no parameters.
  std::weak_ptr<client::ConnectionSlot> kept_on;

  RoomCore() = default;
  RoomCore(RoomCore&&) noexcept = default;
  RoomCore& operator=(RoomCore&&) = delete;
  // Unregisters the cipher binding, then closes the room (in its own process).
  ~RoomCore();
};

// Makes the room (binding `cipher` when it is not null) and its LumoRoom object.
Ref make_room(const std::shared_ptr<client::ConnectionPool>& pool, std::string gateway_url, wire::HelloRoom hello,
              PyObject* cipher);

// Objects of the stream and value classes.
Ref make_datagram_stream(std::shared_ptr<SharedQueue<DatagramItem>> queue);
Ref make_rpc_stream(std::shared_ptr<SharedQueue<RpcItem>> queue);
Ref make_socket_stream(std::shared_ptr<SharedQueue<SocketItem>> queue);
Ref make_socket(std::shared_ptr<client::Socket> socket);
Ref make_connection_stats(const quic::Stats& stats);
// The awaitable of joined().
Ref joined_awaitable(rt::watch::Receiver<JoinState> join);

}  // namespace lumo::py
