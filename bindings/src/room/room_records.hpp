#pragma once
// Type-description records of the room classes (LumoRoom, LumoConnectionStats, LumoDatagram,
// LumoDatagramStream, LumoRpcStream). Each class file lists its record beside its class
// table, which links it into the records the stub generator checks and writes:
//
//   const records::Listed room_listed(room_records::room, room_def);
//
// A record that is not listed is not in the stub.
#include "frame/records.hpp"

namespace lumo::py::room_records {

extern const records::Class room;
extern const records::Class connection_stats;
extern const records::Class datagram;
extern const records::Class datagram_stream;
extern const records::Class rpc_stream;

}  // namespace lumo::py::room_records
