/*
 * Runs a QUIC test server on a thread of its own with a single-threaded runtime. start binds on
 * loopback, gets the bound endpoint back over one oneshot channel and blocks until it arrives.
 * stop sends on a second oneshot, which ends the accept loop, closes the server and lets the
 * thread be joined. Each accepted connection gets a watcher that records its close reason and
 * wakes waiters, plus the connection handler, which by default serve_with builds from the echo
 * handlers. Counters live in a Shared block behind a mutex; getters query the live server while it
 * exists and a snapshot taken at shutdown afterwards.
 */
#include "lumo/testing/quic_server.hpp"

#include <pthread.h>

#include <condition_variable>

namespace lumo::testing {

// Sends each chunk back on the same stream's send side until a read fails or yields an empty
// result, then finishes the send side. A failed write returns at once without finishing.
rt::Task<void> echo_bi(quic::Connection, quic::BiStream stream) {
  for (;;) {
    auto chunk = co_await stream.recv.read_chunk();
    if (!chunk || !*chunk) break;
    if (!co_await stream.send.write_all(std::move(**chunk))) co_return;
  }
  (void)stream.send.finish();
}

// Reads the whole stream, capped at 64 * 1024 * 1024 = 67,108,864 bytes, then opens a new
// unidirectional stream and writes the data back on it. The stream is finished only when the write
// succeeded, and any failed step just ends the task.
rt::Task<void> echo_uni(quic::Connection conn, quic::RecvStream stream) {
  auto data = co_await stream.read_to_end(64 * 1024 * 1024);
  if (!data) co_return;
  auto out = co_await conn.open_uni();
  if (!out) co_return;
  if (co_await out->write_all(std::move(*data))) (void)out->finish();
}

// A peer may send an empty datagram; it is not answered (an empty one is never sent).
void echo_datagram(quic::Connection conn, quic::Bytes data) {
  if (!data.empty()) (void)conn.send_datagram(std::move(data));
}

namespace {
// Each accepted stream gets its own spawned task, so a slow handler never holds up the next
// accept. The loop ends when accepting fails; with a null handler, streams are accepted and
// dropped.
rt::Task<void> accept_bi_loop(quic::Connection conn, BiStreamHandler bi) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    if (bi) rt::spawn(bi(conn, std::move(*s)));
  }
}
rt::Task<void> accept_uni_loop(quic::Connection conn, UniStreamHandler uni) {
  for (;;) {
    auto s = co_await conn.accept_uni();
    if (!s) co_return;
    if (uni) rt::spawn(uni(conn, std::move(*s)));
  }
}
// Unlike the stream loops, the handler is called inline, so datagrams are handled one at a time in
// arrival order.
rt::Task<void> datagram_loop(quic::Connection conn, DatagramHandler dgram) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;
    if (dgram) dgram(conn, std::move(*d));
  }
}
}  // namespace

// The two stream loops are spawned detached, and the returned task lasts exactly as long as the
// datagram loop. Each connection gets its own copies of the three handlers.
ConnectionHandler serve_with(BiStreamHandler bi, UniStreamHandler uni, DatagramHandler dgram) {
  return [bi, uni, dgram](quic::Connection conn) -> rt::Task<void> {
    rt::spawn(accept_bi_loop(conn, bi));
    rt::spawn(accept_uni_loop(conn, uni));
    co_await datagram_loop(conn, dgram);
  };
}

// ---------------------------------------------------------------------------------------

struct QuicTestServer::Shared {
  // Guards every field below; it is mutable so the const getters can lock it.
  mutable std::mutex mutex;
  // Notified each time a close reason is appended; wait_for_closes sleeps on it.
  mutable std::condition_variable cv;
  std::vector<quic::ConnectionError> closes;
  size_t accepted = 0;
  // Along with failures, this is filled only at shutdown and is served once `server` has been
  // reset.
  size_t handshakes = 0;
  std::vector<quic::ConnectionError> failures;
  // Set after a successful bind and reset when the server thread shuts down; while it is set,
  // getters read live values through it.
  std::shared_ptr<quic::Server> server;
  // Taken out by the first stop(), so later calls find it empty and only join.
  std::optional<rt::oneshot::Sender<std::monostate>> stop;
};

Expected<std::unique_ptr<QuicTestServer>, std::string> QuicTestServer::start(QuicTestServerOptions options) {
  std::unique_ptr<QuicTestServer> self(new QuicTestServer());
  auto shared = std::make_shared<Shared>();
  self->shared_ = shared;
  // With no handler given, every connection is echoed: bidirectional streams in place,
  // unidirectional ones on a new stream, and datagrams as they come.
  if (!options.on_connection) options.on_connection = serve_with(echo_bi, echo_uni, echo_datagram);

  auto [ready_tx, ready_rx] = rt::oneshot::channel<Expected<quic::UdpEndpoint, std::string>>();
  auto [stop_tx, stop_rx] = rt::oneshot::channel<std::monostate>();
  shared->stop.emplace(std::move(stop_tx));
  auto runtime = std::shared_ptr<rt::Runtime>(rt::Runtime::current_thread());
  self->handle_ = runtime->handle();

  // The thread owns the options and both channel ends; the runtime and `shared` are co-owned with
  // the caller side through shared pointers.
  self->thread_ = std::thread([runtime, shared, options = std::move(options), ready_tx = std::move(ready_tx),
                               stop_rx = std::move(stop_rx)]() mutable {
    pthread_setname_np(pthread_self(), "lumo test quic");
    auto main = [](QuicTestServerOptions options, std::shared_ptr<Shared> shared,
                   rt::oneshot::Sender<Expected<quic::UdpEndpoint, std::string>> ready,
                   rt::oneshot::Receiver<std::monostate> stop) -> rt::Task<void> {
      asio::error_code ec;
      auto address = asio::ip::make_address(options.host, ec);
      // An unparsable host fails here too, and start reports it through the ready channel.
      if (ec || !address.is_loopback()) {
        ready.send(lumo::unexpected(std::string("test servers listen on loopback only")));
        co_return;
      }
      quic::ServerConfig config;
      config.cert_file = options.cert_file;
      config.key_file = options.key_file;
      config.transport = options.transport;
      config.refuse_handshakes = options.refuse_handshakes;
      config.retry = options.retry;
      auto server = quic::Server::bind(quic::UdpEndpoint(address, options.port), config);
      if (!server) {
        ready.send(lumo::unexpected(server.error()));
        co_return;
      }
      {
        // The server is published before `ready` is sent, so when start returns the getters
        // already see it.
        std::lock_guard l(shared->mutex);
        shared->server = *server;
      }
      ready.send((*server)->local_endpoint());
      auto accept_loop = [](std::shared_ptr<quic::Server> server, std::shared_ptr<Shared> shared,
                            ConnectionHandler handler) -> rt::Task<void> {
        for (;;) {
          auto conn = co_await server->accept();
          if (!conn) co_return;
          {
            std::lock_guard l(shared->mutex);
            // Counted before the handler runs, so a connection counts even if its handler ends at
            // once.
            ++shared->accepted;
          }
          // Runs separately from the handler, so a close reason is recorded even when the handler
          // has already returned.
          auto watch = [](quic::Connection c, std::shared_ptr<Shared> shared) -> rt::Task<void> {
            auto why = co_await c.closed();
            std::lock_guard l(shared->mutex);
            shared->closes.push_back(why);
            shared->cv.notify_all();
          };
          rt::spawn(watch(*conn, shared));
          rt::spawn(handler(*conn));
        }
      };
      using namespace asio::experimental::awaitable_operators;
      // Waits on whichever finishes first: the accept loop (the server stopped accepting) or the
      // stop signal. The server is closed in either case.
      co_await (accept_loop(*server, shared, options.on_connection) || stop.recv());
      (*server)->close();
      std::lock_guard l(shared->mutex);
      // Takes a snapshot before the reset below, so the getters keep answering after the thread
      // ends.
      shared->handshakes = (*server)->handshakes_started();
      shared->failures = (*server)->handshake_failures();
      shared->server.reset();
    };
    // Exceptions are swallowed so that runtime shutdown still runs. If the ready sender was never
    // used, the receive in start comes back empty.
    try {
      runtime->block_on(main(std::move(options), shared, std::move(ready_tx), std::move(stop_rx)));
    } catch (...) {
    }
    runtime->shutdown();
  });

  // Blocks until the server thread reports either a bound endpoint or an error.
  auto ready = ready_rx.blocking_recv();
  if (!ready || !*ready) {
    // Also joins the thread, which has already ended or ends on the stop signal.
    self->stop();
    return lumo::unexpected(ready ? ready->error() : std::string("test server thread ended"));
  }
  self->endpoint_ = **ready;
  return self;
}

QuicTestServer::~QuicTestServer() { stop(); }

// Can be called more than once: only the first call finds a sender to signal, and join is skipped
// once the thread has been joined.
void QuicTestServer::stop() {
  std::optional<rt::oneshot::Sender<std::monostate>> stop;
  {
    std::lock_guard l(shared_->mutex);
    stop = std::move(shared_->stop);
    // Moving out of an optional leaves it engaged, so it is reset explicitly for later calls to
    // see it as empty.
    shared_->stop.reset();
  }
  // Sent outside the lock, and before joining, because the server thread needs that same mutex to
  // finish.
  if (stop) stop->send(std::monostate{});
  if (thread_.joinable()) thread_.join();
}

std::vector<quic::ConnectionError> QuicTestServer::close_reasons() const {
  std::lock_guard l(shared_->mutex);
  return shared_->closes;
}

size_t QuicTestServer::connections_accepted() const {
  std::lock_guard l(shared_->mutex);
  return shared_->accepted;
}

size_t QuicTestServer::handshakes_started() const {
  std::lock_guard l(shared_->mutex);
  return shared_->server ? shared_->server->handshakes_started() : shared_->handshakes;
}

rt::Clock::time_point QuicTestServer::last_handshake_started() const {
  std::lock_guard l(shared_->mutex);
  // After stop this returns a default-constructed time point, because this value is not kept in
  // the snapshot.
  return shared_->server ? shared_->server->last_handshake_started() : rt::Clock::time_point();
}

size_t QuicTestServer::retries_sent() const {
  std::lock_guard l(shared_->mutex);
  // Reads 0 once stopped, for the same reason.
  return shared_->server ? shared_->server->retries_sent() : 0;
}

std::vector<quic::ConnectionError> QuicTestServer::handshake_failures() const {
  std::lock_guard l(shared_->mutex);
  return shared_->server ? shared_->server->handshake_failures() : shared_->failures;
}

// Counts close reasons across all connections, including those recorded before the call. For
// example, with one already recorded, n = 2 waits for one more close; it returns false if `limit`
// passes first.
bool QuicTestServer::wait_for_closes(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(shared_->mutex);
  return shared_->cv.wait_for(l, limit, [&] { return shared_->closes.size() >= n; });
}

}  // namespace lumo::testing
