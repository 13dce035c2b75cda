#include "classes.hpp"
#include "pyobject/declarations.hpp"

namespace lumo::py {

Enumeration& socket_type_enum() {
  static Enumeration e("LumoSocketType", "Delivery guarantee of a socket.", {{"Reliable", 0}, {"Unreliable", 1}});
  return e;
}

namespace {

constinit const decl::Class socket_type_decl{
    .name = "LumoSocketType",
    .members = {{"Reliable", "Ordered and retransmitted, carried over a QUIC stream"},
                {"Unreliable", "Fire and forget, carried in datagrams"}},
};
const decl::Listed socket_type_listed(socket_type_decl, socket_type_enum);

}  // namespace

}  // namespace lumo::py
