// One connection attempt end to end against the fake gateway and a scripted session open:
// every outcome with its failure text, counters and the room's token afterwards.

#include "lumo/client/gateway.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/streams/record_buffer.hpp"
#include "lumo/testing/quic_fixture.hpp"
#include "lumo/testing/wait.hpp"
#include "gateway/support.hpp"
#include "lumo/client/room.hpp"

namespace lumo::client {
namespace {

using test::Claims;
using test::FakeRoom;
using test::FakeSession;
using test::GatewayTest;
using test::Hang;
using test::OpenOutcome;
using test::ScriptedOpener;
using testing::GatewayReply;
using testing::TestPki;

// Starts from the Claims defaults, whose cid is set (the later reset() calls depend on it), and
// makes the token admit only the sfu at adr, so it can be used directly.
Claims direct_claims(std::string adr = "room.example:4433") {
  Claims c;
  c.aud = test::kSfu;
  c.adr = std::move(adr);
  return c;
}

// With no aud, adr or cid, can_connect_directly refuses, so this token can only be exchanged at a
// gateway.
Claims gateway_claims() {
  Claims c;
  c.aud.reset();
  c.adr.reset();
  c.cid.reset();
  return c;
}

// Runs one connect_via_gateway to completion on the test client runtime; the opener decides how
// the session open ends, and each call counts one attempt on the connector.
Expected<FakeSession, ConnectFailure> attempt(RoomConnector& connector, ScriptedOpener& opener) {
  return testing::run_client(connect_via_gateway<FakeSession>(connector, opener.fn()));
}

// A snapshot of the connector's three counters, so one EXPECT_EQ compares the whole state and
// operator<< prints it when it differs.
struct Counters {
  uint64_t attempts, direct, rejections;
  bool operator==(const Counters&) const = default;
};
Counters counters(const RoomConnector& c) { return {c.attempts, c.direct_attempts, c.rejections}; }
std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{attempts " << c.attempts << ", direct " << c.direct << ", rejections " << c.rejections << "}";
}

// Each test gets a gateway serving the valid test certificate; Outcomes starts its own per row
// instead, so scripted replies and request counts stay per row.
class ConnectTest : public GatewayTest {
 protected:
  void SetUp() override {
    gw_ = test::start_gateway(TestPki::shared().valid);
    ASSERT_TRUE(gw_);
  }
  std::unique_ptr<testing::FakeGateway> gw_;
};

TEST_F(ConnectTest, Outcomes) {
  const std::string direct = direct_claims().text();
  const std::string exchange = gateway_claims().text();
  const std::string issued = direct_claims("issued.example:5000").text();
  // Differs from exchange only in exp, which is_similar ignores, so receiving it from the gateway
  // counts as no progress.
  Claims similar_claims = gateway_claims();
  similar_claims.exp = 99;
  const std::string similar = similar_claims.text();
  Claims gateway_only = gateway_claims();
  gateway_only.aud = test::kGateway;
  Claims sfu_no_cid = direct_claims();
  sfu_no_cid.cid.reset();
  Claims both_no_cid = direct_claims();
  both_no_cid.aud = test::kBoth;
  both_no_cid.cid.reset();

  struct Case {
    const char* name;
    std::string token;
    bool has_gateway;
    std::vector<GatewayReply> replies;
    OpenOutcome open;
    bool pool_alive = true;
    // expected
    std::string failure;  // empty: success; a text ending in "..." is a prefix
    Counters after;
    size_t requests = 0;
    std::string token_after;  // the room's token afterwards
    std::string uri = "";     // on success
  };
  // Per the rows, success leaves all counters at zero, and a status code does not matter when a
  // token comes back. Failures before any session open count one attempt and no direct attempt.
  // Token, gateway-reply, pool and room-rejection failures count a rejection, while a gateway that
  // closes unanswered, a similar token, a closed session or a timeout do not. A malformed or
  // similar token is still kept by the room.
  const Case cases[] = {
      {"direct", direct, true, {}, {}, true, "", {0, 0, 0}, 0, direct, "https://room.example:4433"},
      {"direct, host without port", direct_claims("room.example").text(), false, {}, {}, true, "", {0, 0, 0}, 0,
       direct_claims("room.example").text(), "https://room.example"},
      {"exchanged, then direct", exchange, true, {GatewayReply::token(issued)}, {}, true, "", {0, 0, 0}, 1, issued,
       "https://issued.example:5000"},
      {"exchanged with status 500", exchange, true, {GatewayReply::token(issued, 500)}, {}, true, "", {0, 0, 0}, 1,
       issued, "https://issued.example:5000"},
      {"sfu and gateway without cid goes to the gateway", both_no_cid.text(), true, {GatewayReply::token(issued)}, {},
       true, "", {0, 0, 0}, 1, issued, "https://issued.example:5000"},
      {"no aud, no gateway", exchange, false, {}, {}, true, "token got rejected", {1, 0, 1}, 0, exchange},
      {"sfu without cid", sfu_no_cid.text(), true, {}, {}, true, "token got rejected", {1, 0, 1}, 0,
       sfu_no_cid.text()},
      {"gateway only, no gateway", gateway_only.text(), false, {}, {}, true, "token got rejected", {1, 0, 1}, 0,
       gateway_only.text()},
      {"invalid initial token", "garbage", true, {}, {}, true, "invalid initial token", {1, 0, 1}, 0, "garbage"},
      {"gateway error", exchange, true, {GatewayReply::error("room is full")}, {}, true, "room is full", {1, 0, 1}, 1,
       exchange},
      {"gateway error with status 403", exchange, true, {GatewayReply::error("forbidden", 403)}, {}, true,
       "forbidden", {1, 0, 1}, 1, exchange},
      {"gateway reply not JSON", exchange, true, {GatewayReply::json("oops", 502)}, {}, true,
       "gateway returned invalid json; ...", {1, 0, 1}, 1, exchange},
      {"gateway reply without token", exchange, true, {GatewayReply::json("{}")}, {}, true, "response is not valid",
       {1, 0, 1}, 1, exchange},
      {"gateway closes without an answer", exchange, true, {GatewayReply::close()}, {}, true, "...", {1, 0, 0}, 1,
       exchange},
      {"gateway returns a similar token", exchange, true, {GatewayReply::token(similar)}, {}, true,
       "received similar token", {1, 0, 0}, 1, similar},
      {"gateway returns a malformed token", exchange, true, {GatewayReply::token("not.a-token")}, {}, true,
       "gateway returned invalid token", {1, 0, 1}, 1, "not.a-token"},
      {"token with a line feed", exchange + "\n", true, {}, {}, true, "authorization contains invalid characters",
       {1, 0, 1}, 0, exchange + "\n"},
      {"pool gone", direct, true, {}, {}, false, "closed", {1, 1, 1}, 0, direct},
      {"server rejects the room", direct, true, {}, SessionError::open_room_rejected("room is full"), true,
       "open room was rejected: room is full", {1, 1, 1}, 0, direct},
      {"session open fails", direct, true, {}, SessionError::closed(), true, "connection pool is closed", {1, 1, 0}, 0,
       direct},
      {"session open too slow", direct, true, {}, Hang{}, true, "connect timeout", {1, 1, 0}, 0, direct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = test::start_gateway(TestPki::shared().valid);
    ASSERT_TRUE(gw);
    for (const auto& r : c.replies) gw->script(r);
    auto room = std::make_shared<FakeRoom>(c.token);
    room->set_pool_alive(c.pool_alive);
    // Without a gateway URL, any token that needs the gateway fails as a rejection instead of
    // being exchanged.
    RoomConnector connector(room, c.has_gateway ? std::optional<std::string>(gw->url()) : std::nullopt);
    // Keeps the Hang row short: an open that never finishes ends after 50 ms as "connect timeout".
    connector.session_open_limit = std::chrono::milliseconds(50);
    ScriptedOpener opener;
    opener.script(c.open);

    auto r = attempt(connector, opener);
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->server_uri, c.uri);
      EXPECT_EQ(r->hello_token, c.token_after);  // the room token travels in the hello
    } else {
      ASSERT_FALSE(r);
      // A failure text ending in "..." is matched as a prefix and must have more text after it, so
      // "..." alone accepts any non-empty error.
      if (c.failure.ends_with("...")) {
        std::string prefix = c.failure.substr(0, c.failure.size() - 3);
        EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
        EXPECT_GT(r.error().text.size(), prefix.size());
      } else {
        EXPECT_EQ(r.error().text, c.failure);
      }
      EXPECT_EQ(r.error().attempts, c.after.attempts);
      EXPECT_EQ(r.error().rejections, c.after.rejections);
    }
    // Checked on success as well, which makes every successful row prove that the counters reset.
    EXPECT_EQ(counters(connector), c.after);
    EXPECT_EQ(gw->requests().size(), c.requests);
    EXPECT_EQ(room->token(), c.token_after);
    // The opener must be reached exactly once when a direct attempt was counted or the attempt
    // succeeded, and never with a dead pool, which fails after the direct attempt is counted but
    // before any open.
    EXPECT_EQ(opener.targets().size(), (c.after.direct > 0 || c.failure.empty()) && c.pool_alive ? 1u : 0u);
  }
}

// A join record longer than a room stream's reader takes is refused before the session open,
// so nothing of it is sent, and as a rejection, so the room's retry rule ends the room: a
// server would end each connection unread, and the room would try again without end. One a
// few bytes shorter is opened.
TEST_F(ConnectTest, AJoinRecordNoReaderTakesIsRefusedBeforeTheOpen) {
  constexpr std::size_t kLimit = streams::RecordBuffer::kMaxRecordSize;
  // Pads uid with pad bytes of 'u' so the token grows by a known amount while every other claim
  // stays the same.
  auto token_of = [](std::size_t pad) {
    Claims c = direct_claims();
    c.uid = std::string(pad, 'u');
    return c.text();
  };
  // Encodes the same hello FakeRoom sends and returns its size, so the limit is checked on the
  // bytes that would be written.
  auto hello_length = [](const std::string& token) {
    wire::HelloRoom hello;  // as FakeRoom sends it
    hello.token = token;
    hello.room_id = "r1";
    Bytes out;
    EXPECT_TRUE(wire::BidiHello::write_room(hello, out));
    return out.size();
  };
  // Every 3 bytes of claims take 4 of the token; a long token's head takes 5 bytes.
  const std::string shortest = token_of(0);
  // The hello's bytes around the token, measured with a token long enough to take the long length
  // head, as tokens near kLimit do.
  const std::size_t frame = hello_length(std::string(70000, 't')) - 70000;
  // How many 4-byte growths of the token fit between the shortest hello and kLimit. For example,
  // with 1003 bytes of room, steps is 250 and fits pads uid by 750 bytes.
  const std::size_t steps = (kLimit - frame - shortest.size()) / 4;
  const std::string fits = token_of(3 * steps), over = token_of(3 * steps + 3);
  // The padding arithmetic is only an estimate, so these assertions prove that fits and over
  // really straddle the limit.
  ASSERT_LE(hello_length(fits), kLimit);
  ASSERT_GT(hello_length(over), kLimit);

  for (const std::string* token : {&fits, &over}) {
    auto room = std::make_shared<FakeRoom>(*token);
    RoomConnector connector(room, gw_->url());
    ScriptedOpener opener;
    auto r = attempt(connector, opener);
    if (token == &fits) {
      EXPECT_TRUE(r);
      EXPECT_EQ(opener.targets().size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, format("join hello of {} bytes is too large; at most {} bytes fit in one record of the "
                                     "room stream",
                                     hello_length(over), kLimit));
    // An oversized hello counts as a direct attempt and as a rejection, leaves the token as it was
    // and never reaches the opener.
    EXPECT_EQ(counters(connector), (Counters{1, 1, 1}));
    EXPECT_EQ(r.error().rejections, 1u);
    EXPECT_TRUE(opener.targets().empty());
    EXPECT_EQ(room->token(), over);
  }
  // Both tokens admit the sfu directly, so neither consults the gateway.
  EXPECT_TRUE(gw_->requests().empty());
}

TEST_F(ConnectTest, TheRequestCarriesTheRoomsToken) {
  const std::string first = gateway_claims().text();
  Claims second_claims = gateway_claims();
  second_claims.aud = test::kGateway;
  second_claims.uid = "u2";
  const std::string second = second_claims.text();
  const std::string third = direct_claims().text();
  // Two exchanges in a row: the second token still needs the gateway.
  gw_->script(GatewayReply::token(second));
  gw_->script(GatewayReply::token(third));
  auto room = std::make_shared<FakeRoom>(first);
  // A custom path, so the check on q.target shows that the request goes to the configured path.
  RoomConnector connector(room, gw_->url("/gateway/connect"));
  ScriptedOpener opener;
  auto r = attempt(connector, opener);
  ASSERT_TRUE(r) << r.error().text;

  auto requests = gw_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each request's bearer is the token the room held at that moment: the initial one, then the one
  // issued by the first exchange.
  const std::string* bearer[] = {&first, &second};
  for (size_t i = 0; i < 2; ++i) {
    const auto& q = requests[i];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/gateway/connect");
    EXPECT_EQ(q.version, "HTTP/1.1");
    EXPECT_EQ(q.header_values("authorization"), std::vector<std::string>{"Bearer " + *bearer[i]});
    EXPECT_EQ(q.header_values("user-agent"), std::vector<std::string>{"weft-client-lib/2.1.0"});
    EXPECT_EQ(q.header_values("content-type"), std::vector<std::string>{"application/json"});
    // Every exchange sends the same fixed body; only the authorization header changes between
    // them.
    EXPECT_EQ(q.body, kGatewayRequestBody);
  }
  EXPECT_EQ(room->token(), third);
  // Read once at the start, then replaced and read again after each exchange.
  EXPECT_EQ(room->locks(), 5);
}

// A token that admits both goes direct while direct_attempts stays below 3, matching the decision
// table, and the fourth attempt is routed to the gateway.
TEST_F(ConnectTest, DirectAttemptsOfATokenThatAlsoAdmitsTheGateway) {
  Claims both = direct_claims();
  both.aud = test::kBoth;
  Claims renewed = direct_claims("renewed.example");
  renewed.aud = test::kBoth;
  auto room = std::make_shared<FakeRoom>(both.text());
  RoomConnector connector(room, gw_->url());
  ScriptedOpener opener;
  log::CaptureSink capture(log::Level::Debug);
  const std::string target = "weft_client_lib::connect";

  for (uint64_t n = 1; n <= 3; ++n) {
    // A closed session is not a rejection, so rejections stays 0 while attempts and direct
    // attempts rise together.
    opener.script(SessionError::closed());
    ASSERT_FALSE(attempt(connector, opener));
    EXPECT_EQ(counters(connector), (Counters{n, n, 0}));
    EXPECT_TRUE(capture.contains(log::Level::Debug, target, "connecting to sfu; attempt: " + std::to_string(n)));
  }
  EXPECT_TRUE(gw_->requests().empty());

  // The fourth goes to the gateway first, which starts the count again.
  capture.clear();
  gw_->script(GatewayReply::token(renewed.text()));
  opener.script(SessionError::closed());
  ASSERT_FALSE(attempt(connector, opener));
  EXPECT_EQ(gw_->requests().size(), 1u);
  // attempts keeps counting across failures, while the direct count restarts at 1 after the
  // exchange.
  EXPECT_EQ(counters(connector), (Counters{4, 1, 0}));
  EXPECT_EQ(room->token(), renewed.text());
  // The open goes to the renewed token's adr, with no port added.
  EXPECT_EQ(opener.targets().back().server_uri, "https://renewed.example");
  std::vector<std::string> events;
  for (const auto& rec : capture.records()) {
    if (rec.target == target) events.push_back(rec.message);
  }
  // Only messages under the connect target are kept, and the order must be: gateway contact,
  // updated token naming the new adr, then the first sfu attempt.
  EXPECT_EQ(events, (std::vector<std::string>{"connecting to gateway for authorization",
                                              "received updated token from gateway for Some(\"renewed.example\")",
                                              "connecting to sfu; attempt: 1"}));
}

// The gateway's malformed token replaces the room's, so the next attempt fails on parsing it
// without asking the gateway again; attempts and rejections both add up to 2.
TEST_F(ConnectTest, AMalformedTokenFromTheGatewayStaysWithTheRoom) {
  auto room = std::make_shared<FakeRoom>(gateway_claims().text());
  RoomConnector connector(room, gw_->url());
  ScriptedOpener opener;
  gw_->script(GatewayReply::token("broken"));
  auto first = attempt(connector, opener);
  ASSERT_FALSE(first);
  // ConnectFailure compares text, attempts and rejections together.
  EXPECT_EQ(first.error(), (ConnectFailure{"gateway returned invalid token", 1, 1}));
  EXPECT_EQ(room->token(), "broken");
  auto second = attempt(connector, opener);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (ConnectFailure{"invalid initial token", 2, 2}));
  EXPECT_EQ(gw_->requests().size(), 1u);
}

// After two scripted failures the opener has nothing left to script, and the third attempt
// succeeds. The first two leave {2, 2, 1}, since only the room rejection counts as a rejection,
// and the success clears all three counters.
TEST_F(ConnectTest, SuccessResetsTheCounters) {
  auto room = std::make_shared<FakeRoom>(direct_claims().text());
  RoomConnector connector(room, std::nullopt);
  ScriptedOpener opener;
  opener.script(SessionError::open_room_rejected("later"));
  opener.script(SessionError::closed());
  EXPECT_FALSE(attempt(connector, opener));
  EXPECT_FALSE(attempt(connector, opener));
  EXPECT_EQ(counters(connector), (Counters{2, 2, 1}));
  auto ok = attempt(connector, opener);
  ASSERT_TRUE(ok);
  EXPECT_EQ(counters(connector), (Counters{0, 0, 0}));
}

TEST_F(ConnectTest, TlsWarningsAtEveryCall) {
  struct Case {
    wire::ConnectOptions options;
    std::vector<std::string> warnings;
  };
  const std::string cert = "TLS certificate validation disabled; ensure you trust the server certificate";
  const std::string host = "TLS hostname validation disabled; ensure you trust the server name/endpoint";
  // Warnings are logged on each attempt, not once per connector, so two attempts log each one
  // twice, with the certificate warning before the hostname warning.
  const Case cases[] = {
      {{false, false}, {}},
      {{true, false}, {cert, cert}},
      {{false, true}, {host, host}},
      {{true, true}, {cert, host, cert, host}},
  };
  for (const Case& c : cases) {
    log::CaptureSink capture(log::Level::Warn);
    auto room = std::make_shared<FakeRoom>(direct_claims().text());
    RoomConnector connector(room, std::nullopt, c.options);
    ScriptedOpener opener;
    EXPECT_TRUE(attempt(connector, opener));
    EXPECT_TRUE(attempt(connector, opener));
    std::vector<std::string> warnings;
    for (const auto& rec : capture.records()) {
      EXPECT_EQ(rec.target, "weft_client_lib::connect");
      warnings.push_back(rec.message);
    }
    EXPECT_EQ(warnings, c.warnings);
    ASSERT_EQ(opener.targets().size(), 2u);
    // The connector's options reach the session open as given.
    EXPECT_EQ(opener.targets()[0].options, std::optional<wire::ConnectOptions>(c.options));
  }
}

// The gateway's certificate comes from an unknown CA. Even with both relaxations set on the
// connector, the HTTPS connection to the gateway fails after one connection and before any
// request, and the room keeps its token.
TEST_F(ConnectTest, TheRoomsOptionsDoNotRelaxTheGatewaysCertificateCheck) {
  auto untrusted = test::start_gateway(TestPki::shared().unknown_ca);
  ASSERT_TRUE(untrusted);
  untrusted->script(GatewayReply::token(direct_claims().text()));
  auto room = std::make_shared<FakeRoom>(gateway_claims().text());
  RoomConnector connector(room, untrusted->url(), wire::ConnectOptions{true, true});
  ScriptedOpener opener;
  auto r = attempt(connector, opener);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_EQ(r.error().rejections, 0u);  // a connection failure: worth retrying
  EXPECT_TRUE(untrusted->requests().empty());
  EXPECT_EQ(untrusted->connections(), 1u);
  EXPECT_EQ(room->token(), gateway_claims().text());
}

// A gateway of its own for the next two cases: every exchange gives a new token that again
// admits only the gateway (no `aud`), until the 20th, which is refused with "no more tokens".
std::unique_ptr<testing::FakeGateway> gateway_that_admits_only_itself() {
  // Shared by every copy of the handler, so it counts requests across the gateway's whole life.
  auto issued = std::make_shared<int>(0);
  auto gw = testing::FakeGateway::start(TestPki::shared().valid, [issued](const testing::GatewayRequest&) {
    if (++*issued >= 20) return GatewayReply::error("no more tokens");
    Claims next = gateway_claims();
    next.uid = "issued " + std::to_string(*issued);
    return GatewayReply::token(next.text());
  });
  // EXPECT rather than ASSERT because the helper returns a value; on failure it returns nullptr,
  // and each caller ASSERTs on that.
  EXPECT_TRUE(gw) << (gw ? "" : gw.error());
  return gw ? std::move(*gw) : nullptr;
}

// Rebuilds the token the gateway issues for a given count, so tests can compare the room's final
// token exactly.
std::string gateway_only_token(int issued) {
  Claims c = gateway_claims();
  c.uid = "issued " + std::to_string(issued);
  return c.text();
}

TEST_F(ConnectTest, ExchangesOfOneAttemptAreBounded) {
  auto gw = gateway_that_admits_only_itself();
  ASSERT_TRUE(gw);
  auto room = std::make_shared<FakeRoom>(gateway_claims().text());
  RoomConnector connector(room, gw->url());
  ScriptedOpener opener;
  auto r = attempt(connector, opener);
  ASSERT_FALSE(r);
  // Not a rejection: the room's retry rule and backoff decide what comes next.
  EXPECT_EQ(r.error(), (ConnectFailure{"no token for the room server after 3 gateway exchanges", 1, 0}));
  EXPECT_EQ(counters(connector), (Counters{1, 0, 0}));
  // One attempt stops after kMaxGatewayExchanges requests, three per the failure text, with the
  // token from the last exchange kept.
  EXPECT_EQ(gw->requests().size(), kMaxGatewayExchanges);
  EXPECT_EQ(room->token(), gateway_only_token(3));  // the last token the gateway gave
  EXPECT_TRUE(opener.targets().empty());
}

// The room around the bounded attempt: each attempt ends, the room reports it and waits its
// backoff, and gives up as after any three failed first attempts.
TEST_F(ConnectTest, ARoomWhoseGatewayOnlyEverAdmitsItselfGivesUp) {
  auto gw = gateway_that_admits_only_itself();
  ASSERT_TRUE(gw);
  std::mutex mutex;
  std::vector<std::string> statuses;
  // Records each status change as "Name:message"; the mutex guards statuses because the callback
  // is called from the room and the vector is read at the end of the test.
  auto downstream = std::make_shared<Downstream>([&](RoomEvent e) {
    static const char* names[] = {"Joining", "Joined", "Closed"};
    if (auto* s = std::get_if<RoomEventStatusChanged>(&e)) {
      std::lock_guard l(mutex);
      statuses.push_back(std::string(names[static_cast<int>(s->status)]) + ":" + s->message);
    }
  });
  std::vector<double> delays_ms;
  RoomWorkerHooks hooks;
  // Fixed random and a sleep that only records the delay and returns at once make the backoff
  // exact and keep it from slowing the test.
  hooks.random = [] { return 0.5f; };
  hooks.sleep = [&delays_ms](rt::Duration d) -> rt::Task<void> {
    delays_ms.push_back(std::chrono::duration<double, std::milli>(d).count());
    co_return;
  };
  // Wraps connect_via_gateway with an opener that fails the test if it is ever called, since no
  // exchanged token admits the room server.
  RoomConnectFn connect = [](RoomConnector& c) -> rt::Task<RoomConnectResult> {
    SessionOpener<std::shared_ptr<RoomSessionLink>> never = [](SessionTarget) {
      return []() -> rt::Task<Expected<std::shared_ptr<RoomSessionLink>, SessionError>> {
        ADD_FAILURE() << "no token admits the room server: nothing is opened";
        co_return unexpected(SessionError::closed());
      }();
    };
    co_return co_await connect_via_gateway<std::shared_ptr<RoomSessionLink>>(c, std::move(never));
  };
  // A gateway-only hello token, so every attempt begins with an exchange.
  wire::HelloRoom hello;
  hello.token = gateway_claims().text();
  hello.user_data = wire::UserData::binary({});

  auto runtime = rt::Runtime::current_thread();
  auto room = Room::spawn(runtime->handle(), std::move(connect), gw->url(), std::move(hello),
                          std::make_shared<PassThroughFilter>(), downstream, std::move(hooks));
  // Polls every 10 ms until the room closes or the wait limit passes; the assertion after it tells
  // the two apart.
  runtime->block_on([](std::shared_ptr<Room> room) -> rt::Task<void> {
    const auto deadline = rt::Clock::now() + lumo::testing::wait_limit();
    while (!room->is_closed() && rt::Clock::now() < deadline) co_await rt::sleep(std::chrono::milliseconds(10));
  }(room));
  ASSERT_TRUE(room->is_closed());
  const std::string text = "no token for the room server after 3 gateway exchanges";
  std::unique_lock l(mutex);
  // One Joining for the start, then one status per failed attempt, the third closing the room, all
  // carrying the attempt's failure text.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Joining:initial connect", "Joining:" + text, "Joining:" + text,
                                                 "Closed:" + text}));
  // Three attempts of kMaxGatewayExchanges requests each, so the gateway never reaches its
  // twentieth token.
  EXPECT_EQ(gw->requests().size(), 3 * kMaxGatewayExchanges);
  // The backoff of any three failed first attempts (a random factor of 1).
  ASSERT_EQ(delays_ms.size(), 3u);
  const double expected_ms[] = {100, 200, 200};
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(delays_ms[i], expected_ms[i], 1e-3);
  // Released before shutdown so the downstream callback can still take the mutex while the runtime
  // stops.
  l.unlock();
  runtime->shutdown();
}

TEST_F(ConnectTest, DroppingTheAttemptDuringTheExchangeKeepsItsCounts) {
  // The silent reply never answers, so the 200 ms timeout drops the attempt in the middle of its
  // exchange.
  gw_->script(GatewayReply::silent());
  auto room = std::make_shared<FakeRoom>(gateway_claims().text());
  RoomConnector connector(room, gw_->url());
  ScriptedOpener opener;
  auto runtime = rt::Runtime::current_thread();
  auto done = runtime->block_on([](RoomConnector& c, ScriptedOpener& o) -> rt::Task<bool> {
    auto r = co_await rt::timeout(std::chrono::milliseconds(200), connect_via_gateway<FakeSession>(c, o.fn()));
    co_return r.has_value();
  }(connector, opener));
  // The dropped request notices its cancellation at curl's next progress call (about once a
  // second): wait for its worker, so the process does not end with the request still open.
  runtime->shutdown(std::chrono::seconds(10));
  EXPECT_FALSE(done);
  // The attempt counted before the exchange stays counted after the drop, and the room's token and
  // the opener are left untouched.
  EXPECT_EQ(counters(connector), (Counters{1, 0, 0}));
  EXPECT_EQ(room->token(), gateway_claims().text());
  EXPECT_TRUE(opener.targets().empty());
}

}  // namespace
}  // namespace lumo::client
