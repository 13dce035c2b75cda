// The decision between a direct connection and the gateway, and the token helpers it uses.

#include "gateway/support.hpp"

namespace lumo::client {
namespace {

using test::Claims;
using test::FakeRoom;
using token::Audience;

// Per the rows, an sfu-only audience goes direct whatever the attempt count, while an audience
// that also admits the gateway goes direct only while direct_attempts is below 3 (2 goes direct, 3
// and 7 do not). Either way the claims need a cid, which may be empty, and an adr that yields a
// server URI, so an absent or empty adr or port 99999 refuses.
TEST(ConnectDecision, Table) {
  struct Case {
    const char* name;
    Claims claims;
    uint64_t direct_attempts;
    bool direct;
  };
  // Builds Claims with only aud, cid and adr taken from the arguments, so each row differs from
  // the others in those three fields and the attempt count alone.
  auto with = [](std::optional<std::string> aud, std::optional<std::string> cid, std::optional<std::string> adr) {
    Claims c;
    c.aud = std::move(aud);
    c.cid = std::move(cid);
    c.adr = std::move(adr);
    return c;
  };
  const Case cases[] = {
      {"sfu", with(test::kSfu, "c", "room.example"), 0, true},
      {"sfu list", with(test::kSfuList, "c", "room.example:4433"), 0, true},
      {"sfu after many attempts", with(test::kSfu, "c", "room.example"), 100, true},
      {"sfu and gateway, 0 attempts", with(test::kBoth, "c", "room.example"), 0, true},
      {"sfu and gateway, 2 attempts", with(test::kBoth, "c", "room.example"), 2, true},
      {"sfu and gateway, 3 attempts", with(test::kBoth, "c", "room.example"), 3, false},
      {"sfu and gateway, 7 attempts", with(test::kBoth, "c", "room.example"), 7, false},
      {"no aud", with(std::nullopt, "c", "room.example"), 0, false},
      {"gateway only", with(test::kGateway, "c", "room.example"), 0, false},
      {"gateway list", with("[\"gateway\"]", "c", "room.example"), 0, false},
      {"empty aud list", with("[]", "c", "room.example"), 0, false},
      {"sfu without cid", with(test::kSfu, std::nullopt, "room.example"), 0, false},
      {"sfu with empty cid", with(test::kSfu, "", "room.example"), 0, true},
      {"sfu without adr", with(test::kSfu, "c", std::nullopt), 0, false},
      {"sfu with empty adr", with(test::kSfu, "c", ""), 0, false},
      {"sfu with bad port", with(test::kSfu, "c", "room.example:99999"), 0, false},
      {"sfu with IPv6 adr", with(test::kSfu, "c", "[::1]:4433"), 0, true},
  };
  for (const Case& c : cases) {
    // A fresh connector per row keeps one row's direct_attempts out of the next; the empty room
    // token and missing gateway URL show that the decision reads only the claims passed in and the
    // attempt count.
    RoomConnector connector(std::make_shared<FakeRoom>(""), std::nullopt);
    // Set directly to stand for earlier direct tries; a row with 100 attempts still goes direct
    // when only the sfu is in the audience.
    connector.direct_attempts = c.direct_attempts;
    EXPECT_EQ(connector.can_connect_directly(c.claims.decoded()), c.direct) << c.name;
  }
}

// The rows show that an absent aud answers with default_value, while any present aud is judged by
// its contents alone, so "[]" with a default of true gives false.
TEST(ConnectDecision, HasAudience) {
  struct Case {
    std::optional<std::string> aud;
    Audience audience;
    bool default_value;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, Audience::Sfu, false, false},  {std::nullopt, Audience::Gateway, true, true},
      {test::kSfu, Audience::Sfu, false, true},     {test::kSfu, Audience::Gateway, true, false},
      {test::kGateway, Audience::Gateway, false, true}, {test::kBoth, Audience::Gateway, false, true},
      {test::kBoth, Audience::Sfu, false, true},    {"[]", Audience::Gateway, true, false},
  };
  for (const Case& c : cases) {
    Claims claims;
    claims.aud = c.aud;
    EXPECT_EQ(has_audience(claims.decoded(), c.audience, c.default_value), c.expected)
        << claims.json() << " default " << c.default_value;
  }
}

TEST(ConnectDecision, ServerUri) {
  struct Case {
    std::optional<std::string> adr;
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"room.example", "https://room.example"},
      {"room.example:4433", "https://room.example:4433"},
      {"127.0.0.1:5000", "https://127.0.0.1:5000"},
      {"[::1]:4433", "https://[::1]:4433"},
      {"", std::nullopt},
      {"room.example:port", std::nullopt},
      {"room.example:65536", std::nullopt},
  };
  for (const Case& c : cases) {
    Claims claims;
    claims.adr = c.adr;
    EXPECT_EQ(server_uri(claims.decoded()), c.uri) << claims.json();
  }
}

// Each row changes one field of base. exp and pid do not count, while uid, rid, cid, adr, aud and
// tgs must match as written, so a one-element list differs from its bare value and tag order
// matters.
TEST(ConnectDecision, IsSimilar) {
  Claims base;
  base.aud = test::kSfu;
  base.tgs = "[\"a\",\"b\"]";
  base.exp = 1000;
  struct Case {
    const char* name;
    std::function<void(Claims&)> change;
    bool similar;
  };
  const Case cases[] = {
      {"same", [](Claims&) {}, true},
      {"exp differs", [](Claims& c) { c.exp = 2000; }, true},
      {"exp absent", [](Claims& c) { c.exp.reset(); }, true},
      {"pid differs", [](Claims& c) { c.pid = 7; }, true},
      {"uid differs", [](Claims& c) { c.uid = "u2"; }, false},
      {"rid differs", [](Claims& c) { c.rid = "\"r2\""; }, false},
      {"rid as a list of itself", [](Claims& c) { c.rid = "[\"r1\"]"; }, false},
      {"cid differs", [](Claims& c) { c.cid = "c2"; }, false},
      {"cid absent", [](Claims& c) { c.cid.reset(); }, false},
      {"adr differs", [](Claims& c) { c.adr = "other.example"; }, false},
      {"aud as a list of itself", [](Claims& c) { c.aud = test::kSfuList; }, false},
      {"aud absent", [](Claims& c) { c.aud.reset(); }, false},
      {"tgs reordered", [](Claims& c) { c.tgs = "[\"b\",\"a\"]"; }, false},
  };
  for (const Case& c : cases) {
    Claims other = base;
    c.change(other);
    // Checked in both argument orders, so the relation must be symmetric, including when one side
    // has the field and the other does not.
    EXPECT_EQ(is_similar(base.decoded(), other.decoded()), c.similar) << c.name;
    EXPECT_EQ(is_similar(other.decoded(), base.decoded()), c.similar) << c.name;
  }
}

// Only the "__internal" member counts. An object takes the two named booleans, ignores other keys
// and leaves a missing one false. An empty or two-element array of booleans maps by position
// (certificates first, then hostnames). A non-boolean value, a three-element array, a bare boolean
// or null gives nullopt.
TEST(ConnectDecision, OptionsFromTheJoinParameters) {
  struct Case {
    const char* parameters;  // JSON object text
    std::optional<wire::ConnectOptions> options;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"other":{"allow_invalid_certificates":true}})", std::nullopt},
      {R"({"__internal":{"allow_invalid_certificates":true}})", wire::ConnectOptions{true, false}},
      {R"({"__internal":{"allow_invalid_hostnames":true,"x":1}})", wire::ConnectOptions{false, true}},
      {R"({"__internal":[true,true]})", wire::ConnectOptions{true, true}},
      {R"({"__internal":[]})", wire::ConnectOptions{false, false}},
      {R"({"__internal":{"allow_invalid_certificates":"yes"}})", std::nullopt},
      {R"({"__internal":[true,true,true]})", std::nullopt},
      {R"({"__internal":true})", std::nullopt},
      {R"({"__internal":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parameters = wire::parse_json(c.parameters);
    // Guards the table text itself, so a bad fixture fails here rather than as a wrong options
    // result.
    ASSERT_TRUE(parameters) << c.parameters;
    EXPECT_EQ(RoomConnector::options_from_parameters(parameters->as_object()), c.options) << c.parameters;
  }
}

}  // namespace
}  // namespace lumo::client
