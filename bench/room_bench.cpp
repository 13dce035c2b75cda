// Rooms on the local room server over loopback: how long a join through the gateway takes
// (token exchange, QUIC and TLS handshake, CONNECT, room hello, "Joined"), and how many voice
// datagrams one client gets through the server to another per second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lumo/client/connection_pool.hpp"
#include "lumo/client/room.hpp"
#include "lumo/client/room_session_link.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/common/room_filter.hpp"
#include "lumo/testing/pki.hpp"
#include "lumo/testing/room_host.hpp"

namespace {

using namespace std::chrono_literals;
using lumo::client::RoomEvent;

struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  bool joined = false;
  uint64_t joins = 0;  // "Joined" messages so far
  lumo::rt::Duration last_delay{};  // the worker's latest backoff delay
  uint64_t datagrams = 0;
  uint64_t bytes = 0;

  void add(RoomEvent e) {
    std::lock_guard l(mutex);
    if (auto* r = std::get_if<lumo::client::RoomEventRpc>(&e)) {
      if (r->json.rfind(R"({"Joined":)", 0) == 0) {
        joined = true;
        ++joins;
      }
    } else if (auto* d = std::get_if<lumo::client::RoomEventDatagram>(&e)) {
      ++datagrams;
      bytes += d->bytes.size();
    }
    changed.notify_all();
  }
  template <typename Fn>
  bool wait(Fn done, std::chrono::milliseconds limit) {
    std::unique_lock l(mutex);
    return changed.wait_for(l, limit, done);
  }
};

lumo::rt::Task<void> recorded_sleep(std::shared_ptr<Counter> counter, lumo::rt::Duration d) {
  {
    std::lock_guard l(counter->mutex);
    counter->last_delay = d;
  }
  co_await lumo::rt::sleep(d);
}

// One room server, its trust and a connection pool for the whole program.
struct Setup {
  std::unique_ptr<lumo::testing::RoomHost> host;
  std::unique_ptr<lumo::testing::ScopedTrust> trust;
  std::shared_ptr<lumo::client::ConnectionPool> pool;

  ~Setup() {
    if (pool) pool->shutdown();
  }

  static Setup& get() {
    static std::unique_ptr<Setup> s = [] {
      auto s = std::make_unique<Setup>();
      auto host = lumo::testing::RoomHost::start();
      if (!host) throw std::runtime_error(host.error());
      s->host = std::move(*host);
      s->trust = std::make_unique<lumo::testing::ScopedTrust>(s->host->ca_file());
      auto pool = lumo::client::ConnectionPool::start();
      if (!pool) throw std::runtime_error(pool.error().message());
      s->pool = std::move(*pool);
      return s;
    }();
    return *s;
  }

  // Joins `room` through the gateway; `backoff` false skips the worker's delays, true waits
  // them and records each in the counter.
  std::pair<std::shared_ptr<lumo::client::Room>, std::shared_ptr<Counter>> join(const std::string& room,
                                                                               bool backoff) {
    auto counter = std::make_shared<Counter>();
    lumo::wire::HelloRoom hello;
    hello.token = host->gateway_token(room, "bench");
    auto downstream = std::make_shared<lumo::client::Downstream>([counter](RoomEvent e) { counter->add(std::move(e)); });
    lumo::client::RoomWorkerHooks hooks;
    if (!backoff) hooks.sleep = [](lumo::rt::Duration) -> lumo::rt::Task<void> { co_return; };
    else hooks.sleep = [counter](lumo::rt::Duration d) { return recorded_sleep(counter, d); };
    lumo::client::SessionPool sessions{pool->runtime(), pool->sessions()};
    auto r = lumo::client::Room::spawn(pool->runtime(), lumo::client::room_connect_fn(sessions), host->gateway_url(),
                                       std::move(hello), std::make_shared<lumo::PassThroughFilter>(), downstream,
                                       hooks);
    return {r, counter};
  }
};

// Join latency through the gateway. Arg 1: with the worker's first backoff delay (about
// 100 ms, as a user sees it); arg 0: the network part alone.
void BM_JoinThroughGateway(benchmark::State& state) {
  auto& s = Setup::get();
  const bool backoff = state.range(0) != 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto [room, counter] = s.join("join-bench", backoff);
    if (!counter->wait([&] { return counter->joined; }, 10s)) {
      state.SkipWithError("join timed out");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    room->close();
    for (int i = 0; i < 200 && !room->is_closed(); ++i) std::this_thread::sleep_for(1ms);
  }
}
BENCHMARK(BM_JoinThroughGateway)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Reconnect after the server drops the connection (arg: 0 QUIC close, 1 end of the CONNECT
// stream, 2 end of the room stream): from the drop to the next "Joined". The worker's backoff
// grows over a run of quick losses (200 ms, 200 ms, 500 ms, 1 s, 2 s, 2 s); `delay_ms` is
// its mean, `network_ms` the mean of the rest (loss detection, QUIC and TLS handshake with
// the reconnect token straight to the server, CONNECT, room hello).
void BM_ReconnectAfterDrop(benchmark::State& state) {
  auto& s = Setup::get();
  const auto how = static_cast<lumo::testing::DropKind>(state.range(0));
  const std::string room_name = "reconnect-bench-" + std::to_string(state.range(0));
  auto [room, counter] = s.join(room_name, true);
  if (!counter->wait([&] { return counter->joined; }, 10s)) {
    state.SkipWithError("join timed out");
    return;
  }
  auto token = s.host->send_reconnect_token(room_name, *room->own_peer_id());
  std::this_thread::sleep_for(50ms);  // the token has arrived
  double delays = 0, totals = 0;
  for (auto _ : state) {
    uint64_t before;
    {
      std::lock_guard l(counter->mutex);
      before = counter->joins;
    }
    auto peer = room->own_peer_id();
    auto start = std::chrono::steady_clock::now();
    if (!peer || !token || !s.host->drop(room_name, *peer, how)) {
      state.SkipWithError("drop failed");
      break;
    }
    if (!counter->wait([&] { return counter->joins > before; }, 10s)) {
      state.SkipWithError("rejoin timed out");
      break;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    totals += took;
    std::lock_guard l(counter->mutex);
    delays += std::chrono::duration<double>(counter->last_delay).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["delay_ms"] = n > 0 ? delays / n * 1e3 : 0;
  state.counters["network_ms"] = n > 0 ? (totals - delays) / n * 1e3 : 0;
  room->close();
}
BENCHMARK(BM_ReconnectAfterDrop)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

// One-way voice datagrams from one client through the server to another: batches of 200
// audio datagrams of the given payload size, each batch waited for (at most 200 ms) before
// the next; throughput counts what arrived, loss what did not.
void BM_DatagramThroughput(benchmark::State& state) {
  auto& s = Setup::get();
  const std::string room_name = "datagram-bench-" + std::to_string(state.range(0));
  auto [sender, sender_events] = s.join(room_name, false);
  auto [receiver, receiver_events] = s.join(room_name, false);
  if (!sender_events->wait([&] { return sender_events->joined; }, 10s) ||
      !receiver_events->wait([&] { return receiver_events->joined; }, 10s)) {
    state.SkipWithError("join timed out");
    return;
  }
  std::this_thread::sleep_for(50ms);  // the server has told both of each other

  lumo::wire::MediaHeader media;
  media.positions.push_back(lumo::wire::Position::from_raw(0, 16, 0, 0));
  lumo::wire::AudioPacket packet;
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
  packet.payload = payload;
  std::vector<uint8_t> datagram{0x00};
  if (!lumo::wire::Datagram::encode(lumo::wire::Datagram{lumo::wire::Datagram::Audio{media, packet}}, datagram)) {
    state.SkipWithError("encode failed");
    return;
  }
  constexpr int kBatch = 200;
  uint64_t sent = 0;
  uint64_t first = 0;
  {
    std::lock_guard l(receiver_events->mutex);
    first = receiver_events->datagrams;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) sender->send_datagram(datagram);
    sent += kBatch;
    receiver_events->wait([&] { return receiver_events->datagrams - first >= sent; }, 200ms);
  }
  uint64_t received, bytes;
  {
    std::lock_guard l(receiver_events->mutex);
    received = receiver_events->datagrams - first;
    bytes = receiver_events->bytes;
  }
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.counters["bytes_per_s"] = benchmark::Counter(static_cast<double>(received * datagram.size()),
                                                     benchmark::Counter::kIsRate);
  state.counters["loss"] = sent ? 1.0 - static_cast<double>(received) / static_cast<double>(sent) : 0.0;
  (void)bytes;
  sender->close();
  receiver->close();
}
BENCHMARK(BM_DatagramThroughput)->Arg(120)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
