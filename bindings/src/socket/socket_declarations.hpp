#pragma once
// Type declarations of the socket classes (LumoSocket, LumoSocketInfo,
// LumoSocketMessage, LumoSocketStream). Each class file lists its declaration beside its
// class table, which links it into the declarations the stub generator checks and writes:
//
//   const decl::Listed socket_listed(socket_decls::socket, socket_def);
//
// A declaration that is not listed is not in the stub. (LumoSocketType lists its own.)
#include "pyobject/declarations.hpp"

namespace lumo::py::socket_decls {

extern const decl::Class socket;
extern const decl::Class socket_info;
extern const decl::Class socket_message;
extern const decl::Class socket_stream;

}  // namespace lumo::py::socket_decls
