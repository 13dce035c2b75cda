// Type declarations of the socket classes; see socket_declarations.hpp.
#include "socket/socket_declarations.hpp"

namespace lumo::py::socket_decls {

// LumoSocket's declaration. Its __repr__ is matched against the table's tp_repr slot, not its
// method list, so it must keep an empty parameter list and not be static. LumoSocketInfo passes
// the type check only because that class is declared too.
constinit const decl::Class socket{
    .name = "LumoSocket",
    .properties = {{"id", "builtins.int"}, {"remote_peer_id", "builtins.int"}, {"info", "LumoSocketInfo"}},
    .methods = {{"send", {{"data", "builtins.bytes"}}, "None"},
                {"close", {}, "None"},
                {"__repr__", {}, "builtins.str"}},
};

// Declares properties only. The kind property names LumoSocketType, whose declaration is listed by
// the enumeration's own file rather than here.
constinit const decl::Class socket_info{
    .name = "LumoSocketInfo",
    .properties = {{"kind", "LumoSocketType"},
                   {"is_inbound", "builtins.bool"},
                   {"remote_peer_id", "builtins.int"},
                   {"priority", "builtins.int"},
                   {"label", "builtins.int"},
                   {"unsent_bytes", "builtins.int"}},
};

// The socket property names LumoSocket, so the stub links a message back to its socket's type.
constinit const decl::Class socket_message{
    .name = "LumoSocketMessage",
    .properties = {{"socket", "LumoSocket"}, {"data", "builtins.bytes"}},
    .methods = {{"__repr__", {}, "builtins.str"}},
};

// __aiter__ and __anext__ are checked against the am_aiter and am_anext slots, so the table must
// define both and neither may take arguments. The Awaitable result passes the type check because
// names prefixed with typing. are accepted.
constinit const decl::Class socket_stream{
    .name = "LumoSocketStream",
    .methods = {{"__aiter__", {}, "LumoSocketStream"}, {"__anext__", {}, "typing.Awaitable[LumoSocketMessage]"}},
};

}  // namespace lumo::py::socket_decls
