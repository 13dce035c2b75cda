/*
 * Serves QUIC connections over one UDP socket that all of them share. Each received datagram is
 * routed by its destination connection id through `by_cid` to a live connection. Otherwise the
 * datagram may be a new client's first Initial, which can first be answered with a Retry whose
 * token must come back. A new `Core` keeps `by_cid` up to date through its id callback. A detached
 * coroutine waits for its handshake and then sends the connection to `accept` through an unbounded
 * channel. The end of each receive batch flushes every live connection. `close`, also run by the
 * shutdown hook, ends the connections, the socket and the channel.
 */
#include "lumo/common/quic/server.hpp"

#include <array>
#include <map>
#include <mutex>

#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/core.hpp"
#include "quic/udp_driver.hpp"

namespace lumo::quic {

struct Server::Impl {
  Impl(rt::Handle h, rt::Executor e, ServerConfig c) : handle(std::move(h)), ex(e), config(std::move(c)) {}
  rt::Handle handle;
  rt::Executor ex;
  ServerConfig config;
  std::shared_ptr<tls::Credentials> creds;
  std::shared_ptr<detail::UdpDriver> driver;  // shared with every connection of this server
  std::map<std::string, std::weak_ptr<detail::Core>> by_cid;  // connection id bytes as key
  // The connections that batch ends flush and `close` closes. They are held weakly, so ended ones
  // are pruned.
  std::vector<std::weak_ptr<detail::Core>> cores;
  rt::unbounded::Sender<Connection> accepted_tx;
  rt::unbounded::Receiver<Connection> accepted_rx;
  bool closed = false;
  uint64_t hook = 0;
  mutable std::mutex failures_mutex;
  // Filled by `await_handshake` and read from any thread, hence the mutex.
  std::vector<ConnectionError> failures;
  std::array<uint8_t, 32> retry_secret{};  // keys the Retry tokens of this server
};

namespace {

// A Retry token older than ten seconds fails verification.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// Answers a first Initial with a Retry carrying a token bound to the client's address and
// its original destination id.
void send_retry(Server::Impl& impl, const ngtcp2_pkt_hd& hd, const UdpEndpoint& from) {
  uint8_t scid_bytes[NGTCP2_MAX_CIDLEN];
  // The server's new id uses the configured length, capped at the largest id length.
  size_t scid_len = std::min<size_t>(impl.config.transport.cid_length, NGTCP2_MAX_CIDLEN);
  // Without randomness no Retry is sent, and the Initial is simply not answered.
  if (!detail::random_bytes(scid_bytes, scid_len)) return;
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_bytes, scid_len);
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  // The token ties the client's address, the new server id and the original destination id to the
  // current time.
  auto token_len = ngtcp2_crypto_generate_retry_token(token.data(), impl.retry_secret.data(), impl.retry_secret.size(),
                                                      hd.version, from.data(), from.size(), &scid, &hd.dcid,
                                                      detail::now_ns());
  if (token_len < 0) return;
  std::array<uint8_t, 1280> packet;
  auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                     static_cast<size_t>(token_len));
  // If the Retry cannot be written, nothing is sent.
  if (n < 0) return;
  impl.driver->send(packet.data(), static_cast<size_t>(n), from);
}

}  // namespace

Server::Server(rt::Handle h, rt::Executor ex, ServerConfig config)
    : impl_(std::make_unique<Impl>(std::move(h), ex, std::move(config))) {
  auto [tx, rx] = rt::unbounded::channel<Connection>();
  impl_->accepted_tx = std::move(tx);
  impl_->accepted_rx = std::move(rx);
}

Server::~Server() {
  if (impl_) impl_->handle.remove_shutdown_hook(impl_->hook);
}

Expected<std::shared_ptr<Server>, std::string> Server::bind(const UdpEndpoint& local, ServerConfig config) {
  auto handle = rt::Handle::current();
  if (!handle) return lumo::unexpected(std::string("no async runtime found"));
  auto creds = tls::load_server_credentials(config.cert_file, config.key_file);
  if (!creds) return lumo::unexpected(creds.error());
  auto ex = handle->executor();
  std::shared_ptr<Server> s(new Server(*handle, ex, std::move(config)));
  s->impl_->creds = *creds;
  // A fresh secret per server, so tokens made by another server do not verify here.
  if (!detail::random_bytes(s->impl_->retry_secret.data(), s->impl_->retry_secret.size()))
    return lumo::unexpected(std::string(detail::kNoRandomness));
  auto driver = detail::UdpDriver::bind(ex, local);
  if (!driver) return lumo::unexpected(driver.error());
  s->impl_->driver = *driver;
  auto bound = s->impl_->driver->local_endpoint();
  if (!bound) return lumo::unexpected(bound.error());
  s->local_ = *bound;
  std::weak_ptr<Server> weak = s;
  // Weak, so the hook does not keep the server alive.
  s->impl_->hook = handle->add_shutdown_hook([weak] {
    if (auto srv = weak.lock()) srv->close();
  });
  // The receiving keeps the server alive until it closes.
  s->impl_->driver->start(detail::PacketPath::Receiver{
      [s](const uint8_t* data, size_t size, const UdpEndpoint& from) { s->on_packet(data, size, from); },
      [s] { s->flush_connections(); }});
  // The receiver captured `s`, so the server lives until its driver closes and lets go of the
  // receiver.
  return s;
}

std::vector<ConnectionError> Server::handshake_failures() const {
  std::lock_guard l(impl_->failures_mutex);
  return impl_->failures;
}

rt::Task<std::optional<Connection>> Server::accept() {
  auto self = shared_from_this();
  co_return co_await impl_->accepted_rx.recv();
}

void Server::close() {
  // A second call does nothing.
  if (impl_->closed) return;
  impl_->closed = true;
  for (auto& w : impl_->cores) {
    if (auto c = w.lock()) c->close(0, "server closing");
  }
  impl_->cores.clear();
  impl_->by_cid.clear();
  impl_->driver->close();
  impl_->accepted_rx.close();
  impl_->accepted_tx.reset();
}

void Server::flush_connections() {
  // Send what the packets of one batch caused, once per connection.
  for (auto& w : impl_->cores) {
    if (auto c = w.lock()) {
      if (!c->is_closed()) c->flush();
    }
  }
  // Expired and closed connections are removed after the flush, so the list does not grow with
  // ended connections.
  std::erase_if(impl_->cores, [](auto& w) {
    auto c = w.lock();
    return !c || c->is_closed();
  });
}

void Server::on_packet(const uint8_t* data, size_t size, const UdpEndpoint& from) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, impl_->config.transport.cid_length);
  if (rv != 0) return;  // version negotiation is not offered: one version only
  // The destination id bytes become the map key, the same form `on_cid` uses.
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  auto it = impl_->by_cid.find(dcid);
  if (it != impl_->by_cid.end()) {
    auto core = it->second.lock();
    if (core && !core->is_closed()) {
      core->on_datagram(data, size, from);
      return;
    }
    // The entry is stale, so it is removed and the packet is then tried as a new connection's
    // Initial.
    impl_->by_cid.erase(it);
  }
  ngtcp2_pkt_hd hd;
  // Anything that is not a valid first packet of a connection is dropped here.
  if (ngtcp2_accept(&hd, data, size) != 0) return;
  const auto started = rt::Clock::now();
  std::optional<ngtcp2_cid> retry_odcid;
  if (impl_->config.retry) {
    // Only a token beginning with the Retry marker is checked. Any other packet gets a Retry and
    // is not processed further.
    const bool retry_token = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
    if (!retry_token) {
      send_retry(*impl_, hd, from);
      ++retries_;
      return;
    }
    ngtcp2_cid odcid;
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, impl_->retry_secret.data(),
                                         impl_->retry_secret.size(), hd.version, from.data(), from.size(), &hd.dcid,
                                         kRetryTokenLifetime, detail::now_ns()) != 0) {
      return;  // a token that is not ours, or too old: the packet is dropped
    }
    // The original destination id recovered from the token is handed to `init_server`.
    retry_odcid = odcid;
  }
  // The connection's ids route its packets to it.
  std::weak_ptr<Server> weak_server = shared_from_this();
  // Filled right after the `Core` is made, because the callback has to exist before that.
  auto weak_core = std::make_shared<std::weak_ptr<detail::Core>>();
  auto on_cid = [weak_server, weak_core](const Bytes& id, bool issued) {
    auto s = weak_server.lock();
    if (!s) return;
    std::string key(id.begin(), id.end());
    // An issued id adds a route to this connection, and a retired id removes it.
    if (issued) s->impl_->by_cid[key] = *weak_core;
    else s->impl_->by_cid.erase(key);
  };
  auto core = std::make_shared<detail::Core>(impl_->handle, impl_->ex, detail::Core::Role::Server,
                                             impl_->config.transport, impl_->driver, false, on_cid);
  *weak_core = core;
  auto r = core->state().init_server(local_, from, hd, impl_->creds, impl_->config.alpn,
                                     retry_odcid ? &*retry_odcid : nullptr, detail::now_ns());
  // A failed initialisation drops the packet. Any routes the core added during init hold only weak
  // pointers and are removed as stale on their next lookup.
  if (!r) return;
  last_handshake_ = started.time_since_epoch().count();
  ++handshakes_;
  // Also routes the id the client chose, so its later packets reach this connection before it uses
  // the server's own ids.
  impl_->by_cid[dcid] = core;
  impl_->cores.push_back(core);
  if (retry_odcid) {
    // A validated address lets the connection send at once: its keys must come first.
    core->on_datagram(data, size, from);
    core->start();
  } else {
    core->start();
    core->on_datagram(data, size, from);
  }
  if (auto& refusal = impl_->config.refuse_handshakes) {
    // The connection is closed right after its first packet and no handshake waiter is started, so
    // it is never accepted.
    if (refusal->application) core->close(refusal->code, refusal->reason);
    else core->state().close_transport(refusal->code, refusal->reason, detail::now_ns());
    return;
  }
  // One detached waiter per connection; it holds the server through `shared_from_this`.
  asio::co_spawn(impl_->ex, await_handshake(core), asio::detached);
}

rt::Task<void> Server::await_handshake(std::shared_ptr<detail::Core> core) {
  auto self = shared_from_this();
  // Taken before waiting, so a connection that is never handed out is closed when this coroutine
  // ends and drops the token.
  auto token = core->token();
  auto err = co_await core->handshake();
  if (err) {
    std::lock_guard l(impl_->failures_mutex);
    impl_->failures.push_back(*err);
  }
  // A connection that fails, or that finishes after the server closed, is not sent to `accept`.
  if (err || impl_->closed) co_return;
  impl_->accepted_tx.send(Connection(core, token));
}

}  // namespace lumo::quic
