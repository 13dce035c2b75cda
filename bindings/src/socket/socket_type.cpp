#include "classes.hpp"
#include "frame/records.hpp"

namespace lumo::py {

Enumeration& socket_type_enum() {
  static Enumeration e("LumoSocketType", "Delivery guarantee of a socket.", {{"Reliable", 0}, {"Unreliable", 1}});
  return e;
}

namespace {

constinit const records::Class socket_type_record{
    .name = "LumoSocketType",
    .members = {{"Reliable", "Ordered and retransmitted, carried over a QUIC stream"},
                {"Unreliable", "Fire and forget, carried in datagrams"}},
};
const records::Listed socket_type_listed(socket_type_record, socket_type_enum);

}  // namespace

}  // namespace lumo::py
