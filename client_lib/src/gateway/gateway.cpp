#include "lumo/client/gateway.hpp"

#include <openssl/crypto.h>

#include <memory>

#include "lumo/common/authorization.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/http/client.hpp"
#include "lumo/common/http/headers.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/log_targets.hpp"

namespace lumo::client {

namespace {

constexpr std::string_view kTarget = log::target::kGateway;
constexpr std::string_view kBearer = "Bearer ";

// The reply as the log shows it: the token inside "result" is replaced by its redacted form.
std::string reply_for_log(wire::JsonValue reply) {
  if (reply.is_object()) {
    auto& members = reply.as_object();
    auto result = members.find("result");
    if (result != members.end() && result->second.is_object()) {
      auto& inner = result->second.as_object();
      auto token = inner.find("token");
      if (token != inner.end() && token->second.is_string()) {
        token->second = wire::JsonValue::string(redacted(token->second.as_string()));
      }
    }
  }
  return wire::to_json_text(reply);
}

}  // namespace

std::string redacted(std::string_view secret) { return lumo::format("<redacted {} bytes>", secret.size()); }

Expected<std::string, net::GatewayError> request_gateway_token_blocking(const std::string& gateway_url,
                                                                        std::string_view token_text,
                                                                        const std::atomic<bool>* cancel) {
  std::string authorization = std::string(kBearer) + std::string(token_text);

  std::shared_ptr<http::HttpClient> client = http::shared_http_client();
  if (!client) {
    auto built = http::build_http_client(kUserAgent);
    if (!built) return unexpected(net::GatewayError::client(std::move(built.error())));
    client = http::shared_http_client();
    if (!client) return unexpected(net::GatewayError::client(http::HttpError("Builder", "no HTTP client")));
  }

  if (!http::HeaderValue::valid(
          {reinterpret_cast<const uint8_t*>(authorization.data()), authorization.size()})) {
    return unexpected(net::GatewayError::invalid_authorization_value());
  }
  http::HeaderList headers = {{"content-type", "application/json"}, {"authorization", authorization}};

  log::debug(kTarget, "requesting token from gateway at {}", gateway_url);
  auto response = client->post(gateway_url, headers, kGatewayRequestBody, cancel);
  if (!response) {
    // A reply too long to keep is as unusable as one that is no JSON, and fails the same way
    // (the connect counts it as a rejection); its text names the limit.
    if (response.error().kind() == http::kReplyTooLarge) {
      return unexpected(net::GatewayError::json(wire::JsonError(response.error().message())));
    }
    return unexpected(net::GatewayError::connection(std::move(response.error())));
  }
  if (log::enabled(log::Level::Trace)) {
    log::trace(kTarget, "sent request to gateway using {}; {}",
               std::string(kBearer) + redacted(token_text), kGatewayRequestBody);
  }

  auto reply = wire::parse_json(response->body);
  if (!reply) return unexpected(net::GatewayError::json(std::move(reply.error())));
  if (log::enabled(log::Level::Trace)) {
    log::trace(kTarget, "received response from gateway; {}", reply_for_log(*reply));
  }

  auto token = wire::extract_gateway_token(*reply);
  if (!token) return unexpected(std::move(token.error()));
  log::debug(kTarget, "received token from gateway; {}", redacted(*token));
  return token;
}

rt::Task<Expected<std::string, net::GatewayError>> request_gateway_token(std::string gateway_url,
                                                                        std::string token_text) {
  // The flag outlives this task: when the task is dropped mid-request, the guard sets it and
  // the blocking worker gives up on its next progress check.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  struct CancelOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~CancelOnExit() { flag->store(true); }
  } guard{cancel};
  // A named job: the worker thread owns its own copy of everything it reads.
  auto job = [url = std::move(gateway_url), token = std::move(token_text), cancel]() {
    auto reply = request_gateway_token_blocking(url, token, cancel.get());
    // The worker is a detached thread: free its OpenSSL thread state now, before the runtime
    // counts the job done, so that a shutdown which waited for the job leaves nothing behind
    // even if the process ends before the thread does.
    OPENSSL_thread_stop();
    return reply;
  };
  auto result = co_await rt::spawn_blocking(std::move(job));
  co_return result;
}

}  // namespace lumo::client
