#include "classes.hpp"
#include "frame/records.hpp"

namespace lumo::py {

Enumeration& crypto_peer_status_enum() {
  static Enumeration e("LumoCryptoPeerStatus", "Encryption status of a peer in an encrypted room.\n"
                       "\n"
                       "Use this to determine whether communication with a specific peer is secure.",
                       {{"PasswordMismatch", -1}, {"Unknown", 0}, {"Unencrypted", 1}, {"Encrypted", 2}});
  return e;
}

namespace {

constinit const records::Class peer_status_record{
    .name = "LumoCryptoPeerStatus",
    .members = {{"PasswordMismatch", "Peer is using a different password"},
                {"Unknown", "Encryption status not yet determined"},
                {"Unencrypted", "Peer is not using encryption"},
                {"Encrypted", "Peer is using the same password (secure)"}},
};
const records::Listed peer_status_listed(peer_status_record, crypto_peer_status_enum);

}  // namespace

}  // namespace lumo::py
