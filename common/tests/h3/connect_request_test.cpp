/*
 * Tests both sides of the WebTransport CONNECT exchange. On the client side it checks how the
 * request path and query are built, how the request encodes as a headers frame, and how the peer's
 * first answer frame maps to an answer kind. On the server side it checks the status chosen for an
 * incoming request. platform() rebuilds the arch-os text the path must contain, so the
 * expectations follow the machine running the tests.
 */
#include "lumo/common/h3/connect_request.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "test_util.hpp"

using namespace lumo::h3;
using lumo::http::HeaderValue;
using lumo::http::Uri;
using h3test::Bytes;
using h3test::hex;

namespace {

std::string platform() { return std::string(build_arch_name()) + "-" + std::string(build_os_name()); }

HeaderValue value_of(std::string_view s) { return *HeaderValue::from_str(s); }

// With no status, the headers frame carries no :status pseudo-header, which the answer mapping
// treats like a missing answer.
FrameRead headers_with_status(std::optional<std::string> status) {
  HeaderSection section;
  if (status) section.pseudo.status = value_of(*status);
  return FrameRead(Frame::headers(section));
}

}  // namespace

// The URI's path is kept as written, including percent-escapes, and becomes "/" when empty or
// absent, also for a bare host:port. The original query is dropped, then api-version=v2, version,
// platform and uid follow in that order.
TEST(ConnectPath, BuildsTheQuery) {
  const std::string uid = "0123ABCD-0000-0000-0000-0000-00000000";
  struct Case {
    std::string uri;
    std::string path;
  };
  const Case cases[] = {
      {"https://room.example", "/"},
      {"https://room.example/", "/"},
      {"https://room.example:4433/rooms?x=1", "/rooms"},
      {"https://room.example?x=1", "/"},
      {"room.example:4433", "/"},
      {"https://h/a/b%20c", "/a/b%20c"},
  };
  for (const auto& c : cases) {
    auto uri = Uri::parse(c.uri);
    ASSERT_TRUE(uri) << c.uri;
    auto path = build_connect_path(*uri, "2.1.0", uid);
    ASSERT_TRUE(path) << c.uri;
    EXPECT_EQ(*path, c.path + "?api-version=v2&version=2.1.0&platform=" + platform() + "&uid=" + uid) << c.uri;
  }
}

// build_arch_name is compared with uname only for the two machine names listed; the OS name is
// always expected to be linux.
TEST(ConnectPath, RunningSystemNames) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  std::string machine = u.machine;
  if (machine == "x86_64" || machine == "aarch64") {
    EXPECT_EQ(build_arch_name(), machine);
  }
  EXPECT_EQ(build_os_name(), "linux");
}

// A newline in the uid or a 0x7f byte in the version refuses the whole path, while a tab and a
// 0x80 byte pass. The error quotes the URI's original path and query, not the built path.
TEST(ConnectPath, ControlCharactersAreRefused) {
  auto uri = Uri::parse("https://room.example/rooms?x=1");
  ASSERT_TRUE(uri);
  auto bad = build_connect_path(*uri, "2.1.0", "a\nb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "'/rooms?x=1' can not be encoded as path");
  EXPECT_TRUE(build_connect_path(*uri, "2.1.0", "a\tb\x80"));

  auto empty = Uri::parse("https://room.example");
  ASSERT_TRUE(empty);
  EXPECT_EQ(build_connect_path(*empty, "\x7f", "u").error().message(), "'/' can not be encoded as path");
}

// Both calls return the same string object, so the uid is made once; it is 36 characters long.
TEST(ConnectUid, MadeOncePerProcess) {
  const std::string& a = init_connect_uid();
  const std::string& b = init_connect_uid();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.size(), 36u);
}

// The request is one headers frame whose length fits one byte. Every field goes into
// pseudo-headers, so the regular header list stays empty.
TEST(ConnectRequest, EncodesAsOneHeadersFrame) {
  Frame frame = Frame::headers(connect_request("/?a"));
  Bytes out;
  ASSERT_TRUE(frame.encode(out));
  Bytes section = h3test::concat({hex("00 00 cf d7 50 01 2e 51 03"), h3test::bytes_of("/?a"), hex("27 02"),
                                  h3test::bytes_of(":protocol"), hex("0c"), h3test::bytes_of("webtransport")});
  EXPECT_EQ(out, h3test::concat({Bytes{0x01, static_cast<uint8_t>(section.size())}, section}));
  EXPECT_TRUE(frame.get<Frame::Headers>()->section->headers.empty());
}

// 200 accepts and 501 means an unsupported api version. Any other status rejects with that status,
// even one longer than three digits. A first frame that is not headers, or headers without a
// status, rejects with a locally made 444, so a status is present in every case.
TEST(ConnectAnswer, StatusMapping) {
  using K = ConnectAnswer::Kind;
  struct Case {
    const char* name;
    FrameRead first;
    K kind;
    std::string status;
  };
  const Case cases[] = {
      {"200", headers_with_status("200"), K::Accepted, "200"},
      {"501", headers_with_status("501"), K::UnsupportedApiVersion, "501"},
      {"404", headers_with_status("404"), K::Rejected, "404"},
      {"long status", headers_with_status("20000"), K::Rejected, "20000"},
      {"no status", headers_with_status(std::nullopt), K::Rejected, "444"},
      {"data first", FrameRead(Frame(Frame::Data{{1}})), K::Rejected, "444"},
      {"settings first", FrameRead(Frame(Settings{})), K::Rejected, "444"},
      {"reserved first", FrameRead(Frame(Frame::Reserved{0x21, {}})), K::Rejected, "444"},
      {"stream header first", FrameRead(Frame(Frame::WebTransportBidiStream{0})), K::Rejected, "444"},
  };
  for (const auto& c : cases) {
    auto a = classify_connect_answer(c.first);
    EXPECT_EQ(a.kind, c.kind) << c.name;
    ASSERT_TRUE(a.status) << c.name;
    EXPECT_EQ(a.status->view(), c.status) << c.name;
  }
  EXPECT_EQ(value_of("404").debug(), "\"404\"");

  // A stream that ends before any frame gives the Frame kind with incomplete(0); a read error is
  // passed on in the Frame kind.
  auto ended = classify_connect_answer(std::nullopt);
  EXPECT_EQ(ended.kind, K::Frame);
  EXPECT_EQ(*ended.error, FrameError::incomplete(0));
  auto broken = classify_connect_answer(FrameRead(lumo::unexpected(FrameError::headers(HeaderError::malformed()))));
  EXPECT_EQ(broken.kind, K::Frame);
  EXPECT_EQ(broken.error->message(), "failed parsing headers(malformed)");
}

// The returned string is the status to answer with. 421 is returned when the method is not
// CONNECT, the path is missing, the scheme is http or the protocol is websocket. 400 is returned
// for a version that is not semantic or a path with byte 0x80. Otherwise 501 is returned, also
// when no version is given.
TEST(IncomingConnect, Verdicts) {
  auto request = [](std::string method, std::string path) {
    HeaderSection r = connect_request(path);
    r.pseudo.method = value_of(method);
    return r;
  };
  EXPECT_EQ(check_connect_request(request("CONNECT", "/?api-version=v2&version=2.1.0")), "501");
  EXPECT_EQ(check_connect_request(request("CONNECT", "/")), "501");
  EXPECT_EQ(check_connect_request(request("GET", "/")), "421");
  EXPECT_EQ(check_connect_request(request("CONNECT", "/?version=abc")), "400");
  EXPECT_EQ(check_connect_request(request("CONNECT", "/?version=1.2.3&version=abc")), "501");  // first counts
  // A percent-encoded dot still gives 501, the same as 1.2.3.
  EXPECT_EQ(check_connect_request(request("CONNECT", "/?version=1%2E2.3")), "501");
  EXPECT_EQ(check_connect_request(request("CONNECT", "/a\x80")), "400");

  HeaderSection no_path = connect_request("/");
  no_path.pseudo.path.reset();
  EXPECT_EQ(check_connect_request(no_path), "421");
  HeaderSection http = connect_request("/");
  http.pseudo.scheme = value_of("http");
  EXPECT_EQ(check_connect_request(http), "421");
  HeaderSection websocket = connect_request("/");
  websocket.pseudo.protocol = value_of("websocket");
  EXPECT_EQ(check_connect_request(websocket), "421");
}

// The lists require three dot-separated numbers without leading zeros. An optional pre-release
// after - must have non-empty parts without underscores and numeric parts without leading zeros,
// and an optional build after + may have leading zeros. Nothing may be empty after either sign,
// and no spaces are allowed.
TEST(IncomingConnect, SemanticVersions) {
  for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+01"}) {
    EXPECT_TRUE(is_semantic_version(good)) << good;
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "a.b.c", "1.2.3-", "1.2.3+", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.-3"}) {
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
  }
}
