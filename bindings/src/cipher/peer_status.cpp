#include "classes.hpp"

namespace lumo::py {

Enumeration& crypto_peer_status_enum() {
  static Enumeration e("LumoCryptoPeerStatus", "Encryption status of a peer in an encrypted room.",
                       {{"PasswordMismatch", -1}, {"Unknown", 0}, {"Unencrypted", 1}, {"Encrypted", 2}});
  return e;
}

}  // namespace lumo::py
