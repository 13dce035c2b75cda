/*
 * Generates an ECDSA P-256 key and a self-signed certificate for `name`, valid from an hour before
 * now to a day after. It then loads them into two fresh credential sets: the server's as
 * certificate plus key, and the client's as its only trusted certificate. Parts frees the key and
 * certificate on every return path, and each failure returns its step's label with the library's
 * error text.
 */
#include "tls/self_signed.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>

namespace lumo::tls {

namespace {

// Owns the key and certificate while they are made.
struct Parts {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~Parts() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

}  // namespace

Expected<SelfSigned, std::string> make_self_signed(const std::string& name) {
  SelfSigned out{std::make_shared<Credentials>(), std::make_shared<Credentials>()};
  Parts p;
  auto failed = [](const char* step, int rv) {
    return unexpected(std::string(step) + ": " + gnutls_strerror(rv));
  };
  int rv = gnutls_x509_privkey_init(&p.key);
  if (rv == 0)
    rv = gnutls_x509_privkey_generate(p.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv != 0) return failed("generating the key", rv);

  // A single-byte serial of 1, so every certificate made here has the same serial.
  const unsigned char serial[] = {0x01};
  const time_t now = std::time(nullptr);
  const auto name_size = static_cast<unsigned>(name.size());
  // The chain stops at the first call that fails and leaves its code in rv for the message. The
  // basic constraints mark the certificate as a CA with no path length limit, and it is signed by
  // its own key with SHA-256.
  if ((rv = gnutls_x509_crt_init(&p.crt)) != 0 || (rv = gnutls_x509_crt_set_version(p.crt, 3)) != 0 ||
      (rv = gnutls_x509_crt_set_serial(p.crt, serial, sizeof serial)) != 0 ||
      (rv = gnutls_x509_crt_set_activation_time(p.crt, now - 3600)) != 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(p.crt, now + 86400)) != 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(p.crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(), name_size)) != 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(p.crt, GNUTLS_SAN_DNSNAME, name.data(), name_size,
                                                 GNUTLS_FSAN_SET)) != 0 ||
      (rv = gnutls_x509_crt_set_basic_constraints(p.crt, 1, -1)) != 0 ||
      (rv = gnutls_x509_crt_set_key_usage(p.crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN)) != 0 ||
      (rv = gnutls_x509_crt_set_key(p.crt, p.key)) != 0 ||
      (rv = gnutls_x509_crt_sign2(p.crt, p.crt, p.key, GNUTLS_DIG_SHA256, 0)) != 0)
    return failed("making the certificate", rv);

  if ((rv = gnutls_certificate_set_x509_key(out.server->get(), &p.crt, 1, p.key)) != 0)
    return failed("loading the server credentials", rv);
  // The number of certificates taken on success.
  if ((rv = gnutls_certificate_set_x509_trust(out.client->get(), &p.crt, 1)) != 1)
    return failed("trusting the certificate", rv < 0 ? rv : GNUTLS_E_CERTIFICATE_ERROR);
  return out;
}

}  // namespace lumo::tls
