// The room server's start and stop, its addresses, and the tokens it makes: the gateway's
// exchange of a user's token for a room token, and tokens for tests.

#include "lumo/testing/room_host.hpp"

#include "lumo/common/format.hpp"
#include "lumo/common/json.hpp"
#include "room_host_impl.hpp"

namespace lumo::testing {

using room_wire::json_string;

namespace {

// Wall-clock seconds since the epoch, for the token's issue and expiry times.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- Tokens.

std::string RoomHost::Impl::room_token(const std::string& rid_json, const std::string& user,
                                       const std::string& customer) {
  // Incremented under the lock, so each token gets its own nonce, starting at 1.
  uint64_t serial = state.change([](State& s) { return ++s.token_serial; });
  int64_t now = now_seconds();
  // The token expires 86,400 s after issue. `rid_json` is inserted as it stands, so it may be a
  // JSON string or an array; "adr" is this server's address.
  std::string claims = lumo::format(
      R"({{"uid":{},"cid":{},"rid":{},"adr":{},"aud":["sfu"],"tsp":{},"exp":{},"nonce":{}}})", json_string(user),
      json_string(customer), rid_json, json_string(address), now, now + 86400, serial);
  return token::sign_token(key.key_id, key.key_pair.get(), claims);
}

GatewayReply RoomHost::Impl::answer_gateway(const GatewayRequest& request) {
  auto body = wire::parse_json(request.body);
  // Checks in this order: a JSON object body, method "Connect", then exactly one Authorization
  // header starting with "Bearer ".
  if (!body || !body->is_object()) return GatewayReply::error("invalid request");
  const auto* method = body->find("method");
  if (method == nullptr || !method->is_string() || method->as_string() != "Connect")
    return GatewayReply::error("method not found");
  auto auth = request.header_values("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.size() != 1 || auth[0].rfind(kBearer, 0) != 0) return GatewayReply::error("missing bearer token");
  // Decoded without a signature check, so any well-formed user token is exchanged.
  auto user_token = token::decode_token(auth[0].substr(kBearer.size()), token::DecodeOnly{});
  if (!user_token) return GatewayReply::error("invalid token");
  const auto& claims = user_token->claims;
  std::string rid_json;
  // A single room becomes a JSON string and a list becomes an array; for example, ["a","b"] gives
  // ["a","b"], while an empty list is rejected.
  if (const auto* one = std::get_if<0>(&claims.rid.value)) {
    rid_json = json_string(*one);
  } else {
    const auto& list = std::get<1>(claims.rid.value);
    if (list.empty()) return GatewayReply::error("token admits no room");
    rid_json = "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) rid_json += ',';
      rid_json += json_string(list[i]);
    }
    rid_json += "]";
  }
  return GatewayReply::token(room_token(rid_json, claims.uid, claims.cid.value_or("lumo-test")));
}

// --- Start and stop.

Expected<std::unique_ptr<RoomHost>, std::string> RoomHost::start(RoomHostOptions options) {
  std::unique_ptr<RoomHost> host(new RoomHost());
  auto impl = std::make_shared<Impl>();
  host->impl_ = impl;
  impl->options = options;
  // A generated key is kept in the options, so access_key() returns the key actually in use.
  if (options.access_key.empty()) impl->options.access_key = token::generate_access_key();
  auto key = token::SigningKey::from_access_key(impl->options.access_key);
  if (!key) return unexpected("invalid access key: " + key.error().message());
  impl->key = std::move(*key);
  // Signed room tokens are checked in join against this table.
  impl->keys[impl->key.key_id] = impl->key.key_pair;

  // One authority per process: the process-wide HTTP client of the gateway exchange keeps
  // the trust it was built with.
  try {
    impl->pki = &TestPki::shared();
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }

  QuicTestServerOptions q;
  q.cert_file = impl->pki->valid.cert;
  q.key_file = impl->pki->valid.key;
  q.host = options.host;
  q.port = options.port;
  q.transport = options.transport;
  q.retry = options.quirks.retry;
  // The connection and gateway callbacks hold only a weak pointer, so they never keep Impl alive;
  // once it is gone they end at once or answer with an error.
  std::weak_ptr<Impl> weak = impl;
  q.on_connection = [weak](quic::Connection conn) -> rt::Task<void> {
    auto impl = weak.lock();
    if (!impl) co_return;
    co_await serve_connection(std::move(impl), std::move(conn));
  };
  auto server = QuicTestServer::start(std::move(q));
  // Returning early destroys `host`, and its destructor stops any QUIC server already started.
  if (!server) return unexpected(server.error());
  impl->quic = std::move(*server);
  // IPv6 hosts are bracketed: "::1" with port 4433 gives "[::1]:4433".
  impl->address = options.host.find(':') != std::string::npos
                      ? lumo::format("[{}]:{}", options.host, impl->quic->port())
                      : lumo::format("{}:{}", options.host, impl->quic->port());
  if (options.gateway) {
    auto gateway = FakeGateway::start(impl->pki->valid, [weak](const GatewayRequest& r) {
      auto impl = weak.lock();
      return impl ? impl->answer_gateway(r) : GatewayReply::error("server stopped");
    });
    if (!gateway) return unexpected(gateway.error());
    impl->gateway = std::move(*gateway);
  }
  return host;
}

RoomHost::~RoomHost() {
  if (!impl_) return;
  // The gateway goes first, then the QUIC server is stopped, which joins its thread.
  impl_->gateway.reset();
  if (impl_->quic) impl_->quic->stop();
}

uint16_t RoomHost::port() const { return impl_->quic->port(); }
std::string RoomHost::address() const { return impl_->address; }
std::string RoomHost::gateway_url() const {
  // Empty when no gateway was started.
  return impl_->gateway ? lumo::format("https://127.0.0.1:{}/rpc", impl_->gateway->port()) : std::string();
}
std::string RoomHost::ca_file() const { return impl_->pki->ca_cert; }
const std::string& RoomHost::access_key() const { return impl_->options.access_key; }

std::string RoomHost::gateway_token(const std::string& room, const std::string& user) const {
  std::string claims = lumo::format(R"({{"uid":{},"rid":{},"aud":"gateway"}})", json_string(user), json_string(room));
  // Unsigned, with no key id and a null key, and with "aud" set to "gateway"; answer_gateway
  // decodes user tokens without checking signatures.
  return token::sign_token(std::nullopt, nullptr, claims);
}

std::string RoomHost::room_token(const std::string& room, const std::string& user) const {
  return impl_->room_token(json_string(room), user, "lumo-test");
}

}  // namespace lumo::testing
