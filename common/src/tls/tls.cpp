/*
 * Wraps GnuTLS certificate handling: one-time library setup, Credentials that own a certificate
 * credential set, and loaders for client trust and server key pairs. build_tls_config picks among
 * three verifiers. SystemVerifier checks the peer chain and host name through the session.
 * IgnoreHostname wraps another verifier and turns a pure host-name mismatch into success. Failures
 * are returned as text built from GnuTLS messages.
 */
#include "lumo/common/tls/tls.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdlib>
#include <mutex>

#include "lumo/common/format.hpp"

namespace lumo::tls {
namespace {

void global_init() {
  static std::once_flag once;
  // call_once ensures that concurrent first calls from Credentials and build_tls_config set up the
  // library exactly once.
  std::call_once(once, [] { gnutls_global_init(); });
}

std::string status_text(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
    return "certificate verification failed";
  }
  // The text is copied out before the library buffer is freed, and trailing spaces are then
  // trimmed.
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

VerifyResult verify_peers(gnutls_session_t session, const char* name) {
  unsigned status = 0;
  int rv = gnutls_certificate_verify_peers3(session, name, &status);
  // A call that fails outright is reported as GNUTLS_CERT_INVALID with the library's error text; a
  // default VerifyResult means success.
  if (rv < 0) return {false, GNUTLS_CERT_INVALID, gnutls_strerror(rv)};
  if (status != 0) return {false, status, status_text(status)};
  return {};
}

}  // namespace

VerifyResult SystemVerifier::verify_server_cert(gnutls_session_t session, const std::string& server_name) const {
  return verify_peers(session, server_name.c_str());
}

std::vector<uint16_t> SystemVerifier::supported_schemes() const {
  return {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808, 0x0401, 0x0501, 0x0601};
}

VerifyResult IgnoreHostname::verify_server_cert(gnutls_session_t session, const std::string& server_name) const {
  auto r = inner_->verify_server_cert(session, server_name);
  // Only that exact flag pair passes: a certificate that also fails for another reason carries
  // another flag and still fails.
  if (!r.ok && r.status == (GNUTLS_CERT_INVALID | GNUTLS_CERT_UNEXPECTED_OWNER)) return VerifyResult::success();
  return r;
}

std::vector<uint16_t> NoVerifier::supported_schemes() const {
  return {0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601,
          0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808};
}

ClientConfig build_tls_config(std::vector<std::string> alpn, bool allow_invalid_certificates,
                              bool allow_invalid_hostnames) {
  global_init();
  ClientConfig c;
  c.alpn = std::move(alpn);
  // allow_invalid_certificates takes precedence over allow_invalid_hostnames.
  if (allow_invalid_certificates) {
    c.verifier = std::make_shared<NoVerifier>();
  } else if (allow_invalid_hostnames) {
    c.verifier = std::make_shared<IgnoreHostname>(std::make_shared<SystemVerifier>());
  } else {
    c.verifier = std::make_shared<SystemVerifier>();
  }
  return c;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  std::string h = host;
  // Brackets are stripped only as a pair, so [::1] is tested as ::1 while [::1 fails both parses;
  // the 16-byte buffer fits an IPv6 address.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Credentials::Credentials() {
  global_init();
  gnutls_certificate_allocate_credentials(&cred);
}

Credentials::~Credentials() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

Expected<std::shared_ptr<Credentials>, std::string> load_client_trust() {
  auto c = std::make_shared<Credentials>();
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  int loaded = 0;
  std::string failure;
  // When either variable is non-empty, the two replace the system store. Both are loaded when both
  // are set, and only the first failure is kept for the message.
  if ((file && *file) || (dir && *dir)) {
    if (file && *file) {
      int n = gnutls_certificate_set_x509_trust_file(c->cred, file, GNUTLS_X509_FMT_PEM);
      if (n > 0) loaded += n;
      else if (n < 0) failure = lumo::format("{}: {}", file, gnutls_strerror(n));
    }
    if (dir && *dir) {
      int n = gnutls_certificate_set_x509_trust_dir(c->cred, dir, GNUTLS_X509_FMT_PEM);
      if (n > 0) loaded += n;
      else if (n < 0 && failure.empty()) failure = lumo::format("{}: {}", dir, gnutls_strerror(n));
    }
  } else {
    int n = gnutls_certificate_set_x509_system_trust(c->cred);
    if (n > 0) loaded += n;
    else if (n < 0) failure = gnutls_strerror(n);
  }
  // One authority from any source is enough: a file that fails plus a directory that yields three
  // certificates still succeeds.
  if (loaded == 0) {
    return lumo::unexpected(failure.empty() ? std::string("no certificate authorities could be loaded")
                                            : "no certificate authorities could be loaded (" + failure + ")");
  }
  return c;
}

Expected<std::shared_ptr<Credentials>, std::string> load_server_credentials(const std::string& cert_file,
                                                                            const std::string& key_file) {
  auto c = std::make_shared<Credentials>();
  int rv = gnutls_certificate_set_x509_key_file(c->cred, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv < 0) return lumo::unexpected(lumo::format("cannot load {}: {}", cert_file, gnutls_strerror(rv)));
  return c;
}

// TLS 1.3 only, with the middlebox compatibility mode turned off, as QUIC requires.
const char* quic_priority() { return "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE"; }

}  // namespace lumo::tls
