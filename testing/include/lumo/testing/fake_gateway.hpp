#pragma once
// A fake gateway for tests: a small HTTPS/1.1 server on the loopback address that answers
// each request with the next scripted reply (a JSON body with any status, a closed
// connection, or silence) and records every request it read, so that tests can check the
// exact method, target, headers and body. One connection per request; requests are served
// one after another on the server's own thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/testing/pki.hpp"

namespace lumo::testing {

struct GatewayReply {
  enum class Kind {
    Answer,  // status, content type and body
    Close,   // reads the request, then closes the connection without an answer
    Silent,  // reads the request and never answers (the connection stays open until stop)
    Flood,   // a chunked body of `flood_bytes` bytes, or a one-byte body and then trailers of that
             // many bytes (`flood_in_trailers`); sent until all is sent or the client goes away
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;
  size_t flood_bytes = 0;
  bool flood_in_trailers = false;

  static GatewayReply json(std::string body, int status = 200);
  // {"jsonrpc":"2.0","id":1,"result":{"token":"<token>"}}
  static GatewayReply token(std::string_view token, int status = 200);
  // {"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"<message>"}}
  static GatewayReply error(std::string_view message, int status = 200);
  static GatewayReply close() { return {Kind::Close, 0, {}}; }
  static GatewayReply silent() { return {Kind::Silent, 0, {}}; }
  // A reply that does not end for a long time: `bytes` of chunked body, far more than a client
  // should keep (the bound only keeps a test of a client that keeps it all from taking the
  // machine), or as many bytes of trailer lines after a one-byte body.
  static GatewayReply flood_body(size_t bytes) { return {Kind::Flood, 200, {}, bytes, false}; }
  static GatewayReply flood_trailers(size_t bytes) { return {Kind::Flood, 200, {}, bytes, true}; }
};

struct GatewayRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  std::string alpn;  // the protocol negotiated in the TLS handshake ("" when none)

  // The values of a header (name compared without regard to case).
  std::vector<std::string> header_values(std::string_view name) const;
};

// Answers a request that found no scripted reply.
using GatewayResponder = std::function<GatewayReply(const GatewayRequest&)>;

class FakeGateway {
 public:
  // Serves with `cert` (PEM files). The server prefers "h2" over "http/1.1" in ALPN, so a
  // client that offers only "http/1.1" shows up as `alpn == "http/1.1"`. With a responder,
  // requests that find no scripted reply are answered by it.
  static Expected<std::unique_ptr<FakeGateway>, std::string> start(const CertPair& cert,
                                                                  GatewayResponder responder = {});
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  uint16_t port() const { return port_; }
  // "https://localhost:<port>" followed by `path`.
  std::string url(std::string_view path = "/rpc") const;

  // Queues the reply for the next request; a request with nothing queued goes to the
  // responder, or without one gets status 500 with the body "no scripted reply".
  void script(GatewayReply reply);
  std::vector<GatewayRequest> requests() const;
  // Waits until at least `count` requests have been read; false when `limit` passed first.
  bool wait_for_requests(size_t count, std::chrono::milliseconds limit) const;
  // TCP connections accepted, including those whose TLS handshake failed.
  size_t connections() const;

 private:
  struct Impl;
  FakeGateway() = default;
  void run();

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace lumo::testing
