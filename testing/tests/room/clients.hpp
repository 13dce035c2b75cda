#pragma once
// Room clients for the end-to-end tests: rooms of one connection pool joined to a local
// `RoomHost`, each with a recorder of its events that tests can wait on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumo/client/connection_pool.hpp"
#include "lumo/client/room.hpp"
#include "lumo/client/room_session_link.hpp"
#include "lumo/client/socket.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/common/room_filter.hpp"
#include "lumo/common/runtime/runtime.hpp"
#include "lumo/testing/pki.hpp"
#include "lumo/testing/room_host.hpp"
#include "lumo/testing/wait.hpp"

namespace lumo::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything one room delivered, in order, with the time of each status change.
struct RoomEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Clock::time_point>> statuses;  // "Joined:", ...
  std::vector<std::optional<uint32_t>> own_peer_id_at_status;       // the room's own peer id then
  std::vector<std::string> rpcs;
  std::vector<client::RoomEventDatagram> datagrams;
  std::vector<client::RoomEventSocketMessage> socket_messages;

  void add(client::RoomEvent e) {
    std::lock_guard l(mutex);
    if (auto* s = std::get_if<client::RoomEventStatusChanged>(&e)) {
      static const char* names[] = {"Joining", "Joined", "Closed"};
      statuses.emplace_back(std::string(names[static_cast<int>(s->status)]) + ":" + s->message, Clock::now());
      own_peer_id_at_status.push_back(s->room ? s->room->own_peer_id() : std::nullopt);
    } else if (auto* r = std::get_if<client::RoomEventRpc>(&e)) {
      rpcs.push_back(r->json);
    } else if (auto* d = std::get_if<client::RoomEventDatagram>(&e)) {
      d->room.reset();  // the recorder must not keep its room alive
      datagrams.push_back(std::move(*d));
    } else if (auto* m = std::get_if<client::RoomEventSocketMessage>(&e)) {
      socket_messages.push_back(std::move(*m));
    }
    changed.notify_all();
  }

  // Waits until `check` holds (called under the lock); false after `limit`.
  bool wait(const std::function<bool()>& check, std::chrono::milliseconds limit = wait_limit()) {
    std::unique_lock l(mutex);
    return changed.wait_for(l, limit, check);
  }

  // Whether `json` has arrived (takes the lock: the pool thread appends meanwhile).
  bool has_rpc(const std::string& json) {
    std::lock_guard l(mutex);
    return holds_rpc(json);
  }
  bool wait_rpc(const std::string& json, std::chrono::milliseconds limit = wait_limit()) {
    return wait([&] { return holds_rpc(json); }, limit);
  }
  // The status changes so far (takes the lock).
  size_t status_count() {
    std::lock_guard l(mutex);
    return statuses.size();
  }
  // Call with the lock held (as `wait` calls its check).
  size_t count_status(const std::string& status) {
    size_t n = 0;
    for (const auto& [s, t] : statuses) n += s == status;
    return n;
  }
  std::vector<std::string> status_names() {
    std::lock_guard l(mutex);
    std::vector<std::string> out;
    for (const auto& [s, t] : statuses) out.push_back(s);
    return out;
  }

 private:
  bool holds_rpc(const std::string& json) const { return std::find(rpcs.begin(), rpcs.end(), json) != rpcs.end(); }
};

// The backoff delays a room chose, each with the time its wait began. `hooks()` waits on the
// runtime's timer as a room without hooks does; it only writes the delay down first, so a
// test can check the delay the client chose apart from how late a loaded machine runs it.
struct BackoffDelays {
  std::mutex mutex;
  std::vector<std::pair<std::chrono::nanoseconds, Clock::time_point>> waits;

  client::RoomWorkerHooks hooks(const std::shared_ptr<BackoffDelays>& self) {
    client::RoomWorkerHooks h;
    h.sleep = [self](rt::Duration d) { return wait(self, d); };
    return h;
  }
  size_t count() {
    std::lock_guard l(mutex);
    return waits.size();
  }
  std::pair<std::chrono::nanoseconds, Clock::time_point> at(size_t i) {
    std::lock_guard l(mutex);
    return waits.at(i);
  }

 private:
  static rt::Task<void> wait(std::shared_ptr<BackoffDelays> self, rt::Duration d) {
    {
      std::lock_guard l(self->mutex);
      self->waits.emplace_back(std::chrono::duration_cast<std::chrono::nanoseconds>(d), Clock::now());
    }
    co_await rt::sleep(d);
  }
};

// Packed user data: the MessagePack encoding of {"name": name}.
inline std::vector<uint8_t> user_data_of(const std::string& name) {
  return wire::encode_msgpack(
      wire::MsgpackValue::map({{wire::MsgpackValue::string("name"), wire::MsgpackValue::string(name)}}));
}

// A voice datagram as the room sends it: the 0x00 prefix, kind 0 with sender `sender` and
// one position per channel given (at x = channel + 1).
inline std::vector<uint8_t> voice_datagram(uint32_t sender, std::vector<uint8_t> channels) {
  wire::MediaHeader header;
  header.peer_id = sender;
  for (uint8_t c : channels) header.positions.push_back(wire::Position::from_raw(c, 16 * (c + 1), 0, 0));
  std::vector<uint8_t> out{0x00};
  EXPECT_TRUE(wire::Datagram::encode(wire::Datagram{wire::Datagram::HeaderOnly{header}}, out));
  return out;
}

class RoomClients {
 public:
  explicit RoomClients(RoomHost& host) : host_(host), trust_(host.ca_file()) {
    auto pool = client::ConnectionPool::start();
    EXPECT_TRUE(pool);
    pool_ = std::move(*pool);
  }
  ~RoomClients() {
    for (auto& r : rooms_) r->close();
    rooms_.clear();
    if (pool_) pool_->shutdown();
  }

  struct Client {
    std::shared_ptr<client::Room> room;
    std::shared_ptr<RoomEvents> events;
  };

  // Joins `room` through the gateway as `user` with user data {"name": user}.
  Client join(const std::string& room, const std::string& user,
              std::shared_ptr<RoomFilter> filter = std::make_shared<PassThroughFilter>(),
              client::RoomWorkerHooks hooks = {}) {
    wire::HelloRoom hello;
    hello.token = host_.gateway_token(room, user);
    hello.user_data = wire::UserData::binary(user_data_of(user));
    return spawn(std::move(hello), host_.gateway_url(), std::move(filter), std::move(hooks));
  }

  Client spawn(wire::HelloRoom hello, std::optional<std::string> gateway,
               std::shared_ptr<RoomFilter> filter = std::make_shared<PassThroughFilter>(),
               client::RoomWorkerHooks hooks = {}) {
    auto events = std::make_shared<RoomEvents>();
    auto downstream = std::make_shared<client::Downstream>([events](client::RoomEvent e) { events->add(std::move(e)); });
    client::SessionPool sessions{pool_->runtime(), pool_->sessions()};
    client::RoomConnectFn connect = client::room_connect_fn(sessions);
    if (session_open_limit_) {
      connect = [connect, limit = *session_open_limit_](client::RoomConnector& c) {
        c.session_open_limit = limit;
        return connect(c);
      };
    }
    auto room = client::Room::spawn(pool_->runtime(), std::move(connect), std::move(gateway), std::move(hello),
                                    std::move(filter), downstream, std::move(hooks));
    rooms_.push_back(room);
    return Client{room, events};
  }

  // Gives the session open of rooms spawned from now on `limit` instead of its 5 s: for joins
  // whose hello is megabytes long, which a loaded machine under the sanitizers can take longer
  // than 5 s to send, where a timed-out attempt would join again under the next peer id.
  void set_session_open_limit(std::chrono::milliseconds limit) { session_open_limit_ = limit; }

  client::ConnectionPool& pool() { return *pool_; }
  // Lets the pool go without a shutdown, as its last holder (the rooms hold it weakly).
  void release_pool() { pool_.reset(); }

 private:
  RoomHost& host_;
  ScopedTrust trust_;
  std::shared_ptr<client::ConnectionPool> pool_;
  std::optional<std::chrono::milliseconds> session_open_limit_;
  std::vector<std::shared_ptr<client::Room>> rooms_;
};

// Waits for the room's "Joined" message and returns the own peer id it carried.
inline std::optional<uint32_t> wait_joined(RoomClients::Client& c, std::chrono::milliseconds limit = wait_limit()) {
  std::optional<uint32_t> id;
  c.events->wait(
      [&] {
        for (const auto& r : c.events->rpcs)
          if (r.rfind(R"({"Joined":)", 0) == 0) return true;
        return false;
      },
      limit);
  return c.room->own_peer_id();
}

// Polls `check` until it holds, at most the wait limit; whether it does.
inline bool poll_until(const std::function<bool()>& check) {
  const auto deadline = Clock::now() + wait_limit();
  while (!check() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return check();
}

inline std::unique_ptr<RoomHost> start_host(RoomHostOptions options = {}) {
  auto host = RoomHost::start(std::move(options));
  EXPECT_TRUE(host) << (host ? "" : host.error());
  return host ? std::move(*host) : nullptr;
}

}  // namespace lumo::testing
