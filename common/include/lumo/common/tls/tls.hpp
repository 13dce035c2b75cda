#pragma once
// TLS client configuration for QUIC (GnuTLS): TLS 1.3, ALPN, server name indication for
// host names (never for IP literals), and a pluggable server-certificate verifier.
//
// Trust: the certificate authorities of SSL_CERT_FILE and SSL_CERT_DIR when either is set
// (GnuTLS itself ignores both), else the system store.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumo/common/expected.hpp"

typedef struct gnutls_session_int* gnutls_session_t;
typedef struct gnutls_certificate_credentials_st* gnutls_certificate_credentials_t;

namespace lumo::tls {

// Outcome of a certificate check: empty on success, else why (the TLS library's text).
struct VerifyResult {
  bool ok = true;
  unsigned status = 0;  // the TLS library's verification status bits
  std::string reason;
  static VerifyResult success() { return {}; }
};

// Checks the server's certificate chain (the session's peer certificates) for a name.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual VerifyResult verify_server_cert(gnutls_session_t session, const std::string& server_name) const = 0;
  // TLS signature scheme code points this verifier announces.
  virtual std::vector<uint16_t> supported_schemes() const = 0;
  virtual bool requires_raw_public_keys() const { return false; }
  virtual std::string debug() const = 0;
};

// Checks the chain against the trusted authorities and the name against the certificate.
class SystemVerifier : public Verifier {
 public:
  VerifyResult verify_server_cert(gnutls_session_t session, const std::string& server_name) const override;
  std::vector<uint16_t> supported_schemes() const override;
  std::string debug() const override { return "SystemVerifier"; }
};

// Accepts a certificate whose only fault is that it is issued for another name.
class IgnoreHostname : public Verifier {
 public:
  explicit IgnoreHostname(std::shared_ptr<const Verifier> inner) : inner_(std::move(inner)) {}
  VerifyResult verify_server_cert(gnutls_session_t session, const std::string& server_name) const override;
  std::vector<uint16_t> supported_schemes() const override { return inner_->supported_schemes(); }
  std::string debug() const override { return "IgnoreHostname { inner: " + inner_->debug() + " }"; }
  const std::shared_ptr<const Verifier>& inner() const { return inner_; }

 private:
  std::shared_ptr<const Verifier> inner_;
};

// Accepts everything.
class NoVerifier : public Verifier {
 public:
  VerifyResult verify_server_cert(gnutls_session_t, const std::string&) const override { return {}; }
  std::vector<uint16_t> supported_schemes() const override;
  std::string debug() const override { return "NoVerifier"; }
};

struct ClientConfig {
  std::vector<std::string> alpn;
  std::shared_ptr<const Verifier> verifier;
  bool enable_sni = true;
};

// The verifier table: both flags false: the system verifier; only allow_invalid_hostnames:
// IgnoreHostname around it; allow_invalid_certificates: NoVerifier.
ClientConfig build_tls_config(std::vector<std::string> alpn, bool allow_invalid_certificates,
                              bool allow_invalid_hostnames);

// True for IPv4 and IPv6 address literals (which get no server name indication).
bool is_ip_literal(const std::string& host);

// Certificate credentials with the trusted authorities loaded (see above). The error text
// says why no authority could be loaded.
struct Credentials {
  Credentials();
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred; }
  gnutls_certificate_credentials_t cred = nullptr;
};
Expected<std::shared_ptr<Credentials>, std::string> load_client_trust();
// Server credentials from PEM files.
Expected<std::shared_ptr<Credentials>, std::string> load_server_credentials(const std::string& cert_file,
                                                                            const std::string& key_file);

// The GnuTLS priority string: TLS 1.3 only, without the middlebox compatibility mode.
const char* quic_priority();

}  // namespace lumo::tls
