// LumoSocketType: the delivery guarantee of a peer socket.
#include "classes.hpp"
#include "pyobject/declarations.hpp"

namespace lumo::py {
namespace {

// The checker compares these member names, in order, with the enumeration table's, so reordering
// one side without the other fails stub generation.
constexpr decl::Class socket_type_decl{
    .name = "LumoSocketType",
    .doc = "Delivery guarantee of a socket.",
    .members = {{"Reliable", 0, "Ordered and retransmitted, carried over a QUIC stream"},
                {"Unreliable", 1, "Fire and forget, carried in datagrams"}},
};

// Links the declaration with its enumeration table so LumoSocketType is checked and written into
// the stub.
const decl::Listed socket_type_listed(socket_type_decl, enumeration<socket_type_decl>);

}  // namespace

// Lets other files reach the enumeration without seeing socket_type_decl, which lives in an
// anonymous namespace.
Enumeration& socket_type_enum() { return enumeration<socket_type_decl>(); }

}  // namespace lumo::py
