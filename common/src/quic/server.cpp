#include "lumo/common/quic/server.hpp"

#include <array>
#include <map>

#include "quic/core.hpp"

namespace lumo::quic {

struct Server::Impl {
  Impl(rt::Handle h, rt::Executor e, ServerConfig c) : handle(std::move(h)), ex(e), config(std::move(c)), socket(e) {}
  rt::Handle handle;
  rt::Executor ex;
  ServerConfig config;
  std::shared_ptr<tls::Credentials> creds;
  asio::ip::udp::socket socket;
  std::map<Bytes, std::weak_ptr<detail::Core>> by_cid;
  std::vector<std::weak_ptr<detail::Core>> cores;
  rt::unbounded::Sender<Connection> accepted_tx;
  rt::unbounded::Receiver<Connection> accepted_rx;
  bool closed = false;
  uint64_t hook = 0;
};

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
  asio::error_code ec;
  s->impl_->socket.open(local.protocol(), ec);
  if (!ec) s->impl_->socket.bind(local, ec);
  if (!ec) s->impl_->socket.non_blocking(true, ec);
  if (ec) return lumo::unexpected(ec.message());
  s->local_ = s->impl_->socket.local_endpoint(ec);
  std::weak_ptr<Server> weak = s;
  s->impl_->hook = handle->add_shutdown_hook([weak] {
    if (auto srv = weak.lock()) srv->close();
  });
  asio::co_spawn(ex, [s]() { return s->recv_loop(); }, asio::detached);
  return s;
}

rt::Task<std::optional<Connection>> Server::accept() {
  auto self = shared_from_this();
  co_return co_await impl_->accepted_rx.recv();
}

void Server::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  for (auto& w : impl_->cores) {
    if (auto c = w.lock()) c->close(0, "server closing");
  }
  impl_->cores.clear();
  impl_->by_cid.clear();
  asio::error_code ec;
  impl_->socket.close(ec);
  impl_->accepted_rx.close();
  impl_->accepted_tx.reset();
}

rt::Task<void> Server::recv_loop() {
  auto self = shared_from_this();
  std::array<uint8_t, 65536> buf;
  UdpEndpoint from;
  while (!impl_->closed) {
    asio::error_code ec;
    size_t n = co_await impl_->socket.async_receive_from(asio::buffer(buf), from,
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (impl_->closed) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    on_packet(buf.data(), n, from);
    for (int i = 0; i < 64 && !impl_->closed; ++i) {
      n = impl_->socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      on_packet(buf.data(), n, from);
    }
    // Send what the packets caused, once per batch and connection.
    for (auto& w : impl_->cores) {
      if (auto c = w.lock()) {
        if (!c->is_closed()) c->flush();
      }
    }
    std::erase_if(impl_->cores, [](auto& w) {
      auto c = w.lock();
      return !c || c->is_closed();
    });
  }
}

void Server::on_packet(const uint8_t* data, size_t size, const UdpEndpoint& from) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, impl_->config.transport.cid_length);
  if (rv != 0) return;  // version negotiation is not offered: one version only
  Bytes dcid(vc.dcid, vc.dcid + vc.dcidlen);
  auto it = impl_->by_cid.find(dcid);
  if (it != impl_->by_cid.end()) {
    auto core = it->second.lock();
    if (core && !core->is_closed()) {
      core->on_datagram(data, size, from);
      return;
    }
    impl_->by_cid.erase(it);
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0) return;
  auto core = std::make_shared<detail::Core>(impl_->handle, impl_->ex, detail::Core::Role::Server,
                                             impl_->config.transport);
  std::weak_ptr<Server> weak_server = shared_from_this();
  auto send = [weak_server](const uint8_t* d, size_t n, const UdpEndpoint& to) {
    if (auto s = weak_server.lock()) {
      if (s->impl_->closed) return;
      asio::error_code ec;
      s->impl_->socket.send_to(asio::buffer(d, n), to, 0, ec);
    }
  };
  std::weak_ptr<detail::Core> weak_core = core;
  auto on_cid = [weak_server, weak_core](const Bytes& id, bool issued) {
    auto s = weak_server.lock();
    if (!s) return;
    if (issued) s->impl_->by_cid[id] = weak_core;
    else s->impl_->by_cid.erase(id);
  };
  auto r = core->init_server(send, on_cid, local_, from, hd, impl_->creds, impl_->config.alpn);
  if (!r) return;
  ++handshakes_;
  impl_->by_cid[dcid] = core;
  impl_->cores.push_back(core);
  core->start();
  core->on_datagram(data, size, from);
  if (auto& refusal = impl_->config.refuse_handshakes) {
    if (refusal->application) core->close(refusal->code, refusal->reason);
    else core->close_transport(refusal->code, refusal->reason);
    return;
  }
  asio::co_spawn(impl_->ex, await_handshake(core), asio::detached);
}

rt::Task<void> Server::await_handshake(std::shared_ptr<detail::Core> core) {
  auto self = shared_from_this();
  auto token = core->token();
  auto err = co_await core->handshake();
  if (err || impl_->closed) co_return;
  impl_->accepted_tx.send(Connection(core, token));
}

}  // namespace lumo::quic
