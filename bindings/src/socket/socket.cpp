// Peer sockets: LumoSocket, LumoSocketInfo, LumoSocketMessage and LumoSocketStream.
#include "classes.hpp"
#include "room/room.hpp"

namespace lumo::py {
namespace {

// ---------------------------------------------------------------------------------------
// LumoSocket

// In a child made by fork(), a socket of the parent's room is left alone: its connection
// is the parent's.
struct SocketHandle {
  // The socket is shared: a LumoSocket made from a message holds the same client::Socket as the
  // message.
  std::shared_ptr<client::Socket> socket;
  // This records the generation of the process that built the handle. message_socket overrides it
  // with the message's own generation.
  std::uint64_t generation = process::generation();

  // The destructor passes both the generation and the socket to keep_if_inherited, which applies
  // the fork rule described above.
  ~SocketHandle() { process::keep_if_inherited(generation, socket); }
};

extern ClassDef socket_def;
PyTypeObject* socket_cache = nullptr;

// The socket of `self` for sending or closing: refused in a child made by fork().
client::Socket& socket_of(PyObject* self) {
  auto& handle = native<SocketHandle>(self);
  process::require_current(handle.generation, kInheritedSocket);
  return *handle.socket;
}

// The id and remote peer id getters skip the generation check, so they still answer in a fork
// child.
PyObject* socket_id(PyObject* self, void*) {
  return read_property<SocketHandle>(self, socket_def, [](SocketHandle& s) { return from_u64(s.socket->id()); });
}

PyObject* socket_remote_peer_id(PyObject* self, void*) {
  return read_property<SocketHandle>(self, socket_def,
                                     [](SocketHandle& s) { return from_u64(s.socket->remote_peer_id()); });
}

// This is declared ahead because make_info needs SocketInfoValue, which is defined further down.
Ref make_info(const client::SocketInfo& info);

// Every read of info asks the socket again and returns a new LumoSocketInfo snapshot.
PyObject* socket_info(PyObject* self, void*) {
  return read_property<SocketHandle>(self, socket_def, [](SocketHandle& s) { return make_info(s.socket->info()); });
}

Ref socket_send(PyObject* self, const Args& a) {
  // The borrow is taken first and held through the argument conversion and the send.
  SharedBorrow borrow(head_of(self));
  const auto data = to_bytes_view(a[0], "data");
  auto sent = socket_of(self).send(data);
  // A failed send becomes a LumoError carrying the socket's own error message.
  if (!sent) raise_lumo(sent.error().message());
  return none();
}

// In a child made by fork(), closing a socket of the parent's room does nothing: it is the
// parent's to close.
Ref socket_close(PyObject* self, const Args&) {
  SharedBorrow borrow(head_of(self));
  auto& handle = native<SocketHandle>(self);
  if (process::is_current(handle.generation)) handle.socket->close();
  return none();
}

PyObject* socket_repr(PyObject* self) {
  return read_property<SocketHandle>(self, socket_def, [](SocketHandle& s) {
    // The kind is printed as its integer value, not as the LumoSocketType member name.
    const auto info = s.socket->info();
    return from_str("LumoSocket(id=" + std::to_string(s.socket->id()) +
                    ", remote_peer_id=" + std::to_string(s.socket->remote_peer_id()) +
                    ", kind=" + std::to_string(static_cast<int>(info.kind)) +
                    ", inbound=" + (info.is_inbound ? "true" : "false") + ")");
  });
}

// Unlike __repr__, which comes from tp_repr, send and close carry their Python bodies and extra
// doc text in their entries.
constexpr decl::Class socket_decl{
    .name = "LumoSocket",
    .doc = "A socket to one remote peer.\n"
           "\n"
           "Sockets are bound to the connection they were opened on. After a reconnect, sending fails and\n"
           "a new socket has to be created.",
    .properties = {decl::property("id", "builtins.int", socket_id,
                                  "Identifier of the socket, stable for its lifetime."),
                   decl::property("remote_peer_id", "builtins.int", socket_remote_peer_id,
                                  "The peer on the other end."),
                   decl::property("info", "LumoSocketInfo", socket_info, "Current state of the socket.")},
    .methods = {{.name = "send",
                 .params = {{"data", "builtins.bytes"}},
                 .returns = "None",
                 .doc = "Send a message to the remote peer.",
                 .tail = "Raises:\n"
                         "    LumoError: If the message is too large for the socket or the socket is closed",
                 .body = socket_send},
                {.name = "close",
                 .returns = "None",
                 .doc = "Shut down the sending side. Queued messages still go out, and the remote peer can keep\n"
                        "sending.",
                 .body = socket_close},
                {"__repr__", {}, "builtins.str"}},
};

ClassDef socket_def = decl::class_table<socket_decl, SocketHandle>({.tp_repr = socket_repr});
const decl::Listed socket_listed(socket_decl, socket_def);

// ---------------------------------------------------------------------------------------
// LumoSocketInfo

struct SocketInfoValue {
  std::uint8_t kind = 0;
  bool is_inbound = false;
  std::uint32_t remote_peer_id = 0;
  std::int32_t priority = 0;
  std::int32_t label = 0;
  // If the socket reports no unsent byte count, this reads 0.
  std::uint64_t unsent_bytes = 0;
};

extern ClassDef info_def;
PyTypeObject* info_cache = nullptr;

// The fields are copied into a plain value, so a LumoSocketInfo keeps the state from the moment it
// was made.
Ref make_info(const client::SocketInfo& info) {
  SocketInfoValue v;
  v.kind = static_cast<std::uint8_t>(info.kind);
  v.is_inbound = info.is_inbound;
  v.remote_peer_id = info.remote_peer_id;
  v.priority = info.priority;
  v.label = info.label;
  v.unsent_bytes = info.unsent_bytes.value_or(0);
  return make_object(type_object(info_def, info_cache), v);
}

template <typename F>
PyObject* info_read(PyObject* self, F&& read) {
  return read_property<SocketInfoValue>(self, info_def, std::forward<F>(read));
}

PyObject* info_kind(PyObject* self, void*) {
  // The stored byte is turned into an int8_t to look up the matching LumoSocketType member.
  return info_read(self, [](SocketInfoValue& v) { return socket_type_enum().member(static_cast<int8_t>(v.kind)); });
}
PyObject* info_is_inbound(PyObject* self, void*) {
  return info_read(self, [](SocketInfoValue& v) { return from_bool(v.is_inbound); });
}
PyObject* info_remote_peer_id(PyObject* self, void*) {
  return info_read(self, [](SocketInfoValue& v) { return from_u64(v.remote_peer_id); });
}
PyObject* info_priority(PyObject* self, void*) {
  // priority and label are signed, so they go through from_i64.
  return info_read(self, [](SocketInfoValue& v) { return from_i64(v.priority); });
}
PyObject* info_label(PyObject* self, void*) {
  return info_read(self, [](SocketInfoValue& v) { return from_i64(v.label); });
}
PyObject* info_unsent_bytes(PyObject* self, void*) {
  return info_read(self, [](SocketInfoValue& v) { return from_u64(v.unsent_bytes); });
}

constexpr decl::Class info_decl{
    .name = "LumoSocketInfo",
    .doc = "Snapshot of a socket's state.",
    .properties = {decl::property("kind", "LumoSocketType", info_kind, "Delivery guarantee"),
                   decl::property("is_inbound", "builtins.bool", info_is_inbound,
                                  "Whether the remote peer opened this socket"),
                   decl::property("remote_peer_id", "builtins.int", info_remote_peer_id, "The peer on the other end"),
                   decl::property("priority", "builtins.int", info_priority, "Priority the socket was opened with"),
                   decl::property("label", "builtins.int", info_label,
                                  "Application-defined label the socket was opened with"),
                   decl::property("unsent_bytes", "builtins.int", info_unsent_bytes,
                                  "Bytes queued but not yet transmitted")},
};

ClassDef info_def = decl::class_table<info_decl, SocketInfoValue>();
const decl::Listed info_listed(info_decl, info_def);

// ---------------------------------------------------------------------------------------
// LumoSocketMessage

extern ClassDef message_def;
PyTypeObject* message_cache = nullptr;

// The native value of a LumoSocketMessage: in a child made by fork(), a message received in
// the parent leaves its socket alone, and the socket it shows is the parent's (see
// SocketHandle).
struct SocketMessage {
  // The item holds the socket and the payload buffer.
  SocketItem item;
  std::uint64_t generation = process::generation();

  // As in SocketHandle, a message destroyed in a fork child leaves the parent's socket alone.
  ~SocketMessage() { process::keep_if_inherited(generation, item.socket); }
};

Ref message_object(const SocketItem& item) {
  // SocketMessage{item} copies the item and stamps the current generation. This function is the
  // converter for the socket stream's __anext__.
  return make_object(type_object(message_def, message_cache), SocketMessage{item});
}

PyObject* message_repr(PyObject* self) {
  return read_property<SocketMessage>(self, message_def, [](SocketMessage& message) {
    const SocketItem& m = message.item;
    // The peer shown is the socket's remote peer, which is also the sender of the message.
    return from_str("LumoSocketMessage(socket_id=" + std::to_string(m.socket->id()) +
                    ", peer_id=" + std::to_string(m.socket->remote_peer_id()) +
                    ", len=" + std::to_string(m.data->size()) + ")");
  });
}

PyObject* message_socket(PyObject* self, void*) {
  return read_property<SocketMessage>(self, message_def, [](SocketMessage& m) {
    // Each read builds a new LumoSocket that carries the message's generation, not the current
    // one. A message received before fork() therefore gives a socket whose send is refused in the
    // child.
    return make_object(socket_class_type(), SocketHandle{m.item.socket, m.generation});
  });
}

PyObject* message_data(PyObject* self, void*) {
  return read_property<SocketMessage>(self, message_def, [](SocketMessage& message) {
    const SocketItem& m = message.item;
    // The bytes object is built from a view into the message's buffer during this call.
    return from_bytes(std::string_view(reinterpret_cast<const char*>(m.data->data()), m.data->size()));
  });
}

constexpr decl::Class message_decl{
    .name = "LumoSocketMessage",
    .doc = "A message received on a socket.\n"
           "\n"
           "The first message on a socket the remote peer opened is also how that socket shows up.",
    .properties = {decl::property("socket", "LumoSocket", message_socket, "The socket the message arrived on"),
                   decl::property("data", "builtins.bytes", message_data, "The message payload.")},
    .methods = {{"__repr__", {}, "builtins.str"}},
};

ClassDef message_def = decl::class_table<message_decl, SocketMessage>({.tp_repr = message_repr});
const decl::Listed message_listed(message_decl, message_def);

// ---------------------------------------------------------------------------------------
// LumoSocketStream

extern ClassDef stream_def;
PyTypeObject* stream_cache = nullptr;

constexpr decl::Class stream_decl{
    .name = "LumoSocketStream",
    .doc = "Async iterator over incoming socket messages.",
    .methods = {{"__aiter__", {}, "LumoSocketStream"}, {"__anext__", {}, "typing.Awaitable[LumoSocketMessage]"}},
};

// This works like the room's two streams: __aiter__ returns the stream itself, and __anext__ wraps
// each queued SocketItem with message_object.
ClassDef stream_def = decl::class_table<stream_decl, Stream<SocketItem>>(
    {.am_aiter = stream_aiter, .am_anext = stream_anext<SocketItem, message_object>});
const decl::Listed stream_listed(stream_decl, stream_def);


}  // namespace

PyTypeObject* socket_class_type() { return type_object(socket_def, socket_cache); }
PyTypeObject* socket_info_type() { return type_object(info_def, info_cache); }
PyTypeObject* socket_message_type() { return type_object(message_def, message_cache); }
PyTypeObject* socket_stream_type() { return type_object(stream_def, stream_cache); }

// The generation defaults to the current process, so a new socket can send until a fork.
Ref make_socket(std::shared_ptr<client::Socket> socket) {
  return make_object(socket_class_type(), SocketHandle{std::move(socket)});
}

// The stream shares ownership of the queue with whoever else holds the shared_ptr.
Ref make_socket_stream(std::shared_ptr<SharedQueue<SocketItem>> queue) {
  return make_object(socket_stream_type(), Stream<SocketItem>{std::move(queue)});
}

}  // namespace lumo::py
