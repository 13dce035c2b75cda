#include "classes.hpp"
#include "pyobject/declarations.hpp"

namespace lumo::py {

Enumeration& crypto_peer_status_enum() {
  static Enumeration e("LumoCryptoPeerStatus", "Encryption status of a peer in an encrypted room.\n"
                       "\n"
                       "Use this to determine whether communication with a specific peer is secure.",
                       {{"PasswordMismatch", -1}, {"Unknown", 0}, {"Unencrypted", 1}, {"Encrypted", 2}});
  return e;
}

namespace {

constinit const decl::Class peer_status_decl{
    .name = "LumoCryptoPeerStatus",
    .members = {{"PasswordMismatch", "Peer is using a different password"},
                {"Unknown", "Encryption status not yet determined"},
                {"Unencrypted", "Peer is not using encryption"},
                {"Encrypted", "Peer is using the same password (secure)"}},
};
const decl::Listed peer_status_listed(peer_status_decl, crypto_peer_status_enum);

}  // namespace

}  // namespace lumo::py
