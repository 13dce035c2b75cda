#pragma once
// Certificates for local test servers, made at test time by a throw-away test authority
// (GnuTLS certtool), and the trust settings that make clients accept that authority.

#include <optional>
#include <string>

#include "lumo/common/expected.hpp"

namespace lumo::testing {

struct CertPair {
  std::string cert;  // PEM file
  std::string key;   // PEM file
};

class TestPki {
 public:
  // Makes a fresh folder with a test authority and these certificates:
  //  - `valid`: issued by the authority for "localhost", 127.0.0.1 and ::1;
  //  - `wrong_name`: issued by the authority for "other.invalid" only;
  //  - `expired`: issued by the authority for localhost, valid only in 2020;
  //  - `self_signed`: its own issuer, for localhost;
  //  - `unknown_ca`: issued for localhost by another authority nobody trusts.
  static Expected<TestPki, std::string> create();
  // One set per process, made on first use. When LUMO_TEST_PKI_CACHE names a folder (ctest sets
  // it for every C++ test case, each of which runs in a process of its own), the set of the day
  // in that folder, made by the first process that needs it and shared by every other;
  // otherwise a fresh one.
  static const TestPki& shared();

  std::string dir;
  std::string ca_cert;
  CertPair valid, wrong_name, expired, self_signed, unknown_ca;
};

// Points SSL_CERT_FILE at `ca_file` and clears SSL_CERT_DIR while alive; restores both.
class ScopedTrust {
 public:
  explicit ScopedTrust(const std::string& ca_file);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  std::optional<std::string> file_, dir_;
};

}  // namespace lumo::testing
