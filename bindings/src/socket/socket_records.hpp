#pragma once
// Type-description records of the socket classes (LumoSocket, LumoSocketInfo,
// LumoSocketMessage, LumoSocketStream). Each class file lists its record beside its class
// table, which links it into the records the stub generator checks and writes:
//
//   const records::Listed socket_listed(socket_records::socket, socket_def);
//
// A record that is not listed is not in the stub. (LumoSocketType lists its own record.)
#include "frame/records.hpp"

namespace lumo::py::socket_records {

extern const records::Class socket;
extern const records::Class socket_info;
extern const records::Class socket_message;
extern const records::Class socket_stream;

}  // namespace lumo::py::socket_records
