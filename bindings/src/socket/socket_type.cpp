#include "classes.hpp"

namespace lumo::py {

Enumeration& socket_type_enum() {
  static Enumeration e("LumoSocketType", "Delivery guarantee of a socket.", {{"Reliable", 0}, {"Unreliable", 1}});
  return e;
}

}  // namespace lumo::py
