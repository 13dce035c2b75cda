// LumoCryptoPeerStatus: how a peer of an encrypted room stands with the own password.
#include "classes.hpp"
#include "pyobject/declarations.hpp"

namespace lumo::py {
namespace {

// cipher.cpp passes crypto::PeerStatus cast to int8_t into member(), so these values must equal
// that enum's values.
constexpr decl::Class peer_status_decl{
    .name = "LumoCryptoPeerStatus",
    .doc = "Encryption status of a peer in an encrypted room.\n"
           "\n"
           "Use this to determine whether communication with a specific peer is secure.",
    .members = {{"PasswordMismatch", -1, "Peer is using a different password"},
                {"Unknown", 0, "Encryption status not yet determined"},
                {"Unencrypted", 1, "Peer is not using encryption"},
                {"Encrypted", 2, "Peer is using the same password (secure)"}},
};

// Pairs this declaration with its enumeration object.
const decl::Listed peer_status_listed(peer_status_decl, enumeration<peer_status_decl>);

}  // namespace

// Returns the same enumeration<peer_status_decl>() object that is listed above.
Enumeration& crypto_peer_status_enum() { return enumeration<peer_status_decl>(); }

}  // namespace lumo::py
