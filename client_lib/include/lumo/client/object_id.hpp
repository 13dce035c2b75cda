#pragma once
// The process-wide object counter: pools, rooms, sessions and sockets each take the value
// before the increment as their id, so the first object made gets 1.

#include <cstdint>

namespace lumo::client {

std::uint32_t next_object_id();

}  // namespace lumo::client
