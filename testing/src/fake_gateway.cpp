/*
 * Runs a loopback TLS server on a kernel-chosen port, on its own thread, so tests can check how a
 * client talks to a gateway. It handles one connection at a time. For each, it does a TLS
 * handshake offering h2 and http/1.1, reads one request, and records it under the mutex. It then
 * wakes anyone in wait_for_requests and picks a reply: the next scripted one first, then the
 * responder, then a 500. The reply kind decides what happens next: answer, close, flood, or hold
 * the connection open until the gateway is destroyed. Destruction writes to a wake pipe so the
 * loop returns before the thread is joined.
 */
#include "lumo/testing/fake_gateway.hpp"

#include <condition_variable>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include "lumo/common/format.hpp"
#include "lumo/common/tls/tls.hpp"
#include "room_wire.hpp"

namespace lumo::testing {

namespace {

// Lowercases byte by byte through unsigned char, so bytes above 127 are passed to std::tolower
// without undefined behaviour.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs from both ends, which is enough for header values after the colon.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives the reason phrase for the status line; any unlisted status still gets a phrase so the line
// stays well formed.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Owns one accepted socket and its TLS session. The session is released first, then the descriptor
// is closed, so dropping the pointer on any early continue in run cleans up both.
struct Conn {
  int fd = -1;
  gnutls_session_t session = nullptr;
  ~Conn() {
    if (session != nullptr) gnutls_deinit(session);
    if (fd >= 0) ::close(fd);
  }
};

// Reads one request (head and a Content-Length body); false on failure or timeout.
bool read_request(gnutls_session_t s, GatewayRequest& out) {
  // Bytes may arrive in any split, so the head is collected in data until the blank line appears.
  // Anything read past it is the start of the body.
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
    // The 1 MiB cap is checked before appending, so a head that never ends is refused once more
    // than 1 MiB has arrived. A receive timeout or closed peer gives n <= 0.
    if (n <= 0 || data.size() > (1 << 20)) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string_view head(data.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The method ends at the first space and the version starts after the last one, so a target may
  // hold spaces: "GET /a b HTTP/1.1" gives target "/a b". A line with only one space is refused.
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  out.version = std::string(request_line.substr(sp2 + 1));
  size_t content_length = 0;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = line.find(':');
    // Any header line without a colon fails the whole request.
    if (colon == std::string_view::npos) return false;
    std::string name(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    // Names are matched case-insensitively. If the header repeats, the last value wins, but every
    // copy is kept in headers.
    if (lower(name) == "content-length") content_length = std::stoul(value);
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  out.body = data.substr(head_end + 4);
  // Reads until at least content_length bytes are held; extra bytes are kept. With no
  // Content-Length, only what came with the head is the body.
  while (out.body.size() < content_length) {
    ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
    if (n <= 0) return false;
    out.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Loops because a record send may take fewer bytes than asked. Any error or zero return stops it
// and gives false.
bool send_all(gnutls_session_t s, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = gnutls_record_send(s, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Sends a flood reply (see GatewayReply::Kind::Flood) in 16 KiB pieces; stops when a send
// fails (the client has gone away).
void send_flood(gnutls_session_t s, const GatewayReply& reply) {
  // In trailer mode, the head declares an x-filler trailer, sends a one-byte chunk "{" and the
  // last chunk "0". All flood bytes then arrive as trailer lines. Otherwise the flood is the body
  // itself.
  constexpr size_t kPiece = 16 * 1024;
  std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n";
  head += reply.flood_in_trailers ? "trailer: x-filler\r\n\r\n1\r\n{\r\n0\r\n" : "\r\n";
  if (!send_all(s, head)) return;
  std::string piece;
  if (reply.flood_in_trailers) {
    const std::string line = "x-filler: " + std::string(90, 'a') + "\r\n";
    while (piece.size() + line.size() <= kPiece) piece += line;
  } else {
    piece = "4000\r\n" + std::string(kPiece, ' ') + "\r\n";  // 0x4000 bytes
  }
  // Counts whole pieces, so the amount sent rounds up: a flood_bytes of 20000 sends two 16384-byte
  // body pieces, and 0 sends none.
  for (size_t sent = 0; sent < reply.flood_bytes; sent += piece.size()) {
    if (!send_all(s, piece)) return;
  }
  // The closing text ends the trailer section or sends the last chunk. The TLS close is sent only
  // if that write got through.
  if (send_all(s, reply.flood_in_trailers ? "\r\n" : "0\r\n\r\n")) gnutls_bye(s, GNUTLS_SHUT_WR);
}

}  // namespace

// Aggregate order is kind, status, body.
GatewayReply GatewayReply::json(std::string body, int status) { return {Kind::Answer, status, std::move(body)}; }

GatewayReply GatewayReply::token(std::string_view token, int status) {
  // Builds a JSON-RPC 2.0 result for id 1 whose result object holds only the token, escaped by
  // json_string.
  std::string body = R"({"jsonrpc":"2.0","id":1,"result":{"token":)";
  body += room_wire::json_string(token);
  body += "}}";
  return json(std::move(body), status);
}

GatewayReply GatewayReply::error(std::string_view message, int status) {
  // Same envelope as token, but with an error object using code -32000 and the escaped message.
  std::string body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":)";
  body += room_wire::json_string(message);
  body += "}}";
  return json(std::move(body), status);
}

// Returns values in the order received, duplicates included. An empty result means the header was
// absent.
std::vector<std::string> GatewayRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) out.push_back(v);
  }
  return out;
}

struct FakeGateway::Impl {
  std::shared_ptr<tls::Credentials> credentials;
  GatewayResponder responder;
  int listen_fd = -1;
  // Self-pipe: run polls the read end and the destructor writes one byte to the write end to stop
  // it.
  int wake[2] = {-1, -1};
  mutable std::mutex mutex;
  // Signalled after each request is recorded. Waiters recheck the count under mutex.
  mutable std::condition_variable request_read;
  // Replies are used first in, first out, one per request.
  std::deque<GatewayReply> script;
  std::vector<GatewayRequest> requests;
  size_t connections = 0;
  std::vector<std::unique_ptr<Conn>> held;  // silent connections, closed at stop

  ~Impl() {
    // Clearing held first closes the silent connections before the listening socket and pipe go.
    held.clear();
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
};

Expected<std::unique_ptr<FakeGateway>, std::string> FakeGateway::start(const CertPair& cert,
                                                                      GatewayResponder responder) {
  // On any early return, g is destroyed before a thread exists. Its destructor sees wake still at
  // -1 and there is nothing to join.
  std::unique_ptr<FakeGateway> g(new FakeGateway());
  g->impl_ = std::make_unique<Impl>();
  Impl& impl = *g->impl_;
  impl.responder = std::move(responder);
  auto creds = tls::load_server_credentials(cert.cert, cert.key);
  if (!creds) return unexpected(creds.error());
  impl.credentials = std::move(creds).value();

  impl.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0) return unexpected(std::string("socket failed"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
  addr.sin_port = 0;
  if (::bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listen_fd, 16) != 0) {
    return unexpected(std::string("bind/listen failed"));
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  g->port_ = ntohs(addr.sin_port);
  if (::pipe2(impl.wake, O_CLOEXEC) != 0) return unexpected(std::string("pipe failed"));
  // The thread holds a raw pointer. This is sound only because the destructor joins it before the
  // object goes away.
  g->thread_ = std::thread([gw = g.get()] { gw->run(); });
  return g;
}

FakeGateway::~FakeGateway() {
  // Only stops the loop between connections: a connection being served finishes first, bounded by
  // its 5 second socket timeouts.
  if (impl_ && impl_->wake[1] >= 0) {
    char c = 0;
    (void)!::write(impl_->wake[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
}

std::string FakeGateway::url(std::string_view path) const { return lumo::format("https://localhost:{}{}", port_, path); }

void FakeGateway::script(GatewayReply reply) {
  std::lock_guard l(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

std::vector<GatewayRequest> FakeGateway::requests() const {
  std::lock_guard l(impl_->mutex);
  return impl_->requests;
}

bool FakeGateway::wait_for_requests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mutex);
  // The predicate is checked before waiting, so a count already reached returns true at once.
  // False means the limit passed first.
  return impl_->request_read.wait_for(l, limit, [&] { return impl_->requests.size() >= count; });
}

size_t FakeGateway::connections() const {
  std::lock_guard l(impl_->mutex);
  return impl_->connections;
}

void FakeGateway::run() {
  Impl& impl = *impl_;
  for (;;) {
    pollfd fds[2] = {{impl.listen_fd, POLLIN, 0}, {impl.wake[0], POLLIN, 0}};
    // A failed poll, such as one broken by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe is checked first, so stopping wins over a pending connection.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    auto conn = std::make_unique<Conn>();
    conn->fd = ::accept4(impl.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn->fd < 0) continue;
    {
      std::lock_guard l(impl.mutex);
      // Counted right after accept, so connections that later fail the handshake or the read still
      // count.
      ++impl.connections;
    }
    // The 5 second send and receive timeouts keep a stalled client from holding the single loop
    // forever.
    timeval tv{5, 0};
    ::setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (gnutls_init(&conn->session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) != GNUTLS_E_SUCCESS) continue;
    gnutls_set_default_priority(conn->session);
    gnutls_credentials_set(conn->session, GNUTLS_CRD_CERTIFICATE, impl.credentials->get());
    gnutls_datum_t protocols[2] = {
        {reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2},
        {reinterpret_cast<unsigned char*>(const_cast<char*>("http/1.1")), 8},
    };
    gnutls_alpn_set_protocols(conn->session, protocols, 2, GNUTLS_ALPN_SERVER_PRECEDENCE);
    gnutls_transport_set_int(conn->session, conn->fd);
    int rv;
    do {
      rv = gnutls_handshake(conn->session);
    } while (rv < 0 && gnutls_error_is_fatal(rv) == 0 && rv != GNUTLS_E_AGAIN);
    if (rv < 0) continue;

    GatewayRequest request;
    gnutls_datum_t alpn{};
    // Server precedence means h2 is chosen when the client offers both. The choice is only
    // recorded in request.alpn; replies are always written as HTTP/1.1 text.
    if (gnutls_alpn_get_selected_protocol(conn->session, &alpn) == GNUTLS_E_SUCCESS) {
      request.alpn.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
    }
    if (!read_request(conn->session, request)) continue;
    std::optional<GatewayReply> scripted;
    {
      std::lock_guard l(impl.mutex);
      // The request is recorded before a reply is chosen, so a test sees it even when the reply is
      // Silent or Close.
      impl.requests.push_back(request);
      if (!impl.script.empty()) {
        scripted = std::move(impl.script.front());
        impl.script.pop_front();
      }
    }
    impl.request_read.notify_all();
    // The responder is called outside the lock, so it may call script or requests without
    // deadlock.
    GatewayReply reply = scripted      ? std::move(*scripted)
                         : impl.responder ? impl.responder(request)
                                          : GatewayReply::json("no scripted reply", 500);
    switch (reply.kind) {
      case GatewayReply::Kind::Silent:
        // Moving conn into held keeps the socket open with no reply until the Impl is destroyed.
        impl.held.push_back(std::move(conn));
        break;
      case GatewayReply::Kind::Close:
        // Leaving conn in place lets it be destroyed at the end of this iteration, closing the
        // socket with no reply.
        break;
      case GatewayReply::Kind::Flood:
        send_flood(conn->session, reply);
        break;
      case GatewayReply::Kind::Answer: {
        // Always sends content-length and connection: close, so the client reads one exact body
        // and the server never reads a second request on this connection.
        std::string text = lumo::format(
            "HTTP/1.1 {} {}\r\ncontent-type: application/json\r\ncontent-length: {}\r\nconnection: close\r\n\r\n",
            reply.status, reason(reply.status), reply.body.size());
        text += reply.body;
        if (send_all(conn->session, text)) gnutls_bye(conn->session, GNUTLS_SHUT_WR);
        break;
      }
    }
  }
}

}  // namespace lumo::testing
