#pragma once
// Type declarations of the room classes (LumoRoom, LumoConnectionStats, LumoDatagram,
// LumoDatagramStream, LumoRpcStream). Each class file lists its declaration beside its
// class table, which links it into the declarations the stub generator checks and writes:
//
//   const decl::Listed room_listed(room_decls::room, room_def);
//
// A declaration that is not listed is not in the stub.
#include "pyobject/declarations.hpp"

namespace lumo::py::room_decls {

extern const decl::Class room;
extern const decl::Class connection_stats;
extern const decl::Class datagram;
extern const decl::Class datagram_stream;
extern const decl::Class rpc_stream;

}  // namespace lumo::py::room_decls
