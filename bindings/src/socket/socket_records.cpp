// Type-description records of the socket classes; see socket_records.hpp.
#include "socket/socket_records.hpp"

namespace lumo::py::socket_records {

// LumoSocket as a record: property names, method names, argument lists and result types, written
// as the stub's type strings. Bare names such as LumoSocketInfo refer to other socket records in
// this file.
constinit const records::Class socket{
    .name = "LumoSocket",
    .properties = {{"id", "builtins.int"}, {"remote_peer_id", "builtins.int"}, {"info", "LumoSocketInfo"}},
    .methods = {{"send", {{"data", "builtins.bytes"}}, "None"},
                {"close", {}, "None"},
                {"__repr__", {}, "builtins.str"}},
};

// Properties only. The kind property refers to LumoSocketType, whose record is listed by that
// enumeration's own file, not by the socket files.
constinit const records::Class socket_info{
    .name = "LumoSocketInfo",
    .properties = {{"kind", "LumoSocketType"},
                   {"is_inbound", "builtins.bool"},
                   {"remote_peer_id", "builtins.int"},
                   {"priority", "builtins.int"},
                   {"label", "builtins.int"},
                   {"unsent_bytes", "builtins.int"}},
};

// The socket property names the LumoSocket record above, so a message's type refers back to the
// socket it arrived on.
constinit const records::Class socket_message{
    .name = "LumoSocketMessage",
    .properties = {{"socket", "LumoSocket"}, {"data", "builtins.bytes"}},
    .methods = {{"__repr__", {}, "builtins.str"}},
};

// No properties. The two async-iterator methods describe a stream whose __anext__ is awaited to
// obtain LumoSocketMessage values.
constinit const records::Class socket_stream{
    .name = "LumoSocketStream",
    .methods = {{"__aiter__", {}, "LumoSocketStream"}, {"__anext__", {}, "typing.Awaitable[LumoSocketMessage]"}},
};

}  // namespace lumo::py::socket_records
