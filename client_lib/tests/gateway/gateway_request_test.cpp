// The gateway exchange against the fake gateway: the request as the gateway receives it,
// every kind of reply, requests that are never sent, and what the log shows.

#include <chrono>

#include "lumo/client/gateway.hpp"
#include "lumo/common/http/client.hpp"
#include "lumo/common/log.hpp"
#include "support.hpp"

namespace lumo::client {
namespace {

using net::GatewayError;
using test::GatewayTest;
using testing::GatewayReply;
using testing::TestPki;

// One scripted token reply, then the fake gateway's record of the single request it received is
// checked field by field.
TEST_F(GatewayTest, TheRequestAsTheGatewayReceivesIt) {
  auto gw = test::start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  gw->script(GatewayReply::token("room-token"));
  std::string token = test::Claims{}.text();
  auto r = request_gateway_token_blocking(gw->url("/api/v1/gateway"), token);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "room-token");

  auto requests = gw->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/api/v1/gateway");
  EXPECT_EQ(q.version, "HTTP/1.1");
  // Both the protocol agreed during the TLS handshake and the version on the request line must be
  // HTTP/1.1.
  EXPECT_EQ(q.alpn, "http/1.1");
  EXPECT_EQ(q.header_values("user-agent"), std::vector<std::string>{"weft-client-lib/2.1.0"});
  EXPECT_EQ(q.header_values("content-type"), std::vector<std::string>{"application/json"});
  // The caller's token goes out unchanged after "Bearer ".
  EXPECT_EQ(q.header_values("authorization"), std::vector<std::string>{"Bearer " + token});
  EXPECT_EQ(q.body, R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})");
  // The body is compact JSON with no whitespace, 72 bytes long, and content-length must carry that
  // same count.
  EXPECT_EQ(q.body.size(), 72u);
  EXPECT_EQ(q.header_values("content-length"), std::vector<std::string>{"72"});
}

TEST_F(GatewayTest, EveryKindOfReply) {
  auto gw = test::start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  struct Case {
    const char* name;
    GatewayReply reply;
    std::optional<std::string> token;  // expected token, or else:
    GatewayError::Kind kind = GatewayError::Kind::InvalidResponse;
    std::string message = "";  // exact, or a prefix when it ends with "..."
  };
  // The HTTP status never decides the outcome: a token arrives even with 404 or 500, an error
  // member wins over a result, a reply of the wrong shape is InvalidResponse, and one that does
  // not parse is Json.
  const Case cases[] = {
      {"token", GatewayReply::token("t-200"), "t-200"},
      {"token with status 500", GatewayReply::token("t-500", 500), "t-500"},
      {"token with status 404", GatewayReply::token("t-404", 404), "t-404"},
      {"error", GatewayReply::error("room is full"), {}, GatewayError::Kind::Rejected, "room is full"},
      {"error with status 403", GatewayReply::error("forbidden", 403), {}, GatewayError::Kind::Rejected, "forbidden"},
      {"error with an empty message", GatewayReply::error(""), {}, GatewayError::Kind::Rejected, ""},
      {"error next to a result", GatewayReply::json(R"({"error":{"message":"no"},"result":{"token":"t"}})"), {},
       GatewayError::Kind::Rejected, "no"},
      {"error without message", GatewayReply::json(R"({"error":{"code":1}})"), {}, GatewayError::Kind::InvalidResponse,
       "response is not valid"},
      {"error null", GatewayReply::json(R"({"error":null,"result":{"token":"t"}})"), {},
       GatewayError::Kind::InvalidResponse, "response is not valid"},
      {"empty object", GatewayReply::json("{}"), {}, GatewayError::Kind::InvalidResponse, "response is not valid"},
      {"array", GatewayReply::json("[]"), {}, GatewayError::Kind::InvalidResponse, "response is not valid"},
      {"result without token", GatewayReply::json(R"({"result":{}})"), {}, GatewayError::Kind::InvalidResponse,
       "response is not valid"},
      {"token not a string", GatewayReply::json(R"({"result":{"token":5}})"), {}, GatewayError::Kind::InvalidResponse,
       "response is not valid"},
      {"not JSON", GatewayReply::json("<html>bad gateway</html>", 502), {}, GatewayError::Kind::Json,
       "gateway returned invalid json; ..."},
      {"empty body", GatewayReply::json("", 200), {}, GatewayError::Kind::Json, "gateway returned invalid json; ..."},
      {"trailing bytes", GatewayReply::json(R"({"result":{"token":"t"}} x)"), {}, GatewayError::Kind::Json,
       "gateway returned invalid json; ..."},
      {"connection closed without an answer", GatewayReply::close(), {}, GatewayError::Kind::Connection, "..."},
      // Kept up to the HTTP client's bound, and as unusable as a reply that is no JSON.
      {"a body that does not end", GatewayReply::flood_body(16 * http::kMaxReplySize), {}, GatewayError::Kind::Json,
       "gateway returned invalid json; reply longer than 1048576 bytes"},
      {"trailers that do not end", GatewayReply::flood_trailers(16 * http::kMaxReplySize), {}, GatewayError::Kind::Json,
       "gateway returned invalid json; reply longer than 1048576 bytes"},
  };
  // Each case scripts one reply and makes one fresh request, then checks either the token or the
  // error's kind and message.
  for (const Case& c : cases) {
    gw->script(c.reply);
    auto r = request_gateway_token_blocking(gw->url(), test::Claims{}.text());
    if (c.token) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.token) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().debug();
    // A trailing "..." marks a prefix match, for messages whose tail comes from the parser or the
    // connection; the message must also be longer than the prefix, so "..." alone passes any
    // non-empty message.
    if (c.message.size() >= 3 && c.message.ends_with("...")) {
      std::string prefix = c.message.substr(0, c.message.size() - 3);
      EXPECT_TRUE(r.error().message().starts_with(prefix)) << c.name << ": " << r.error().message();
      EXPECT_GT(r.error().message().size(), prefix.size()) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  // Every case, failures included, reached the gateway exactly once: none was retried or dropped
  // before it was sent.
  EXPECT_EQ(gw->requests().size(), std::size(cases));
}

// Tokens with a line break, an injected header line, a DEL or a NUL byte are refused before any
// connection is made.
TEST_F(GatewayTest, AuthorizationWithControlCharactersIsNeverSent) {
  auto gw = test::start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  // The length argument keeps the NUL byte, which a plain string literal would end at.
  for (std::string token : {std::string("abc\ndef"), std::string("abc\r\nx-evil: 1"), std::string("a\x7f"),
                            std::string("a\0b", 3)}) {
    auto r = request_gateway_token_blocking(gw->url(), token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GatewayError::Kind::InvalidAuthorizationValue);
    EXPECT_EQ(r.error().message(), "authorization contains invalid characters");
  }
  // A tab and bytes from 0x80 up are valid in a header value.
  gw->script(GatewayReply::token("ok"));
  EXPECT_TRUE(request_gateway_token_blocking(gw->url(), "a\tb\xc3\xa9"));
  // Only the valid request opened a connection; the four refused ones never reached the gateway.
  EXPECT_EQ(gw->connections(), 1u);
}

// The gateway lives only long enough to take a free port and is dropped at the end of the block,
// so nothing listens there when the request is made.
TEST_F(GatewayTest, AnUnreachableGatewayIsAConnectionError) {
  uint16_t port;
  {
    auto gw = test::start_gateway(TestPki::shared().valid);
    ASSERT_TRUE(gw);
    port = gw->port();
  }
  auto r = request_gateway_token_blocking("https://localhost:" + std::to_string(port) + "/", "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GatewayError::Kind::Connection);
  EXPECT_FALSE(r.error().message().empty());
}

// Both the token sent and the token received must appear in the log only in redacted form, at
// every level.
TEST_F(GatewayTest, TheLogNeverShowsATokenInClear) {
  auto gw = test::start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  const std::string sent = test::Claims{}.text();
  const std::string received = "gateway-issued-secret-token";
  gw->script(GatewayReply::token(received));
  log::CaptureSink capture;
  ASSERT_TRUE(request_gateway_token_blocking(gw->url(), sent));

  const std::string target = "weft_client_lib::gateway";
  // The full URL is logged at debug level; the token sent appears only redacted at trace level,
  // next to the exact request body.
  EXPECT_TRUE(capture.contains(log::Level::Debug, target, "requesting token from gateway at " + gw->url()));
  EXPECT_TRUE(capture.contains(log::Level::Trace, target,
                               "sent request to gateway using Bearer " + redacted(sent) + "; " +
                                   std::string(kGatewayRequestBody)));
  EXPECT_TRUE(capture.contains(log::Level::Trace, target, "received response from gateway; "));
  EXPECT_TRUE(capture.contains(log::Level::Trace, target, redacted(received)));
  EXPECT_TRUE(capture.contains(log::Level::Debug, target, "received token from gateway; " + redacted(received)));
  // Every captured record is searched, not just the expected ones, so a token in clear at any
  // level fails the test.
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(sent), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(received), std::string::npos) << r.message;
  }
}

TEST_F(GatewayTest, TheRequestRunsOffTheNetworkThreadAndEndsWhenDropped) {
  auto gw = test::start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  gw->script(GatewayReply::silent());
  auto runtime = rt::Runtime::current_thread();
  int ticks = 0;
  auto started = std::chrono::steady_clock::now();
  // The runtime has a single thread, so the ticker and the request take turns on it.
  auto outcome = runtime->block_on([](std::string url, int& ticks) -> rt::Task<bool> {
    // A task of the same thread keeps running while the request waits.
    auto ticker = rt::spawn([](int& n) -> rt::Task<void> {
      for (;;) {
        co_await rt::sleep(std::chrono::milliseconds(5));
        ++n;
      }
    }(ticks));
    // Long enough for the request to reach the gateway on a slow sanitizer build.
    auto r = co_await rt::timeout(std::chrono::seconds(2), request_gateway_token(url, "tok"));
    ticker.abort();
    co_return r.has_value();
  }(gw->url(), ticks));
  runtime->shutdown();
  EXPECT_FALSE(outcome);  // dropped at the limit
  // At least 10 ticks of 5 ms ran during the wait, which requires the waiting request to leave the
  // thread free for the ticker.
  EXPECT_GE(ticks, 10);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The request reached the gateway once before it was dropped.
  EXPECT_EQ(gw->requests().size(), 1u);
}

}  // namespace
}  // namespace lumo::client
