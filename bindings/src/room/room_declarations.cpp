// Type declarations of the room classes; see room_declarations.hpp.
#include "room/room_declarations.hpp"

namespace lumo::py::room_decls {

// Each method entry is a name, a parameter list and a return type, and each parameter is a name, a
// type and an optional default written as stub text. The tuple that joined() resolves to is built
// by joined_tuple in streams.cpp in the order own peer id, room id, customer.
constinit const decl::Class room{
    .name = "LumoRoom",
    .properties = {{"id", "builtins.int"},
                   {"name", "typing.Optional[builtins.str]"},
                   {"customer", "typing.Optional[builtins.str]"},
                   {"own_peer_id", "typing.Optional[builtins.int]"},
                   {"stats", "typing.Optional[LumoConnectionStats]"}},
    .methods = {{"joined", {}, "typing.Awaitable[typing.Tuple[builtins.int, builtins.str, builtins.str]]"},
                {"send_datagram", {{"data", "builtins.bytes"}}, "None"},
                {"send_rpc", {{"rpc", "typing.Any"}}, "None"},
                {"set_channel_masks",
                 {{"masks", "typing.Dict[builtins.int, builtins.int]"}, {"reset", "builtins.bool", "True"}},
                 "None"},
                {"close", {}, "None"},
                {"datagrams", {}, "LumoDatagramStream"},
                {"rpcs", {}, "LumoRpcStream"},
                {"create_socket",
                 {{"remote_peer_id", "builtins.int"},
                  {"kind", "LumoSocketType", "..."},
                  {"priority", "builtins.int", "0"},
                  {"label", "builtins.int", "0"}},
                 "LumoSocket"},
                {"sockets", {}, "LumoSocketStream"},
                {"dump", {}, "typing.Dict[builtins.str, typing.Any]"},
                {"__enter__", {}, "None"},
                {"__exit__",
                 {{"_exc_type", "typing.Any"}, {"_exc_val", "typing.Any"}, {"_exc_tb", "typing.Any"}},
                 "None"}},
};

// The names and types match stats_decl in streams.cpp. The two floats are derived values:
// make_connection_stats computes udp_tx_loss as a percentage and rtt in milliseconds.
constinit const decl::Class connection_stats{
    .name = "LumoConnectionStats",
    .properties = {{"udp_tx_datagrams", "builtins.int"},
                   {"udp_tx_bytes", "builtins.int"},
                   {"udp_tx_loss", "builtins.float"},
                   {"udp_rx_datagrams", "builtins.int"},
                   {"udp_rx_bytes", "builtins.int"},
                   {"cwnd", "builtins.int"},
                   {"congestion_events", "builtins.int"},
                   {"rtt", "builtins.float"}},
};

// The properties are in the same order, with the same names and types, as datagram_decl in
// streams.cpp, where each int is read from a 32-bit or 64-bit field of DatagramItem.
constinit const decl::Class datagram{
    .name = "LumoDatagram",
    .properties = {{"room_ref", "builtins.int"},
                   {"peer_id", "builtins.int"},
                   {"ssrc_id", "builtins.int"},
                   {"channel_mask", "builtins.int"},
                   {"data", "builtins.bytes"}},
    .methods = {{"__repr__", {}, "builtins.str"}},
};

// __aiter__ is served by stream_aiter, which returns the stream object itself. Each __anext__
// resolves to one LumoDatagram taken from the room's datagram queue.
constinit const decl::Class datagram_stream{
    .name = "LumoDatagramStream",
    .methods = {{"__aiter__", {}, "LumoDatagramStream"}, {"__anext__", {}, "typing.Awaitable[LumoDatagram]"}},
};

// Every RPC the room delivers is a JSON object: a dict with the event name as its one key.
constinit const decl::Class rpc_stream{
    .name = "LumoRpcStream",
    .methods = {{"__aiter__", {}, "LumoRpcStream"},
                {"__anext__", {}, "typing.Awaitable[typing.Dict[builtins.str, typing.Any]]"}},
};

}  // namespace lumo::py::room_decls
