/*
 * Opens client QUIC connections. build_quic_client_config prepares TLS and transport settings.
 * establish binds a UDP socket on a system-chosen port, starts a client Core over it and waits for
 * the handshake, sorting any failure into a ConnectError kind. resolve_and_race turns a host into
 * addresses: a literal address is used directly, and a name goes to a resolver run on a blocking
 * thread. It then alternates IPv4 and IPv6 and races one staggered attempt per address, returning
 * the first success or the last failure. connect_with_limit puts one time limit on the lookup and
 * the race together.
 */
#include "lumo/common/quic/connect.hpp"

#include <asio/ip/address.hpp>

#include "lumo/common/error.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/log.hpp"
#include "quic/core.hpp"
#include "quic/udp_driver.hpp"

namespace lumo::quic {

namespace {

// QuicConnection shows the connection error; every other variant its text.
constexpr ErrorRow<ConnectError::Kind> kConnectErrorRows[] = {
    {ConnectError::Kind::QuicConnect, "QuicConnect", "{}"},
    {ConnectError::Kind::QuicConnection, "QuicConnection", "closed"},
    {ConnectError::Kind::QuicCipherSuite, "QuicCipherSuite", "{}"},
    {ConnectError::Kind::WebTransport, "WebTransport", "{}"},
    {ConnectError::Kind::TlsHandshake, "TlsHandshake", "failed to secure connection because {}"},
    {ConnectError::Kind::InvalidServerName, "InvalidServerName", "{}"},
    {ConnectError::Kind::IO, "IO", "{}"},
    {ConnectError::Kind::InvalidPath, "InvalidPath", "'{}' can not be encoded as path"},
};
// Compile-time check that the rows follow the order of ConnectError::Kind, so a new kind needs its
// row at the matching place.
static_assert(rows_in_kind_order(kConnectErrorRows));

}  // namespace

std::string ConnectError::message() const {
  const std::string_view row_text = error_row(kConnectErrorRows, kind).text;
  // QuicConnection carries a ConnectionError instead of text, so its message is that error's
  // message; only when none is attached does the row's plain "closed" stand.
  if (kind == Kind::QuicConnection) return connection ? connection->message() : std::string(row_text);
  return lumo::format(row_text, text);
}

std::string ConnectError::debug() const {
  const std::string_view name = error_row(kConnectErrorRows, kind).name;
  // Example: an IO error reads IO("no async runtime found"), while QuicConnection nests the
  // connection error's own debug form inside the parentheses.
  if (kind == Kind::QuicConnection) return lumo::format("{}({})", name, connection ? connection->debug() : "");
  return lumo::format("{}(\"{}\")", name, text);
}

std::string endpoint_text(const UdpEndpoint& e) {
  if (e.address().is_v6()) return lumo::format("[{}]:{}", e.address().to_string(), e.port());
  return lumo::format("{}:{}", e.address().to_string(), e.port());
}

Expected<QuicClientConfig, ConnectError> build_quic_client_config(bool allow_invalid_certificates,
                                                                  bool allow_invalid_hostnames) {
  // The only ALPN offered is h3; of the transport defaults, only the incoming unidirectional
  // stream limit and the connection id length are changed.
  QuicClientConfig c;
  c.tls = tls::build_tls_config({"h3"}, allow_invalid_certificates, allow_invalid_hostnames);
  c.transport = TransportConfig{};
  c.transport.max_incoming_uni_streams = 20;
  c.transport.cid_length = 1;
  return c;
}

rt::Task<Expected<Connection, ConnectError>> establish(UdpEndpoint target, std::string server_name,
                                                       std::optional<ConnectOptions> options,
                                                       std::optional<TransportConfig> transport) {
  using R = Expected<Connection, ConnectError>;
  const auto address = endpoint_text(target);
  log::trace(kConnectLogTarget, "trying to establish connection to '{}' at {}", server_name, address);
  auto fail = [&](ConnectError e) -> R {
    log::trace(kConnectLogTarget, "connecting to '{}' at {} failed; {}", server_name, address, e.message());
    return lumo::unexpected(std::move(e));
  };

  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_unique<asio::ip::udp::socket>(ex);
  asio::error_code ec;
  // The socket takes the target's family and binds to that family's unspecified address with port
  // 0, so the system picks the port. Open and bind share ec, so the single check below reports
  // whichever of them failed.
  socket->open(target.protocol(), ec);
  if (!ec) {
    auto any = target.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                        : asio::ip::address(asio::ip::address_v4::any());
    socket->bind(UdpEndpoint(any, 0), ec);
  }
  if (ec) co_return fail(ConnectError::with_text(ConnectError::Kind::IO, ec.message()));

  auto handle = rt::Handle::current();
  // The Core needs the runtime handle; outside a runtime the attempt fails as IO before any packet
  // is written.
  if (!handle) co_return fail(ConnectError::with_text(ConnectError::Kind::IO, "no async runtime found"));

  auto opts = options.value_or(ConnectOptions{});
  auto config = build_quic_client_config(opts.allow_invalid_certificates, opts.allow_invalid_hostnames);
  if (!config) co_return fail(config.error());
  // A transport config passed in replaces the built one whole, including the stream limit and id
  // length set above.
  if (transport) config->transport = *transport;

  auto trust = tls::load_client_trust();
  std::shared_ptr<tls::Credentials> creds;
  // Without loadable system trust, empty credentials are used, but only when invalid certificates
  // are allowed; otherwise the loading error becomes a TlsHandshake failure.
  if (trust) {
    creds = *trust;
  } else if (opts.allow_invalid_certificates) {
    creds = std::make_shared<tls::Credentials>();
  } else {
    co_return fail(ConnectError::with_text(ConnectError::Kind::TlsHandshake, trust.error()));
  }

  // The bound endpoint is read before the socket moves into the driver, because init_client needs
  // it for the first path.
  auto local = socket->local_endpoint(ec);
  if (ec) co_return fail(ConnectError::with_text(ConnectError::Kind::IO, ec.message()));
  auto driver = std::make_shared<detail::UdpDriver>(ex, std::move(socket));
  auto core = std::make_shared<detail::Core>(*handle, ex, detail::Core::Role::Client, config->transport,
                                             std::move(driver), true);
  if (auto r = core->state().init_client(local, target, server_name, config->tls, creds, detail::now_ns()); !r) {
    // The missing-cipher-suite refusal is told apart by its exact text; any other refusal to start
    // is QuicConnect.
    auto kind = r.error() == "no initial cipher suite found" ? ConnectError::Kind::QuicCipherSuite
                                                             : ConnectError::Kind::QuicConnect;
    co_return fail(ConnectError::with_text(kind, r.error()));
  }
  log::trace(kConnectLogTarget, "created endpoint with local address {}", endpoint_text(local));
  core->start();
  Connection conn(core, core->token());
  // handshake yields nothing on success, or else the ConnectionError that ended the handshake.
  auto err = co_await core->handshake();
  if (!err) {
    log::trace(kConnectLogTarget, "established connection to '{}' at {}", server_name, address);
    co_return conn;
  }
  // A refusal by this side's own TLS stack (a TLS alert we raised) is a TLS failure; any
  // other end of the handshake, including the peer's alerts, is a connection error.
  if (err->kind == ConnectionError::Kind::TransportError && err->code >= 0x100 && err->code <= 0x1ff) {
    co_return fail(ConnectError::with_text(ConnectError::Kind::TlsHandshake, err->reason));
  }
  co_return fail(ConnectError::quic_connection(*err));
}

// Reorders in place so that even positions hold IPv4 and odd positions IPv6 for as long as both
// families remain. At each misplaced position, the next address of the wanted family is swapped
// in. Example: [v6a, v6b, v4a] becomes [v4a, v6b, v6a]. Swaps can reverse the order within a
// family, as v6a and v6b show.
void interleave_families(std::vector<UdpEndpoint>& a) {
  for (size_t i = 0; i < a.size(); ++i) {
    bool want_v4 = i % 2 == 0;
    if (a[i].address().is_v4() == want_v4) continue;
    size_t j = i + 1;
    while (j < a.size() && a[j].address().is_v4() != want_v4) ++j;
    // Every address from here on is of one family, so no later swap could make them alternate.
    if (j == a.size()) return;
    std::swap(a[i], a[j]);
  }
}

namespace {
rt::Task<void> run_attempt(AttemptFn attempt, UdpEndpoint address, uint32_t index, rt::Duration stagger,
                           rt::unbounded::Sender<std::pair<uint32_t, Expected<Connection, ConnectError>>> out) {
  // Attempt i waits i stagger periods from its spawn, not from an earlier attempt's failure: with
  // a 250 ms stagger, index 2 starts after 500 ms.
  if (index > 0 && stagger.count() > 0) co_await rt::sleep(stagger * index);
  auto r = co_await attempt(address, index);
  // Each attempt reports through the channel, success or failure, tagged with its index.
  out.send({index, std::move(r)});
}
}  // namespace

rt::Task<Expected<Connection, ConnectError>> race_attempts(std::vector<UdpEndpoint> addresses, AttemptFn attempt,
                                                           rt::Duration stagger) {
  using R = Expected<Connection, ConnectError>;
  if (addresses.empty()) {
    co_return lumo::unexpected(ConnectError::with_text(ConnectError::Kind::InvalidServerName, "no addresses found"));
  }
  auto handle = rt::Handle::current();
  if (!handle) co_return lumo::unexpected(ConnectError::with_text(ConnectError::Kind::IO, "no async runtime found"));
  auto [tx, rx] = rt::unbounded::channel<std::pair<uint32_t, R>>();
  // Aborts every spawned attempt when the race coroutine leaves this scope, so attempts that are
  // still sleeping or connecting stop once the result is chosen.
  struct AbortAll {
    std::vector<rt::AbortHandle> tasks;
    ~AbortAll() {
      for (auto& t : tasks) t.abort();
    }
  } attempts;
  for (uint32_t i = 0; i < addresses.size(); ++i) {
    attempts.tasks.push_back(rt::spawn(*handle, run_attempt(attempt, addresses[i], i, stagger, tx)).abort_handle());
  }
  // The race drops its own sender, so the channel closes once every attempt's sender is gone and
  // recv then yields nothing.
  tx.reset();
  size_t running = addresses.size();
  for (;;) {
    auto item = co_await rx.recv();
    // The channel closed without delivering a deciding result; this is reported as a locally
    // closed connection with code 0.
    if (!item) {
      co_return lumo::unexpected(
          ConnectError::quic_connection(ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}}));
    }
    // The first success wins at once. Failures are counted down, and only the failure of the last
    // attempt to report is returned.
    if (item->second || --running == 0) co_return std::move(item->second);
  }
}

// A blocking lookup on its own io_context, which resolve_and_race runs through spawn_blocking; the
// port is passed as the service, so each endpoint comes back with it.
Expected<std::vector<UdpEndpoint>, std::string> system_resolve(const std::string& host, uint16_t port) {
  asio::io_context ctx;
  asio::ip::udp::resolver resolver(ctx);
  asio::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return lumo::unexpected(ec.message());
  std::vector<UdpEndpoint> out;
  for (auto& r : results) out.push_back(r.endpoint());
  return out;
}

rt::Task<Expected<Connection, ConnectError>> resolve_and_race(std::string host, uint16_t port,
                                                              std::optional<ConnectOptions> options, Resolver resolver,
                                                              AttemptFn attempt) {
  log::trace(kConnectLogTarget, "trying to resolve '{}:{}'", host, port);
  std::vector<UdpEndpoint> addresses;
  std::string bare = host;
  // Brackets around an IPv6 literal, as in "[::1]", are stripped so it parses as an address; this
  // bare form is also the server name that establish gets.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  asio::error_code ec;
  auto literal = asio::ip::make_address(bare, ec);
  if (!ec) {
    addresses.emplace_back(literal, port);
  } else {
    if (!resolver) resolver = system_resolve;
    // Named, not a temporary inside the co_await: g++ 12 mishandles such temporaries.
    auto lookup = [resolver, name = std::make_shared<std::string>(bare), port] { return resolver(*name, port); };
    auto pending = rt::spawn_blocking(std::move(lookup));
    auto r = co_await std::move(pending);
    // A lookup error and an empty result both count as InvalidServerName; a literal address skips
    // the lookup entirely.
    if (!r) co_return lumo::unexpected(ConnectError::with_text(ConnectError::Kind::InvalidServerName, r.error()));
    addresses = std::move(*r);
    if (addresses.empty()) {
      co_return lumo::unexpected(ConnectError::with_text(ConnectError::Kind::InvalidServerName, "no addresses found"));
    }
  }
  interleave_families(addresses);
  if (log::enabled(log::Level::Trace)) {
    std::string list;
    for (auto& a : addresses) list += (list.empty() ? "" : ", ") + endpoint_text(a);
    log::trace(kConnectLogTarget, "resolved '{}' to {}", host, list);
  }
  // Without an injected attempt function, each address is tried with establish using the caller's
  // options and the default transport.
  if (!attempt) {
    // The stagger happens in the race; each attempt then connects at once.
    attempt = [bare, options](UdpEndpoint a, uint32_t) { return establish(a, bare, options); };
  }
  co_return co_await race_attempts(std::move(addresses), std::move(attempt), kAttemptStagger);
}

rt::Task<Expected<Connection, ConnectError>> connect_with_limit(std::string host, uint16_t port,
                                                                std::optional<ConnectOptions> options,
                                                                rt::Duration limit, Resolver resolver,
                                                                AttemptFn attempt) {
  // The limit covers name resolution and the whole race; if it runs out, the result is a TimedOut
  // connection error with code 0.
  auto r = co_await rt::timeout(limit, resolve_and_race(std::move(host), port, options, std::move(resolver),
                                                        std::move(attempt)));
  if (!r) {
    co_return lumo::unexpected(
        ConnectError::quic_connection(ConnectionError{ConnectionError::Kind::TimedOut, 0, {}}));
  }
  co_return std::move(*r);
}

}  // namespace lumo::quic
