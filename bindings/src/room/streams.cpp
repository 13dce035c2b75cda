// The receiving side of a room: joined(), the datagram and RPC streams, LumoDatagram and
// LumoConnectionStats.
#include <cinttypes>
#include <cstdio>

#include "classes.hpp"
#include "lumo/common/json.hpp"
#include "pyobject/json.hpp"
#include "room/room.hpp"

namespace lumo::py {
namespace {

// ---------------------------------------------------------------------------------------
// joined()

Ref joined_tuple(const JoinState& s) {
  // The peer id goes through from_u64, so the first element is always a non-negative int.
  return make_tuple({from_u64(s.own_peer_id), from_str(s.room_id), from_str(s.customer)});
}

// The state is checked before waiting, so a room that has already joined or closed resolves at
// once. A room that is still pending loops: wait for a change, then read the state again.
rt::Task<awaitable::Outcome> wait_joined(rt::watch::Receiver<JoinState> join) {
  for (;;) {
    // The state is copied out, so both checks below see the same value even if the sender updates
    // it in the meantime.
    JoinState state = join.borrow_and_update();
    if (state.kind == JoinState::Kind::Joined) {
      awaitable::Outcome out;
      // The lambda captures the state by copy, so the Python tuple is built only when the outcome
      // is converted, not inside the task.
      out.convert = [state] { return joined_tuple(state); };
      co_return out;
    }
    if (state.kind == JoinState::Kind::Closed) {
      co_return awaitable::error(lumo_error_type(), "failed to join room: " + state.reason);
    }
    // changed() returning false ends the wait for good: the watch reports no further change, so
    // the error is raised instead of looping again.
    if (!co_await join.changed()) co_return awaitable::error(lumo_error_type(), "room has been closed");
  }
}

// ---------------------------------------------------------------------------------------
// LumoDatagram

extern ClassDef datagram_def;
// This starts null and is passed to type_object together with datagram_def, as is every other
// cache in this file.
PyTypeObject* datagram_cache = nullptr;

// This is the converter that the datagram stream's __anext__ applies to each queued item.
Ref datagram_object(const DatagramItem& item) { return make_object(type_object(datagram_def, datagram_cache), item); }

// Instantiating the template on a pointer to a member gives one getter per field without writing a
// separate function for each.
template <std::uint64_t DatagramItem::*Field>
PyObject* get_u64(PyObject* self, void*) {
  return read_property<DatagramItem>(self, datagram_def, [](DatagramItem& d) { return from_u64(d.*Field); });
}

// 32-bit fields are widened through from_u64, so no 32-bit conversion is needed.
template <std::uint32_t DatagramItem::*Field>
PyObject* get_u32(PyObject* self, void*) {
  return read_property<DatagramItem>(self, datagram_def, [](DatagramItem& d) { return from_u64(d.*Field); });
}

PyObject* datagram_data(PyObject* self, void*) {
  return read_property<DatagramItem>(self, datagram_def, [](DatagramItem& d) {
    // The view points into the item's buffer and is only used to build the bytes object inside
    // this call.
    return from_bytes(std::string_view(reinterpret_cast<const char*>(d.data->data()), d.data->size()));
  });
}

// snprintf truncates anything past 159 characters instead of overflowing. For example, peer 7,
// ssrc 3, mask 5 and a 12-byte payload print as LumoDatagram(peer_id=7, ssrc_id=3,
// channel_mask=0x5, len=12). room_ref is not shown.
PyObject* datagram_repr(PyObject* self) {
  return read_property<DatagramItem>(self, datagram_def, [](DatagramItem& d) {
    char text[160];
    std::snprintf(text, sizeof text, "LumoDatagram(peer_id=%" PRIu32 ", ssrc_id=%" PRIu32 ", channel_mask=0x%" PRIx64
                  ", len=%zu)", d.peer_id, d.ssrc_id, d.channel_mask, d.data->size());
    return from_str(text);
  });
}

constexpr decl::Class datagram_decl{
    .name = "LumoDatagram",
    .doc = "A voice datagram received from a peer.\n"
           "\n"
           "```python\n"
           "async for datagram in room.datagrams():\n"
           "    decoders[datagram.peer_id].push(datagram.data)\n"
           "```",
    .properties = {decl::property("room_ref", "builtins.int", get_u32<&DatagramItem::room_ref>,
                                  "The room reference ID"),
                   decl::property("peer_id", "builtins.int", get_u32<&DatagramItem::peer_id>,
                                  "The peer ID of the sender"),
                   decl::property("ssrc_id", "builtins.int", get_u32<&DatagramItem::ssrc_id>,
                                  "Identifier of the media source, distinguishing successive streams of the same peer"),
                   decl::property("channel_mask", "builtins.int", get_u64<&DatagramItem::channel_mask>,
                                  "Bitmask of the channels the datagram was transmitted on"),
                   decl::property("data", "builtins.bytes", datagram_data, "Get the raw datagram data as bytes.")},
    .methods = {{"__repr__", {}, "builtins.str"}},
};

// LumoDatagram's __repr__ comes from the tp_repr slot rather than from a method body.
ClassDef datagram_def = decl::class_table<datagram_decl, DatagramItem>({.tp_repr = datagram_repr});
const decl::Listed datagram_listed(datagram_decl, datagram_def);

// ---------------------------------------------------------------------------------------
// LumoConnectionStats

struct ConnectionStats {
  std::uint64_t udp_tx_datagrams, udp_tx_bytes, udp_rx_datagrams, udp_rx_bytes, cwnd, congestion_events;
  // These are derived values and not raw counters: the loss is a percentage and the rtt is in
  // milliseconds, both filled by make_connection_stats.
  float udp_tx_loss, rtt;
};

extern ClassDef stats_def;
PyTypeObject* stats_cache = nullptr;

template <std::uint64_t ConnectionStats::*Field>
PyObject* stats_u64(PyObject* self, void*) {
  return read_property<ConnectionStats>(self, stats_def, [](ConnectionStats& s) { return from_u64(s.*Field); });
}

template <float ConnectionStats::*Field>
PyObject* stats_f32(PyObject* self, void*) {
  // The float is widened to double because from_f64 is the only float conversion used here.
  return read_property<ConnectionStats>(self, stats_def,
                                        [](ConnectionStats& s) { return from_f64(static_cast<double>(s.*Field)); });
}

constexpr decl::Class stats_decl{
    .name = "LumoConnectionStats",
    .doc = "Statistics for the underlying connection of a room.",
    .properties = {decl::property("udp_tx_datagrams", "builtins.int", stats_u64<&ConnectionStats::udp_tx_datagrams>,
                                  "The amount of outgoing UDP datagrams observed"),
                   decl::property("udp_tx_bytes", "builtins.int", stats_u64<&ConnectionStats::udp_tx_bytes>,
                                  "The total amount of bytes which have been transferred inside outgoing UDP "
                                  "datagrams"),
                   decl::property("udp_tx_loss", "builtins.float", stats_f32<&ConnectionStats::udp_tx_loss>,
                                  "The packet loss percentage of outgoing UDP datagrams"),
                   decl::property("udp_rx_datagrams", "builtins.int", stats_u64<&ConnectionStats::udp_rx_datagrams>,
                                  "The amount of incoming UDP datagrams observed"),
                   decl::property("udp_rx_bytes", "builtins.int", stats_u64<&ConnectionStats::udp_rx_bytes>,
                                  "The total amount of bytes which have been transferred inside incoming UDP "
                                  "datagrams"),
                   decl::property("cwnd", "builtins.int", stats_u64<&ConnectionStats::cwnd>,
                                  "Current congestion window of the connection"),
                   decl::property("congestion_events", "builtins.int", stats_u64<&ConnectionStats::congestion_events>,
                                  "Congestion events on the connection"),
                   decl::property("rtt", "builtins.float", stats_f32<&ConnectionStats::rtt>,
                                  "Current best estimate of the connection latency (round-trip-time) in milliseconds")},
};

// No slots are passed, so LumoConnectionStats keeps the default repr.
ClassDef stats_def = decl::class_table<stats_decl, ConnectionStats>();
const decl::Listed stats_listed(stats_decl, stats_def);

// ---------------------------------------------------------------------------------------
// The two streams

// The RPC's JSON text as Python objects, made as the text is read.
Ref rpc_value(const std::string& text) {
  // The optional is needed because the assignment sits inside try. The code after the catch
  // dereferences it, so it relies on the catch path leaving through raise_lumo.
  std::optional<Expected<Ref, wire::JsonError>> value;
  try {
    value = read_json(text);
  } catch (const PythonError&) {
    PyObject *type, *exc, *tb;
    // PyErr_Fetch takes the pending exception and clears it, returning owned references. The
    // message is taken with str(exc) before those references are dropped. If str fails, the
    // message stays null and the text falls back to "conversion failed".
    PyErr_Fetch(&type, &exc, &tb);
    Ref message = Ref::steal(exc != nullptr ? PyObject_Str(exc) : nullptr);
    Py_XDECREF(type);
    Py_XDECREF(exc);
    Py_XDECREF(tb);
    // The UTF-8 buffer belongs to message, so text_of stays valid while message lives. PyErr_Clear
    // then removes any error that PyObject_Str or PyUnicode_AsUTF8 raised.
    const char* text_of = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    PyErr_Clear();
    raise_lumo(std::string("failed to pythonize rpc: ") + (text_of ? text_of : "conversion failed"));
  }
  // This branch handles text that read_json could not parse as JSON, as opposed to a failure while
  // building the Python objects.
  if (!*value) raise_lumo("invalid rpc format: " + value->error().message());
  return std::move(**value);
}

extern ClassDef datagram_stream_def;
extern ClassDef rpc_stream_def;
PyTypeObject* datagram_stream_cache = nullptr;
PyTypeObject* rpc_stream_cache = nullptr;

constexpr decl::Class datagram_stream_decl{
    .name = "LumoDatagramStream",
    .doc = "Async iterator over incoming datagrams.",
    .methods = {{"__aiter__", {}, "LumoDatagramStream"}, {"__anext__", {}, "typing.Awaitable[LumoDatagram]"}},
};

// The native value is a Stream that shares ownership of the room's datagram queue. __anext__ takes
// one item and converts it with datagram_object.
ClassDef datagram_stream_def = decl::class_table<datagram_stream_decl, Stream<DatagramItem>>(
    {.am_aiter = stream_aiter, .am_anext = stream_anext<DatagramItem, datagram_object>});
const decl::Listed datagram_stream_listed(datagram_stream_decl, datagram_stream_def);

// Every RPC the room delivers is a JSON object: a dict with the event name as its one key.
constexpr decl::Class rpc_stream_decl{
    .name = "LumoRpcStream",
    .doc = "Async iterator over incoming RPCs, each a dict with the event name as its only key.",
    .methods = {{"__aiter__", {}, "LumoRpcStream"},
                {"__anext__", {}, "typing.Awaitable[typing.Dict[builtins.str, typing.Any]]"}},
};

// This adapter gives stream_anext the item-to-object function shape it expects. Because parsing
// happens per item, one malformed RPC fails only the __anext__ call that reads it.
Ref rpc_item_value(const RpcItem& item) { return rpc_value(item.text); }

ClassDef rpc_stream_def = decl::class_table<rpc_stream_decl, Stream<RpcItem>>(
    {.am_aiter = stream_aiter, .am_anext = stream_anext<RpcItem, rpc_item_value>});
const decl::Listed rpc_stream_listed(rpc_stream_decl, rpc_stream_def);


}  // namespace

// A slot must return a new reference, hence the INCREF, so that async for iterates the stream
// object itself. All three stream types in this file and in socket.cpp share this function.
PyObject* stream_aiter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyTypeObject* datagram_type() { return type_object(datagram_def, datagram_cache); }
PyTypeObject* connection_stats_type() { return type_object(stats_def, stats_cache); }
PyTypeObject* datagram_stream_type() { return type_object(datagram_stream_def, datagram_stream_cache); }
PyTypeObject* rpc_stream_type() { return type_object(rpc_stream_def, rpc_stream_cache); }

// The receiver is moved into the task, which keeps it alive until the awaitable resolves.
Ref joined_awaitable(rt::watch::Receiver<JoinState> join) { return awaitable::spawn(wait_joined(std::move(join))); }

// The stream and the room share the queue through the shared_ptr, so the queue outlives whichever
// of them is dropped first.
Ref make_datagram_stream(std::shared_ptr<SharedQueue<DatagramItem>> queue) {
  return make_object(datagram_stream_type(), Stream<DatagramItem>{std::move(queue)});
}

Ref make_rpc_stream(std::shared_ptr<SharedQueue<RpcItem>> queue) {
  return make_object(rpc_stream_type(), Stream<RpcItem>{std::move(queue)});
}

Ref make_connection_stats(const quic::Stats& s) {
  // The value is value-initialised, so every field starts at zero before being set.
  ConnectionStats out{};
  out.udp_tx_datagrams = s.udp_tx_datagrams;
  out.udp_tx_bytes = s.udp_tx_bytes;
  out.udp_rx_datagrams = s.udp_rx_datagrams;
  out.udp_rx_bytes = s.udp_rx_bytes;
  out.cwnd = s.cwnd;
  out.congestion_events = s.congestion_events;
  // Sending nothing gives 0% rather than dividing by zero. For example, 3 lost packets out of 200
  // sent give 3 / 200 * 100 = 1.5.
  out.udp_tx_loss =
      s.sent_packets == 0 ? 0.0f : static_cast<float>(s.lost_packets) / static_cast<float>(s.sent_packets) * 100.0f;
  // The nanoseconds are split into whole seconds and a remainder, and each part is converted to
  // float separately. For example, 1'250'000'000 ns gives whole 1 and part 250'000'000, so (0.25 +
  // 1) * 1000 = 1250 ms.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.rtt).count();
  const auto whole = ns / 1'000'000'000;
  const auto part = ns % 1'000'000'000;
  out.rtt = (static_cast<float>(part) / 1e9f + static_cast<float>(whole)) * 1000.0f;
  return make_object(connection_stats_type(), out);
}

}  // namespace lumo::py
