#pragma once
// A certificate made in the process, for tests and for connections within one process: no
// files and no external tools.

#include <memory>
#include <string>

#include "lumo/common/expected.hpp"
#include "lumo/common/tls/tls.hpp"

namespace lumo::tls {

// A fresh self-signed ECDSA P-256 certificate for the DNS name `name`, valid from an hour
// ago for a day: the server's credentials (certificate and key), and client credentials that
// trust exactly that certificate. The error text says which step failed.
struct SelfSigned {
  std::shared_ptr<Credentials> server;
  std::shared_ptr<Credentials> client;
};
Expected<SelfSigned, std::string> make_self_signed(const std::string& name);

}  // namespace lumo::tls
