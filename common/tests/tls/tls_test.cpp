// The certificate table: which server certificates each pair of allow flags accepts, and
// how refusals read.

#include "lumo/testing/quic_fixture.hpp"

namespace lumo::testing {
namespace {

// One row of the certificate table. It names the test PKI pair the server presents, the two client
// allow flags and whether the handshake should succeed. It also holds a fragment the refusal
// message must contain, which is empty for accepted rows.
struct CertCase {
  const char* name;
  // A pointer to a CertPair member of TestPki, so each row can name its certificate before the
  // shared PKI object exists; the test applies it with .* to TestPki::shared().
  CertPair TestPki::*cert;
  bool allow_invalid_certificates;
  bool allow_invalid_hostnames;
  bool accepted;
  const char* refusal_contains;  // part of the verifier's text when refused
};

// Allowing invalid certificates accepts every certificate in this table. Allowing invalid
// hostnames only forgives the wrong_name mismatch, so self-signed, unknown-CA and expired
// certificates are still refused with it.
const CertCase kCases[] = {
    {"ca_signed", &TestPki::valid, false, false, true, ""},
    {"ca_signed_allow_hostnames", &TestPki::valid, false, true, true, ""},
    {"ca_signed_allow_certs", &TestPki::valid, true, false, true, ""},
    {"self_signed", &TestPki::self_signed, false, false, false, "NOT trusted"},
    {"self_signed_allow_hostnames", &TestPki::self_signed, false, true, false, "NOT trusted"},
    {"self_signed_allow_certs", &TestPki::self_signed, true, false, true, ""},
    {"self_signed_allow_both", &TestPki::self_signed, true, true, true, ""},
    {"unknown_ca", &TestPki::unknown_ca, false, false, false, "issuer is unknown"},
    {"unknown_ca_allow_hostnames", &TestPki::unknown_ca, false, true, false, "issuer is unknown"},
    {"unknown_ca_allow_certs", &TestPki::unknown_ca, true, false, true, ""},
    {"wrong_name", &TestPki::wrong_name, false, false, false, "does not match"},
    {"wrong_name_allow_hostnames", &TestPki::wrong_name, false, true, true, ""},
    {"wrong_name_allow_certs", &TestPki::wrong_name, true, false, true, ""},
    {"expired", &TestPki::expired, false, false, false, "expired"},
    {"expired_allow_hostnames", &TestPki::expired, false, true, false, "expired"},
    {"expired_allow_certs", &TestPki::expired, true, false, true, ""},
};

// Connects to the local server on "localhost"; true when established.
rt::Task<Expected<bool, quic::ConnectError>> try_connect(uint16_t port,
                                                         std::optional<quic::ConnectOptions> opts = std::nullopt) {
  // Any connect failure is passed back as the error. On success the connection is closed at once
  // with code 0 and an empty reason, since only the handshake outcome matters.
  auto conn = co_await quic::connect_with_limit("localhost", port, opts);
  if (!conn) co_return lumo::unexpected(conn.error());
  conn->close(0, "");
  co_return true;
}

class CertificateTable : public QuicTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(CertificateTable, AcceptsOrRefuses) {
  const auto& c = GetParam();
  const auto& pki = TestPki::shared();
  QuicTestServerOptions options;
  // The certificate and key both come from the same CertPair, so the server presents a matching
  // pair.
  options.cert_file = (pki.*(c.cert)).cert;
  options.key_file = (pki.*(c.cert)).key;
  auto server = start_server(options);
  ASSERT_TRUE(server);
  quic::ConnectOptions opts{c.allow_invalid_certificates, c.allow_invalid_hostnames};
  auto result = run_client(try_connect(server->port(), opts));
  if (c.accepted) {
    // The streamed message is only built when the expectation fails, so error() is read only when
    // result holds an error.
    EXPECT_TRUE(result) << result.error().message();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, quic::ConnectError::Kind::TlsHandshake) << result.error().debug();
    // rfind from position 0 can only match at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(result.error().message().rfind("failed to secure connection because ", 0), 0u)
        << result.error().message();
    EXPECT_NE(result.error().message().find(c.refusal_contains), std::string::npos) << result.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(Quic, CertificateTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class TlsTest : public QuicTest {};

TEST_F(TlsTest, IpLiteralIsConnectedWithoutLookupAndCheckedAsName) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // The port is a parameter rather than a capture, so it lives in the coroutine frame and not in
  // the lambda temporary that is gone once the call returns.
  auto result = run_client([](uint16_t port) -> rt::Task<std::string> {
    // A resolver that fails proves no lookup happens for a literal.
    quic::Resolver refuse = [](const std::string&, uint16_t) -> Expected<std::vector<quic::UdpEndpoint>, std::string> {
      return lumo::unexpected(std::string("resolver must not be called"));
    };
    auto conn = co_await quic::resolve_and_race("127.0.0.1", port, std::nullopt, refuse);
    if (!conn) co_return conn.error().message();
    // server_name is read before closing. The expected value is the literal itself, not a resolved
    // host name.
    auto name = conn->server_name();
    conn->close(0, "");
    co_return name;
  }(server->port()));
  EXPECT_EQ(result, "127.0.0.1");
}

TEST_F(TlsTest, UntrustedAuthorityWhenTrustPointsElsewhere) {
  // The same CA-signed certificate fails once trust names another authority.
  auto server = start_server();
  ASSERT_TRUE(server);
  // The ScopedTrust object lives to the end of the test, so the connection attempt below runs
  // under the other authority's trust file.
  ScopedTrust other(TestPki::shared().dir + "/other-ca.pem");
  auto result = run_client(try_connect(server->port()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, quic::ConnectError::Kind::TlsHandshake);
}

TEST_F(TlsTest, MissingTrustFileIsAFailedAttemptNotACrash) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // A missing trust file must surface as a TlsHandshake error whose message mentions no
  // certificate authorities.
  ScopedTrust nothing(TestPki::shared().dir + "/does-not-exist.pem");
  auto result = run_client(try_connect(server->port()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, quic::ConnectError::Kind::TlsHandshake);
  EXPECT_NE(result.error().message().find("no certificate authorities"), std::string::npos);
}

// Pairs a refusal the server is configured with and the exact message the client must report for
// it.
struct RefusalCase {
  const char* name;
  quic::ServerConfig::Refusal refusal;
  const char* message;
};

class ServerRefusal : public QuicTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ServerRefusal, IsAConnectionErrorNotATlsFailure) {
  QuicTestServerOptions options;
  options.refuse_handshakes = GetParam().refusal;
  auto server = start_server(options);
  ASSERT_TRUE(server);
  auto result = run_client(try_connect(server->port()));
  ASSERT_FALSE(result);
  // The peer's close arrives as a QuicConnection error, not as TlsHandshake, even in the TLS alert
  // case.
  EXPECT_EQ(result.error().kind, quic::ConnectError::Kind::QuicConnection) << result.error().debug();
  EXPECT_EQ(result.error().message(), GetParam().message);
}

// 0x128 lies in QUIC's crypto-error range with 0x28 (40) as its alert, and the message reports it
// as error 40. 0x2 is reported as a refused connection with its reason appended. Only the
// application case sets the flag, and its reason text does not appear in the message.
INSTANTIATE_TEST_SUITE_P(
    Quic, ServerRefusal,
    ::testing::Values(
        RefusalCase{"tls_alert", {0x128, false, ""}, "aborted by peer: the cryptographic handshake failed: error 40"},
        RefusalCase{"server_busy",
                    {0x2, false, "busy"},
                    "aborted by peer: the server refused to accept a new connection: busy"},
        // Before the handshake completes an application close travels as APPLICATION_ERROR.
        RefusalCase{"application", {7, true, "go away"},
                    "aborted by peer: the application or application protocol caused the connection to be closed "
                    "during the handshake"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumo::testing
