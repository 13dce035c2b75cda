#pragma once
// The gateway exchange: one HTTPS JSON-RPC "Connect" call that trades the caller's token for
// a room token.
//
//   POST <gateway url>
//   user-agent: weft-client-lib/2.1.0
//   content-type: application/json
//   authorization: Bearer <token>
//
//   {"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}
//
// The reply is read as JSON whatever its HTTP status; {"result":{"token":...}} gives the new
// token, {"error":{"message":...}} the gateway's refusal. Tokens are secrets: log events show
// them only as "<redacted N bytes>".

#include <atomic>
#include <string>
#include <string_view>

#include "lumo/common/expected.hpp"
#include "lumo/common/net_errors.hpp"
#include "lumo/common/runtime/runtime.hpp"
#include "lumo/common/version.hpp"

namespace lumo::client {

inline constexpr std::string_view kUserAgent = version::kUserAgent;
inline constexpr std::string_view kGatewayRequestBody =
    R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";

// The whole exchange on the calling thread (it blocks until the reply has been read).
// `cancel`, when set while the request runs, ends it with a `GatewayError::Connection`.
Expected<std::string, net::GatewayError> request_gateway_token_blocking(const std::string& gateway_url,
                                                                        std::string_view token_text,
                                                                        const std::atomic<bool>* cancel = nullptr);

// The exchange from a task of a runtime: the HTTP request runs on the runtime's blocking
// pool, so the network thread keeps running. Dropping the task cancels the request.
rt::Task<Expected<std::string, net::GatewayError>> request_gateway_token(std::string gateway_url,
                                                                        std::string token_text);

// What log events show in place of a secret text.
std::string redacted(std::string_view secret);

}  // namespace lumo::client
