// The process-wide HTTPS client against the fake gateway: the request as the server reads it,
// replies of any status, certificate checks that nothing relaxes, and failures that come
// back quickly as errors.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "lumo/common/http/client.hpp"
#include "lumo/testing/gateway_fixture.hpp"
#include "lumo/testing/pki.hpp"
#include "lumo/testing/wait.hpp"

namespace lumo::http {
namespace {

using testing::CertPair;
using testing::GatewayReply;
using testing::ScopedTrust;
using testing::start_gateway;
using testing::TestPki;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : trust_(TestPki::shared().ca_cert) {}

  std::shared_ptr<HttpClient> client(HttpClient::Options options = {}) {
    auto c = HttpClient::build("probe/1.0", options);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  ScopedTrust trust_;
};

TEST_F(HttpClientTest, SendsThePostAsTheServerReadsIt) {
  auto gw = start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  gw->script(GatewayReply::json(R"({"ok":true})"));
  auto r = client()->post(gw->url("/v1/rpc?x=1"), {{"content-type", "application/json"}, {"x-extra", "a\tb"}},
                          "{\"a\":1}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");

  auto requests = gw->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v1/rpc?x=1");
  EXPECT_EQ(q.version, "HTTP/1.1");
  EXPECT_EQ(q.alpn, "http/1.1");  // offered alone: the server would have preferred h2
  EXPECT_EQ(q.header_values("user-agent"), std::vector<std::string>{"probe/1.0"});
  EXPECT_EQ(q.header_values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(q.header_values("x-extra"), std::vector<std::string>{"a\tb"});
  EXPECT_EQ(q.header_values("content-length"), std::vector<std::string>{"7"});
  EXPECT_EQ(q.header_values("host"), std::vector<std::string>{"localhost:" + std::to_string(gw->port())});
  EXPECT_TRUE(q.header_values("expect").empty());
  EXPECT_EQ(q.body, "{\"a\":1}");
}

TEST_F(HttpClientTest, EveryStatusComesBackWithItsBody) {
  auto gw = start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  auto c = client();
  for (int status : {200, 201, 400, 401, 404, 500, 503}) {
    std::string body = "{\"status\":" + std::to_string(status) + "}";
    gw->script(GatewayReply::json(body, status));
    auto r = c->post(gw->url(), {}, "x");
    ASSERT_TRUE(r) << status << ": " << r.error().message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
  }
}

TEST_F(HttpClientTest, CertificateChecksStayOn) {
  const auto& pki = TestPki::shared();
  struct Case {
    const char* name;
    CertPair cert;
  };
  for (const Case& c : {Case{"wrong_name", pki.wrong_name}, Case{"expired", pki.expired},
                        Case{"self_signed", pki.self_signed}, Case{"unknown_ca", pki.unknown_ca}}) {
    auto gw = start_gateway(c.cert);
    ASSERT_TRUE(gw);
    auto r = client()->post(gw->url(), {}, "x");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), "Tls") << c.name << ": " << r.error().message();
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_TRUE(gw->requests().empty()) << c.name;
    EXPECT_EQ(gw->connections(), 1u) << c.name;
  }
}

TEST_F(HttpClientTest, TrustComesFromTheCertificateFileSetting) {
  auto gw = start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  {
    // Some other authority file: the test authority is not trusted.
    ScopedTrust other(TestPki::shared().dir + "/no-such-file.pem");
    auto r = client()->post(gw->url(), {}, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "Tls") << r.error().message();
  }
  // The client reads the setting when it is built; the fixture's trust applies again.
  gw->script(GatewayReply::json("{}"));
  auto r = client()->post(gw->url(), {}, "x");
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(HttpClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  auto gw = start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  gw->script(GatewayReply::json("{}"));
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto r = client()->post(gw->url(), {}, "x");
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(gw->requests().size(), 1u);
}

TEST_F(HttpClientTest, FailuresComeBackAsErrors) {
  auto gw = start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  auto c = client(HttpClient::Options{2000});

  gw->script(GatewayReply::close());
  auto closed = c->post(gw->url(), {}, "x");
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().message().empty());
  EXPECT_EQ(gw->requests().size(), 1u);

  // A port nobody listens on: the fake's own port after it has gone.
  uint16_t port = gw->port();
  gw.reset();
  auto refused = c->post("https://localhost:" + std::to_string(port) + "/rpc", {}, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "Connect") << refused.error().message();
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsUrlsAreFollowed) {
  auto c = client();
  for (const char* url : {"file:///etc/hostname", "ftp://localhost/x", "gopher://localhost/", "not a url"}) {
    auto r = c->post(url, {}, "x");
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind(), "Url") << url << ": " << r.error().message();
  }
}

TEST_F(HttpClientTest, HeaderValuesThatWouldSplitTheRequestAreRefused) {
  auto gw = start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  auto c = client();
  for (std::string bad : {std::string("a\r\nx-injected: 1"), std::string("a\nb"), std::string("a\x7f"),
                          std::string("a\0b", 3)}) {
    auto r = c->post(gw->url(), {{"authorization", bad}}, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "Builder");
  }
  auto r = c->post(gw->url(), {{"bad name", "v"}}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(gw->connections(), 0u);
}

// A reply is kept up to kMaxReplySize bytes of body, and as many of head and trailers: a
// server that never ends its reply ends the request, and the memory it takes stays bounded.
TEST_F(HttpClientTest, WhatAReplyMayHoldIsBounded) {
  auto gw = start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  auto c = client();
  const size_t far_beyond = 16 * kMaxReplySize;
  struct Case {
    const char* name;
    GatewayReply reply;
    bool kept;
  };
  const Case cases[] = {
      {"a body of the limit", GatewayReply::json(std::string(kMaxReplySize, ' ')), true},
      {"a byte more", GatewayReply::json(std::string(kMaxReplySize + 1, ' ')), false},
      {"a chunked body that does not end", GatewayReply::flood_body(far_beyond), false},
      {"trailers that do not end", GatewayReply::flood_trailers(far_beyond), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    gw->script(k.reply);
    auto r = c->post(gw->url(), {}, "x");
    if (k.kept) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body.size(), kMaxReplySize);
      continue;
    }
    ASSERT_FALSE(r) << "kept a body of " << r->body.size() << " bytes";
    EXPECT_EQ(r.error().kind(), kReplyTooLarge);
    EXPECT_EQ(r.error().message(), "reply longer than 1048576 bytes");
  }
  EXPECT_EQ(gw->requests().size(), std::size(cases));
}

TEST_F(HttpClientTest, ACancelledRequestEndsWithoutAnAnswer) {
  auto gw = start_gateway(TestPki::shared().valid);
  ASSERT_TRUE(gw);
  gw->script(GatewayReply::silent());
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point cancelled;
  std::thread canceller([&] {
    EXPECT_TRUE(gw->wait_for_requests(1, testing::wait_limit()));
    cancelled = std::chrono::steady_clock::now();
    cancel = true;
  });
  auto r = client()->post(gw->url(), {}, "x", &cancel);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "Cancelled");
  // From the cancellation on: the request's way to the gateway, slow on a loaded machine, is not counted.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
}

// Runs alone in this binary's process-wide slot: nothing else here touches it.
TEST_F(HttpClientTest, TheProcessWideSlot) {
  EXPECT_EQ(shared_http_client(), nullptr);
  ASSERT_TRUE(build_http_client("first/1"));
  auto first = shared_http_client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->user_agent(), "first/1");
  EXPECT_EQ(shared_http_client(), first);  // readers share one client

  // A failed build leaves the slot as it was.
  EXPECT_FALSE(build_http_client("bad\nagent"));
  EXPECT_EQ(shared_http_client(), first);

  // Readers on several threads while the slot is replaced: each sees a whole client.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      do {
        auto c = shared_http_client();
        if (c && (c->user_agent() == "first/1" || c->user_agent() == "second/2")) ++seen;
      } while (!stop);
    });
  }
  ASSERT_TRUE(build_http_client("second/2"));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GE(seen.load(), 4);
  EXPECT_EQ(shared_http_client()->user_agent(), "second/2");
  EXPECT_EQ(first->user_agent(), "first/1");  // an earlier handle stays usable
}

}  // namespace
}  // namespace lumo::http
