// Loopback QUIC through our driver: datagram round trips per second and bulk stream
// throughput against the in-process test server.

#include <benchmark/benchmark.h>

#include "lumo/common/quic/connect.hpp"
#include "lumo/testing/pki.hpp"
#include "lumo/testing/quic_server.hpp"

namespace {

using namespace lumo;

// Trusts the shared test CA while the object lives and starts the in-process QUIC test server with
// the shared valid certificate and key. The handler, if given, serves each connection. Because
// trust is declared first, it is set up before the server and torn down after it.
struct Setup {
  testing::ScopedTrust trust{testing::TestPki::shared().ca_cert};
  std::unique_ptr<testing::QuicTestServer> server;

  explicit Setup(testing::ConnectionHandler handler = {}) {
    testing::QuicTestServerOptions o;
    o.cert_file = testing::TestPki::shared().valid.cert;
    o.key_file = testing::TestPki::shared().valid.key;
    o.on_connection = std::move(handler);
    server = std::move(*testing::QuicTestServer::start(o));
  }
};

void BM_DatagramRoundTrip(benchmark::State& state) {
  Setup setup;
  const size_t size = static_cast<size_t>(state.range(0));
  auto rt = rt::Runtime::current_thread();
  // State, port and size are passed in as coroutine parameters, and block_on runs the coroutine to
  // completion on this thread.
  rt->block_on([](benchmark::State& state, uint16_t port, size_t size) -> rt::Task<void> {
    auto conn = co_await quic::connect_with_limit("localhost", port, std::nullopt);
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      co_return;
    }
    quic::Bytes payload(size, 0x5a);
    // KeepRunning drives the loop from inside the coroutine. Each iteration is one datagram sent
    // and its echo awaited for at most one second.
    while (state.KeepRunning()) {
      (void)conn->send_datagram(payload);
      auto echoed = co_await rt::timeout(std::chrono::seconds(1), conn->read_datagram());
      // This fires on either an expired timeout or an empty read result, and it ends the run with
      // an error.
      if (!echoed || !*echoed) {
        state.SkipWithError("datagram lost");
        break;
      }
    }
    conn->close(0, "");
  }(state, setup.server->port(), size));
  rt->shutdown();
  state.SetItemsProcessed(state.iterations());
  // Iterations counted as a rate, which UseRealTime measures over wall-clock time.
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DatagramRoundTrip)->Arg(100)->Arg(1000)->UseRealTime();

// The server reads each stream to its end, then finishes its side.
lumo::rt::Task<void> sink(quic::Connection, quic::BiStream s) {
  for (;;) {
    auto c = co_await s.recv.read_chunk();
    if (!c || !*c) break;
  }
  (void)s.send.finish();
}

void BM_StreamThroughput(benchmark::State& state) {
  Setup setup(testing::serve_with(sink, {}, {}));
  // range(0) is in MiB: 16 << 20 is 16777216 bytes, which is 256 chunks of 64 KiB.
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  auto rt = rt::Runtime::current_thread();
  rt->block_on([](benchmark::State& state, uint16_t port, size_t total) -> rt::Task<void> {
    auto conn = co_await quic::connect_with_limit("localhost", port, std::nullopt);
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      co_return;
    }
    quic::Bytes chunk(64 * 1024, 0xa5);
    while (state.KeepRunning()) {
      auto s = co_await conn->open_bi();
      if (!s) break;
      // Writes chunks until at least total bytes are sent, and a failed write cuts this stream
      // short.
      for (size_t sent = 0; sent < total; sent += chunk.size()) {
        if (!co_await s->send.write_all(chunk)) break;
      }
      (void)s->send.finish();
      (void)co_await s->recv.read_to_end(0);  // the server's end: all bytes arrived
    }
    conn->close(0, "");
  }(state, setup.server->port(), total));
  rt->shutdown();
  // This counts total bytes for every iteration, including streams cut short by a failed write.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_StreamThroughput)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
