// The room's worker: joins, keeps the room joined across connection losses with a decaying
// backoff, runs the queued commands and dispatches what the server sends.

#include <random>

#include "lumo/client/room.hpp"
#include "lumo/client/socket.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/random.hpp"
#include "lumo/common/rpc.hpp"
#include "lumo/common/log_targets.hpp"

namespace lumo::client {

namespace {

constexpr std::string_view kRoomTarget = log::target::kRoom;
constexpr std::string_view kWorkerTarget = log::target::kRoomWorker;

// Chooses which branch of a select starts first.
bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1) != 0;
}

// What the losing branch of a select had already taken when the winner finished: the next
// select hands it out before starting anything, so no command or event is lost.
template <typename A, typename B>
struct Held {
  std::optional<A> a;
  std::optional<B> b;
};

template <typename T>
rt::Task<void> keep_result(rt::Task<T> task, std::shared_ptr<std::optional<T>> slot) {
  slot->emplace(co_await std::move(task));
}

// Runs `a` and `b` together, starting them in a random order; the first to finish wins and
// the other is cancelled. Index 0 is `a`'s result. A branch that finished all the same is
// kept in `held` (both may be ready at once: a queued command and a queued event).
template <typename A, typename B>
rt::Task<std::variant<A, B>> select(rt::Task<A> a, rt::Task<B> b, Held<A, B>& held) {
  if (held.a) {
    std::variant<A, B> out(std::in_place_index<0>, std::move(*held.a));
    held.a.reset();
    co_return out;
  }
  if (held.b) {
    std::variant<A, B> out(std::in_place_index<1>, std::move(*held.b));
    held.b.reset();
    co_return out;
  }
  using namespace asio::experimental::awaitable_operators;
  auto sa = std::make_shared<std::optional<A>>();
  auto sb = std::make_shared<std::optional<B>>();
  bool a_won;
  if (coin()) {
    auto r = co_await (keep_result<A>(std::move(a), sa) || keep_result<B>(std::move(b), sb));
    a_won = r.index() == 0;
  } else {
    auto r = co_await (keep_result<B>(std::move(b), sb) || keep_result<A>(std::move(a), sa));
    a_won = r.index() == 1;
  }
  if (a_won) {
    if (*sb) held.b = std::move(**sb);
    std::variant<A, B> out(std::in_place_index<0>, std::move(**sa));
    co_return out;
  }
  if (*sa) held.a = std::move(**sa);
  std::variant<A, B> out(std::in_place_index<1>, std::move(**sb));
  co_return out;
}

std::string bytes_debug(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += format(i ? ", {}" : "{}", static_cast<unsigned>(b[i]));
  return out + "]";
}

std::string user_data_debug(const wire::UserData& u) {
  if (u.is_binary()) return "Binary(" + bytes_debug(u.as_binary()) + ")";
  std::string json;
  (void)wire::msgpack_value_to_json(u.as_structured(), json);
  return "Structured(" + json + ")";
}

// The call as log events show it: variant name, then its fields.
std::string call_debug(const wire::Call& call) {
  if (auto* c = std::get_if<wire::Call::Ping>(&call.value)) return format("Ping {{ id: {} }}", c->id);
  if (auto* c = std::get_if<wire::Call::ChangeSelf>(&call.value)) {
    std::string out = "ChangeSelf(PeerChange { user_data: ";
    out += c->change.user_data ? "Some(" + user_data_debug(*c->change.user_data) + ")" : "None";
    out += ", tags: ";
    if (c->change.tags) {
      out += "Some([";
      for (std::size_t i = 0; i < c->change.tags->size(); ++i) out += (i ? ", \"" : "\"") + (*c->change.tags)[i] + "\"";
      out += "])";
    } else {
      out += "None";
    }
    out += ", parameters: ";
    out += c->change.parameters ? "Some(" + wire::to_json_text(wire::JsonValue::object(*c->change.parameters)) + ")" : "None";
    return out + " })";
  }
  if (auto* c = std::get_if<wire::Call::SetChannelMasks>(&call.value)) {
    std::string out = "SetChannelMasks { masks: [";
    for (std::size_t i = 0; i < c->masks.size(); ++i) {
      out += format(i ? ", ({}, {})" : "({}, {})", c->masks[i].peer_id, c->masks[i].mask.bits);
    }
    return out + format("], reset: {} }}", c->reset ? "true" : "false");
  }
  const auto& c = std::get<wire::Call::SendMessage>(call.value);
  std::string out = "SendMessage { peer_ids: [";
  for (std::size_t i = 0; i < c.peer_ids.size(); ++i) out += format(i ? ", {}" : "{}", c.peer_ids[i]);
  return out + "], message: " + user_data_debug(c.message) + " }";
}

// What is queued already of the connected phase's two sources, without waiting: the first of
// them in a random order that has something, as `select` would give it. Nothing when neither
// has (a select then waits for both).
std::optional<std::variant<std::optional<RoomCommand>, std::optional<RoomSessionEvent>>> take_queued(
    rt::unbounded::Receiver<RoomCommand>& commands, RoomSessionLink& session,
    const Held<std::optional<RoomCommand>, std::optional<RoomSessionEvent>>& held) {
  using Next = std::variant<std::optional<RoomCommand>, std::optional<RoomSessionEvent>>;
  if (held.a || held.b) return std::nullopt;  // the select hands those out first
  bool commands_first = coin();
  for (int i = 0; i < 2; ++i) {
    if (commands_first == (i == 0)) {
      if (auto command = commands.try_recv()) return Next(std::in_place_index<0>, std::move(*command));
    } else {
      if (auto event = session.try_next_event()) return Next(std::in_place_index<1>, std::move(*event));
    }
  }
  return std::nullopt;
}

// The end of the session's pool as the worker hears of it (see `RoomSessionLink::hold_pool_end`):
// from then on it hands over the commands queued before, in order, and leaves. Set and read
// on the network thread.
struct PoolEnd {
  bool told = false;
  std::shared_ptr<rt::Notify> bell;  // the connected phase's wait, rung when told
};

// Reads commands while not connected: only Close (or the queue closing) ends the wait; other
// commands are dropped.
rt::Task<RoomError> watch_commands(rt::unbounded::Receiver<RoomCommand>& commands) {
  for (;;) {
    auto c = co_await commands.recv();
    if (!c) co_return RoomError::abandoned();
    if (std::holds_alternative<RoomCommandClose>(*c)) co_return RoomError::requested();
  }
}

rt::Task<RoomConnectResult> wait_and_connect(rt::Duration delay, const RoomWorkerHooks& hooks,
                                             const RoomConnectFn& connect, RoomConnector& connector) {
  if (hooks.sleep) {
    co_await hooks.sleep(delay);
  } else {
    co_await rt::sleep(delay);
  }
  co_return co_await connect(connector);
}

// The connected phase. Returns the error that ends it.
rt::Task<RoomError> connected_phase(const std::weak_ptr<Room>& weak, rt::unbounded::Receiver<RoomCommand>& commands,
                                    RoomFilter& filter, RoomSessionLink& session, const RoomWorkerHooks& hooks,
                                    const PoolEnd& pool_end) {
  Held<std::optional<RoomCommand>, std::optional<RoomSessionEvent>> held;
  // Commands and session events ring one bell, so that the worker waits for both with one
  // wait. A select starts a wait on each and cancels the loser, whose wait ends by throwing
  // through its coroutine frames: that costs more than the rest of a datagram's handling.
  // The select remains for a session that cannot ring the bell, and for a source that has
  // ended (the select reports the end).
  auto bell = pool_end.bell;
  struct Unwatch {
    rt::unbounded::Receiver<RoomCommand>& commands;
    ~Unwatch() { commands.watch(nullptr); }
  } unwatch{commands};
  commands.watch(bell);
  const bool watched = session.watch_events(bell);
  for (;;) {
    std::variant<std::optional<RoomCommand>, std::optional<RoomSessionEvent>> next;
    if (pool_end.told) {
      // The pool ends: what the program queued before is written, a Close among it ends the
      // room as asked, and the room leaves once the queue is empty. What the server sent is
      // not waited for. The pool's end waits, bounded, for the writes and their acknowledgement.
      std::optional<RoomCommand> command;
      if (held.a) command = std::move(*held.a);
      else command = commands.try_recv();
      held = {};
      if (!command) co_return RoomError::pool_shut_down();
      next.emplace<0>(std::move(command));
    } else if (auto queued = take_queued(commands, session, held)) {
      next = std::move(*queued);
    } else if (watched && !held.a && !held.b && !commands.finished()) {
      co_await bell->notified();
      continue;
    } else {
      next = co_await select(commands.recv(), session.next_event(), held);
    }
    if (next.index() == 0) {
      auto& command = std::get<0>(next);
      if (!command) co_return RoomError::abandoned();
      if (std::holds_alternative<RoomCommandClose>(*command)) co_return RoomError::requested();
      if (auto* rpc = std::get_if<RoomCommandRpc>(&*command)) {
        auto call = wire::parse_call(rpc->json);
        if (!call) co_return RoomError::json(std::move(call.error()));
        auto applied = Room::apply_call(weak, std::move(*call));
        if (!applied) {
          log::warn(kWorkerTarget, "dropped call because {}", applied.error());
          continue;
        }
        // What leaves for the other peers passes the filter (the end-to-end cipher).
        if (auto* c = std::get_if<wire::Call::ChangeSelf>(&applied->value); c && c->change.user_data) {
          auto filtered = Room::filter_own_user_data(*c->change.user_data, filter);
          if (!filtered) {
            log::warn(kWorkerTarget, "dropped call because {}", filtered.error().message());
            continue;
          }
          c->change.user_data = std::move(*filtered);
        } else if (auto* m = std::get_if<wire::Call::SendMessage>(&applied->value)) {
          auto filtered = filter.filter_outgoing_message(m->message.as_binary());
          if (!filtered) {
            log::warn(kWorkerTarget, "dropped call because {}", "filter rejected message");
            continue;
          }
          m->message = wire::UserData::binary(std::move(*filtered));
        }
        // Shown only to a sink that takes it: the text shows a message byte by byte, which for
        // a long message would hold up the network thread longer than sending it.
        if (log::enabled(log::Level::Debug)) log::debug(kWorkerTarget, "sending rpc {}", call_debug(*applied));
        auto sent = co_await session.send_call(*applied);
        if (!sent) co_return RoomError::encode(std::move(sent.error()));
        continue;
      }
      // ResendUserData
      auto room = weak.lock();
      if (!room) co_return RoomError::abandoned();
      Expected<wire::UserData, RoomError> filtered = unexpected(RoomError::unpacked_user_data());
      {
        auto hello = room->lock_hello();
        filtered = Room::filter_own_user_data(hello->user_data, filter);
      }
      room.reset();
      if (!filtered) co_return std::move(filtered.error());
      wire::Call call{wire::Call::ChangeSelf{wire::PeerChange{std::move(*filtered), std::nullopt, std::nullopt}}};
      auto sent = co_await session.send_call(call);
      if (!sent) co_return RoomError::encode(std::move(sent.error()));
      continue;
    }
    auto& event = std::get<1>(next);
    if (!event) co_return RoomError::connection_lost();
    if (auto* record = std::get_if<RoomRecord>(&*event)) {
      // A large record's text is written on the room's text thread while voice and the
      // records after it go on (Room::handle_rpc_record): the worker waits for no text. What
      // the session reads ahead is bounded by the record's hold, let go with its event.
      // A record is framed on the room stream, so one whose value does not read is dropped
      // alone: the stream stays in step, and the connection, the peer id and the sockets stay.
      auto r = Room::handle_rpc_record(filter, weak, std::move(record->bytes), hooks.before_text_elsewhere,
                                       std::move(record->hold));
      if (!r) log::debug(kWorkerTarget, "dropped server message because {}", r.error().message());
    } else if (auto* datagram = std::get_if<RawDatagram>(&*event)) {
      // Any peer can put bytes into a datagram: one that does not read is dropped, and the
      // connection, the peer id and the sockets stay.
      auto r = Room::handle_datagram(weak, datagram->bytes);
      if (!r) log::debug(kWorkerTarget, "dropped datagram because {}", r.error().message());
    } else if (auto* uni = std::get_if<h3::IncomingUniStream>(&*event)) {
      auto r = Room::handle_uni_stream(weak, uni->hello.socket, incoming_socket_stream(std::move(uni->reader)));
      if (!r) co_return std::move(r.error());
    }
  }
}

// Joins, reconnects and runs the room until it ends; returns why it ended.
rt::Task<RoomError> run_room(const std::optional<std::string>& gateway, const std::weak_ptr<Room>& weak,
                             rt::unbounded::Receiver<RoomCommand>& commands, RoomFilter& filter,
                             const RoomConnectFn& connect, const RoomWorkerHooks& hooks) {
  bool was_connected = false;
  for (;;) {
    // Join pass.
    std::optional<RoomConnector> connector;
    {
      auto room = weak.lock();
      if (!room) co_return RoomError::abandoned();
      Expected<wire::UserData, RoomError> filtered = unexpected(RoomError::unpacked_user_data());
      {
        auto hello = room->lock_hello();
        auto& masks = hello->channel_masks;
        std::erase_if(masks, [](const wire::PeerChannelMask& m) { return m.peer_id != 0; });
        filtered = Room::filter_own_user_data(hello->user_data, filter);
      }
      if (!filtered) co_return std::move(filtered.error());
      room->set_join_user_data(std::move(*filtered));
      connector.emplace(make_room_connector(room, gateway));
    }

    // Attempts.
    std::shared_ptr<RoomSessionLink> session;
    for (;;) {
      rt::Duration delay;
      {
        auto room = weak.lock();
        if (!room) co_return RoomError::abandoned();
        float r = hooks.random ? hooks.random() : random::random_unit_f32();
        delay = room->next_reconnect_delay(rt::Clock::now(), r);
      }
      Held<RoomError, RoomConnectResult> held;
      auto outcome =
          co_await select(watch_commands(commands), wait_and_connect(delay, hooks, connect, *connector), held);
      if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
      if (held.a) co_return std::move(*held.a);  // closed as the connection came up
      auto& result = std::get<1>(outcome);
      if (result) {
        session = std::move(*result);
        break;
      }
      const ConnectFailure& failure = result.error();
      bool retry = was_connected ? failure.rejections <= 2 : (failure.rejections == 0 && failure.attempts <= 2);
      if (!retry) co_return RoomError::connect(failure.text);
      Room::deliver_status(weak, RoomStatus::Joining, failure.text);
    }

    {
      auto room = weak.lock();
      if (!room) co_return RoomError::abandoned();
      room->connection()->set(session->connection());
    }
    Room::deliver_status(weak, RoomStatus::Joined, "");
    // The pool's end waits for this session until it is let go below (where its room stream's
    // unacknowledged calls come to be held by it in turn).
    auto pool_end = std::make_shared<PoolEnd>();
    pool_end->bell = std::make_shared<rt::Notify>();
    auto pool_end_hold = session->hold_pool_end([weak_end = std::weak_ptr<PoolEnd>(pool_end)] {
      if (auto end = weak_end.lock()) {
        end->told = true;
        end->bell->notify_one();
      }
    });
    RoomError lost = co_await connected_phase(weak, commands, filter, *session, hooks, *pool_end);
    // A connection that the pool's shutdown closed, or that went with the pool's runtime (a
    // pool let go without a shutdown), ends the room: no reconnect could follow.
    bool pool_ended = pool_end->told || session->pool_shut_down();
    session.reset();
    pool_end_hold.reset();
    if (auto room = weak.lock()) {
      room->reset_connection();
      pool_ended = pool_ended || room->runtime().shutting_down();
    }
    if (lost.kind() == RoomError::Kind::Abandoned || lost.kind() == RoomError::Kind::Requested) co_return lost;
    if (pool_ended) co_return RoomError::pool_shut_down();
    Room::deliver_status(weak, RoomStatus::Joining, lost.message());
    was_connected = true;
  }
}

}  // namespace

rt::Task<void> room_task(std::optional<std::string> gateway, std::weak_ptr<Room> room,
                         rt::unbounded::Receiver<RoomCommand> commands, std::shared_ptr<RoomFilter> filter,
                         RoomConnectFn connect, RoomWorkerHooks hooks) {
  log::debug(kRoomTarget, "starting connection");
  Room::deliver_status(room, RoomStatus::Joining, "initial connect");
  RoomError end = co_await run_room(gateway, room, commands, *filter, connect, hooks);
  if (auto r = room.lock()) r->end_connection();
  log::debug(kRoomTarget, "room closed; {}", end.debug());
  Room::deliver_status(room, RoomStatus::Closed, end.message());
  commands.close();
}

}  // namespace lumo::client
