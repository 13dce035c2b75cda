/*
 * Connects a client and a server connection through an in-memory link on the current runtime,
 * using a self-signed certificate for localhost. The server end starts with a receiver that
 * creates the server `Core` from the first packet `ngtcp2_accept` takes. The client is then
 * initialised and started, and both handshakes are awaited in turn. On any failure the side
 * already made is closed and a message is returned.
 */
#include "lumo/common/quic/memory_pair.hpp"

#include "quic/core.hpp"
#include "quic/memory_link.hpp"
#include "tls/self_signed.hpp"

namespace lumo::quic {

namespace {

// Fixed addresses: the link delivers only to the other end's address, so these must match what
// both sides are initialised with.
const UdpEndpoint kClientAddress{asio::ip::make_address_v4("127.0.0.1"), 40000};
const UdpEndpoint kServerAddress{asio::ip::make_address_v4("127.0.0.1"), 4433};

}  // namespace

rt::Task<Expected<ConnectionPair, std::string>> connect_in_memory(MemoryPairOptions options) {
  auto handle = rt::Handle::current();
  if (!handle) co_return unexpected(std::string("no async runtime found"));
  auto ex = co_await asio::this_coro::executor;
  auto cert = tls::make_self_signed("localhost");
  if (!cert) co_return unexpected("cannot make the certificate: " + cert.error());

  auto [client_end, server_end] =
      detail::memory_link(ex, kClientAddress, kServerAddress, detail::MemoryLinkOptions{std::move(options.drop)});

  // The server's connection is made for the client's first Initial; from then on it
  // receives from its end itself (starting it hands it the end's packets).
  auto server = std::make_shared<std::shared_ptr<detail::Core>>();
  std::weak_ptr<detail::PacketPath> weak_end = server_end;
  auto server_creds = cert->server;
  auto server_transport = options.server;
  // Keeps the `init_server` error, so it can explain why no server connection exists.
  auto refused = std::make_shared<std::string>();
  server_end->start(detail::PacketPath::Receiver{
      [=, h = *handle](const uint8_t* data, size_t size, const UdpEndpoint& from) {
        // Once a server connection exists, any packet still reaching this receiver is forwarded to
        // it.
        if (*server) return (*server)->on_datagram(data, size, from);
        auto end = weak_end.lock();
        ngtcp2_pkt_hd hd;
        // Packets that arrive before a server exists and do not pass `ngtcp2_accept` are dropped.
        if (!end || ngtcp2_accept(&hd, data, size) != 0) return;
        auto core = std::make_shared<detail::Core>(h, ex, detail::Core::Role::Server, server_transport, end, true);
        auto r = core->state().init_server(kServerAddress, from, hd, server_creds, {"h3"}, nullptr, detail::now_ns());
        if (!r) {
          *refused = r.error();
          return;
        }
        *server = core;
        // `start` replaces this receiver on the end with the core's own, and the first packet is
        // then fed in by hand.
        core->start();
        core->on_datagram(data, size, from);
      },
      [server] {
        // The end of a batch flushes the server connection once, the same way an owned driver
        // does.
        if (*server && !(*server)->is_closed()) (*server)->flush();
      }});

  auto client = std::make_shared<detail::Core>(*handle, ex, detail::Core::Role::Client, options.client, client_end,
                                               true);
  tls::ClientConfig tls{{"h3"}, std::make_shared<tls::SystemVerifier>(), true};
  if (auto r = client->state().init_client(kClientAddress, kServerAddress, options.server_name, tls, cert->client,
                                           detail::now_ns());
      !r) {
    // Closing the end drops its receiver and the state that receiver captured.
    server_end->close();
    co_return unexpected(r.error());
  }
  client->start();
  // Wrapped before the handshake, so that returning early drops the token, which closes the client
  // connection.
  Connection client_conn(client, client->token());
  if (auto err = co_await client->handshake()) {
    // Only the server end exists if no server connection was made.
    if (*server) (*server)->close(0, "");
    else server_end->close();
    co_return unexpected(err->message());
  }
  if (!*server) {
    co_return unexpected(refused->empty() ? std::string("no server connection") : *refused);
  }
  auto server_core = *server;
  Connection server_conn(server_core, server_core->token());
  // The client may finish its handshake first, so the server's handshake is awaited as well. Its
  // token closes it if this fails.
  if (auto err = co_await server_core->handshake()) co_return unexpected(err->message());
  co_return ConnectionPair{std::move(client_conn), std::move(server_conn)};
}

}  // namespace lumo::quic
