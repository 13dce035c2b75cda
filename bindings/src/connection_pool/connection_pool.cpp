// LumoConnectionPool: the entry to networking. Each object owns one connection pool with
// its network thread; `shutdown` and `__aexit__` stop it for good. Their wait for the pool's
// end never holds the interpreter lock: `shutdown` blocks its calling thread alone, and
// `__aexit__`'s awaitable completes when the end is done.
#include <curl/curl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "cipher/cipher.hpp"
#include "classes.hpp"
#include "lumo/client/connection_pool.hpp"
#include "lumo/common/authorization.hpp"
#include "lumo/common/c_callback.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/version.hpp"
#include "network/awaitable.hpp"
#include "network/json_convert.hpp"
#include "pyobject/asyncio.hpp"
#include "pyobject/declarations.hpp"
#include "pyobject/process.hpp"
#include "room/room.hpp"

namespace lumo::py {
namespace {

using PoolEnd = client::ConnectionPool::Finished;

struct PoolSlot {
  std::mutex mutex;
  std::shared_ptr<client::ConnectionPool> pool;  // absent after the first shutdown
  // From then on, the record of that pool's end: every later call waits for the end, also when
  // the call that began it was cut short. The pool itself is not kept: its thread, runtime and
  // descriptors go as soon as its end is done, however long the program keeps this object.
  std::shared_ptr<PoolEnd> ending;
};

struct PoolObject {
  std::shared_ptr<PoolSlot> slot = std::make_shared<PoolSlot>();
  std::uint64_t generation = process::generation();

  PoolObject() = default;
  PoolObject(PoolObject&&) noexcept = default;
  PoolObject& operator=(PoolObject&&) = delete;
  // In a child made by fork(), the parent's pool is left alone: its release would signal the
  // parent's thread through their shared descriptors.
  ~PoolObject() { process::keep_if_inherited(generation, slot); }
};

constexpr const char* kInheritedPool =
    "connection pool was created in the parent process; a forked child must create its own";

// The native value of `self`; refused in a child made by fork() after the pool.
PoolObject& own_pool(PyObject* self) {
  PoolObject& pool = native<PoolObject>(self);
  process::require_current(pool.generation, kInheritedPool);
  return pool;
}

extern ClassDef pool_def;
PyTypeObject* pool_cache = nullptr;

// Begins the pool's end: the first call takes the pool out of the slot, so that joins are
// refused from then on, and lets go of it once its end has begun (rooms never hold the pool).
// Returns the record of the end the caller waits for, also when another call began it.
// The slot's lock is held only to take the pool, never while anything waits.
std::shared_ptr<PoolEnd> begin_end(PoolSlot& slot) {
  std::shared_ptr<client::ConnectionPool> pool;
  std::shared_ptr<PoolEnd> end;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.pool) {
      pool = std::move(slot.pool);
      slot.pool.reset();
      slot.ending = pool->finished();
    }
    end = slot.ending;
  }
  if (pool) pool->begin_shutdown();
  return end;
}

// Blocks the calling thread until the pool's end is done (at most the streams' drain limit and
// the thread's own end), without the interpreter lock: the event loop and every other Python
// thread run meanwhile.
void wait_for_end(PoolEnd& end) {
  without_gil([&] {
    try {
      end.wait();
    } catch (const std::exception&) {
      // A wait that could not be made (no resources for it) leaves the end to run on its own.
    }
  });
}

// Pool threads left running when the program ends (a pool never shut down, or released
// without a shutdown) would still be inside the TLS and HTTP libraries while exit() runs
// their clean-up and destroys static objects: they are stopped after the interpreter's own
// finalisation, when no Python code runs any more. Bounded, so that exit never hangs; the
// bound leaves each pool the time to let its reliable sockets finish sending first.
constexpr std::chrono::milliseconds kExitLimit{5000};
static_assert(kExitLimit >= client::kSendDrainLimit + std::chrono::seconds(2));
// Called by the interpreter's C code once its finalisation is over, where nothing can be
// reported any more: a failure leaves the pools to end with the process.
void stop_pools_at_exit() {
  callback_guard(false, [] {
    client::ConnectionPool::shutdown_all(kExitLimit);
    return true;
  });
}

Ref pool_new(PyTypeObject* type, const Args&) {
  auto started = client::ConnectionPool::start();
  if (!started) raise_lumo("failed to start connection pool: " + started.error().message());
  PoolObject obj;
  obj.slot->pool = std::move(*started);
  return make_object(type, std::move(obj));
}

// Begins the pool's end; the end to wait for, or null. In a child made by fork(), the
// parent's pool is not the child's to stop: the clean-up of what the child inherited (an
// atexit handler, leaving `async with`) does nothing there and succeeds.
std::shared_ptr<PoolEnd> begin_end_unless_inherited(PyObject* self) {
  SharedBorrow borrow(head_of(self));
  PoolObject& pool = native<PoolObject>(self);
  if (!process::is_current(pool.generation)) return nullptr;
  return begin_end(*pool.slot);
}

// Returns once the pool's end is done; only the calling thread waits.
Ref pool_shutdown(PyObject* self, const Args&) {
  if (auto end = begin_end_unless_inherited(self)) wait_for_end(*end);
  return none();
}

Ref pool_aenter(PyObject* self, const Args&) {
  {
    SharedBorrow borrow(head_of(self));
    own_pool(self);
  }
  return asyncio::PendingFuture::resolved(Ref::borrow(self));
}

// The pool's end begins during the call; the awaitable gets False once it is done, and the
// event loop runs on meanwhile. Without a running loop, the loop lookup's error is raised after
// the end is done. Once the interpreter is exiting (an atexit handler that ran after the
// module's own), no awaitable can complete any more: the end is waited for here, as `shutdown`
// does, and the awaitable is False already. The awaitable's wait holds nothing of the pool, so
// that the awaitables' threads never release one (at exit, they may run while exit() tears
// down the libraries a pool's release would reach).
Ref pool_aexit(PyObject* self, const Args&) {
  auto end = begin_end_unless_inherited(self);
  if (end && asyncio::stopping()) wait_for_end(*end);
  if (!end || asyncio::stopping()) return asyncio::PendingFuture::resolved(from_bool(false));
  auto ended = [](rt::oneshot::Receiver<std::monostate> finished) -> rt::Task<awaitable::Outcome> {
    (void)co_await finished.recv();
    co_return awaitable::Outcome{[] { return from_bool(false); }};
  };
  try {
    return awaitable::spawn(ended(end->watch()));
  } catch (const PythonError&) {
    wait_for_end(*end);
    throw;
  }
}

// The system and processor names of the running machine joined by a hyphen, e.g.
// "linux-x86_64".
std::string platform_identifier() {
  struct utsname u {};
  std::string system = "unknown", machine = "unknown";
  if (uname(&u) == 0) {
    system = u.sysname;
    machine = u.machine;
  }
  std::transform(system.begin(), system.end(), system.begin(), [](unsigned char c) { return std::tolower(c); });
  return system + "-" + machine;
}

// The URL parser's message for a gateway address that is not a valid URL.
std::string url_error_text(CURLUcode code) {
  switch (code) {
    case CURLUE_NO_HOST:
      return "empty host";
    case CURLUE_BAD_PORT_NUMBER:
      return "invalid port number";
    case CURLUE_BAD_IPV6:
      return "invalid IPv6 address";
    case CURLUE_BAD_HOSTNAME:
      return "invalid domain character";
    case CURLUE_OUT_OF_MEMORY:
      return "URLs more than 4 GB are not supported";
    default:
      return "relative URL without a base";
  }
}

std::string normalise_gateway(const std::string& gateway) {
  std::string url = gateway.find("://") != std::string::npos ? gateway : "https://" + gateway;
  CURLU* handle = curl_url();
  if (handle == nullptr) throw std::bad_alloc();
  const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string host;
  if (rc == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(handle, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) host = h;
    curl_free(h);
  }
  curl_url_cleanup(handle);
  if (rc != CURLUE_OK) raise_lumo("invalid gateway URL: " + url_error_text(rc));
  if (host.empty()) raise_lumo("invalid gateway URL: empty host");
  return url;
}

// The arguments of join_room, their types checked; an object not given (or None) is null.
struct JoinArgs {
  std::string gateway;
  std::optional<std::string> token;
  std::optional<std::string> room_name;
  PyObject* user_data = nullptr;
  PyObject* parameters = nullptr;
  PyObject* channel_masks = nullptr;
  PyObject* cipher = nullptr;
  PyObject* authorization = nullptr;
};

JoinArgs read_join_args(const Args& a) {
  auto given = [&](size_t i) -> PyObject* { return a.has(i) && a[i] != Py_None ? a[i] : nullptr; };
  JoinArgs join;
  join.gateway = to_str(a[0], "gateway");
  if (given(1)) join.token = to_str(a[1], "token");
  if (given(2)) join.room_name = to_str(a[2], "room_name");
  join.user_data = given(3);
  join.parameters = given(4);
  if (join.parameters) require_dict(join.parameters, "parameters");
  join.channel_masks = given(5);
  if (join.channel_masks) require_dict(join.channel_masks, "channel_masks");
  join.cipher = given(6);
  if (join.cipher) (void)cipher_core(join.cipher, "cipher");  // the type check; bound with the room
  join.authorization = given(7);
  return join;
}

// The pool behind `self`; refused once it has been shut down.
std::shared_ptr<client::ConnectionPool> running_pool(PyObject* self) {
  std::shared_ptr<client::ConnectionPool> pool;
  {
    auto& slot = *own_pool(self).slot;
    std::lock_guard lock(slot.mutex);
    pool = slot.pool;
  }
  if (!pool) raise_lumo("connection pool has been shut down");
  return pool;
}

// The join authorization: the one given (a text as it is, any other object as JSON), or one
// built from the token and the room's fields.
std::string join_authorization(const JoinArgs& join) {
  if (join.authorization) {
    if (PyUnicode_Check(join.authorization)) return to_str(join.authorization, "authorization");
    return wire::to_json_text(python_to_json(join.authorization));
  }
  if (!join.token) raise(PyExc_TypeError, "join_room() needs either `token` or `authorization`");
  wire::JsonObject object;
  object.emplace("token", wire::JsonValue::string(*join.token));
  if (join.room_name) object.emplace("room_id", wire::JsonValue::string(*join.room_name));
  if (join.user_data) object.emplace("user_data", python_to_json(join.user_data));
  if (join.parameters) object.emplace("parameters", python_to_json(join.parameters));
  if (join.channel_masks) object.emplace("channel_masks", channel_masks_to_json(join.channel_masks, "channel_masks"));
  return wire::to_json_text(wire::JsonValue::object(std::move(object)));
}

// The room hello the authorization describes, with this client's platform identifiers after
// the caller's.
wire::HelloRoom join_hello(const std::string& authorization) {
  auto hello = wire::parse_authorization(authorization);
  if (!hello) raise_lumo("invalid authorization: " + hello.error().message());
  hello->platform_identifiers.emplace_back(version::kPlatformIdentifier);
  hello->platform_identifiers.push_back(platform_identifier());
  return std::move(*hello);
}

Ref pool_join_room(PyObject* self, const Args& a) {
  SharedBorrow borrow(head_of(self));
  const JoinArgs join = read_join_args(a);
  std::shared_ptr<client::ConnectionPool> pool = running_pool(self);
  wire::HelloRoom hello = join_hello(join_authorization(join));
  const std::string gateway_url = normalise_gateway(join.gateway);
  // The room, with the cipher bound to it.
  return make_room(pool, gateway_url, std::move(hello), join.cipher);
}

constexpr decl::Class pool_decl{
    .name = "LumoConnectionPool",
    .doc = "LUMO connection pool for managing room connections.\n"
           "\n"
           "Supports async context manager for automatic cleanup:\n"
           "```python\n"
           "async with LumoConnectionPool() as pool:\n"
           "    room = pool.join_room(gateway, token)\n"
           "    own_peer_id, room_id, customer = await room.joined()\n"
           "```",
    .constructor = "Create a new connection pool with its own runtime thread.",
    .construct = pool_new,
    .methods = {{.name = "join_room",
                 .params = {{"gateway", "builtins.str", nullptr, "The gateway URL (e.g. \"gateway.example.com\")"},
                            {"token", "typing.Optional[builtins.str]", "None", "JWT authentication token"},
                            {"room_name", "typing.Optional[builtins.str]", "None",
                             "Room to join when the token allows several"},
                            {"user_data", "typing.Optional[typing.Any]", "None",
                             "Initial peer user data, anything JSON-serializable"},
                            {"parameters", "typing.Optional[typing.Dict[builtins.str, typing.Any]]", "None",
                             "Additional join parameters as a dict"},
                            {"channel_masks", "typing.Optional[typing.Dict[builtins.int, builtins.int]]", "None",
                             "Mapping of peer ID to channel bitmask; peer ID 0 is the default for all peers"},
                            {"cipher", "typing.Optional[LumoCipher]", "None", "Cipher for end-to-end encryption"},
                            {"authorization", "typing.Optional[typing.Any]", "None",
                             "Complete authorization as JSON string or dict, replacing the fields above"}},
                 .returns = "LumoRoom",
                 .doc = "Join a room on the LUMO server.\n"
                        "\n"
                        "Either pass the individual fields, or a complete authorization as `authorization` (a JSON\n"
                        "string or dict in the shape the C API accepts), in which case the other fields are ignored.",
                 .tail = "Returns:\n"
                         "    An LumoRoom instance; await room.joined() for the connection to be established",
                 .body = pool_join_room},
                {.name = "shutdown",
                 .returns = "None",
                 .doc = "Shut down the connection pool and all rooms.",
                 .body = pool_shutdown},
                {.name = "__aenter__", .returns = "typing.Awaitable[LumoConnectionPool]", .body = pool_aenter},
                {.name = "__aexit__",
                 .params = {{"_exc_type", "typing.Any"}, {"_exc_val", "typing.Any"}, {"_exc_tb", "typing.Any"}},
                 .returns = "typing.Awaitable[builtins.bool]",
                 .body = pool_aexit}},
};

ClassDef pool_def = decl::class_table<pool_decl, PoolObject>();
const decl::Listed pool_listed(pool_decl, pool_def);

}  // namespace

void install_pool_exit_hook() {
  static bool installed = false;
  if (!installed) installed = Py_AtExit(stop_pools_at_exit) == 0;
}

PyTypeObject* connection_pool_type() { return type_object(pool_def, pool_cache); }

}  // namespace lumo::py
