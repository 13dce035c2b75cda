// The room server's test controls. They run on a test's thread: the records are read under
// the lock, and what acts on a connection runs on the server thread while the caller waits.

#include "room_host_impl.hpp"

namespace lumo::testing {

namespace {

constexpr uint64_t kDropCode = 0x100;  // H3_NO_ERROR

// Runs `fn` on the server thread and waits for its result.
template <typename Fn>
auto on_server(const RoomHost::Impl& impl, Fn fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  auto [tx, rx] = rt::oneshot::channel<R>();
  rt::spawn(impl.quic->handle(), [](Fn fn, rt::oneshot::Sender<R> tx) -> rt::Task<void> {
    tx.send(fn());
    co_return;
  }(std::move(fn), std::move(tx)));
  return rx.blocking_recv();
}

}  // namespace

std::vector<PeerRecord> RoomHost::peers() const {
  return impl_->state.read([](const Impl::State& s) { return s.records; });
}

std::optional<PeerRecord> RoomHost::peer(const std::string& room, uint32_t peer_id) const {
  return impl_->state.read([&](const Impl::State& s) -> std::optional<PeerRecord> {
    for (auto it = s.records.rbegin(); it != s.records.rend(); ++it)
      if (it->room == room && it->peer_id == peer_id) return *it;
    return std::nullopt;
  });
}

bool RoomHost::drop(const std::string& room, uint32_t peer_id, DropKind how) {
  auto impl = impl_;
  auto done = on_server(*impl, [impl, room, peer_id, how]() -> bool {
    auto p = impl->find(room, peer_id);
    if (!p) return false;
    auto c = p->conn;
    impl->leave(p);
    switch (how) {
      case DropKind::QuicClose:
        c->conn.close(kDropCode, "dropped by test");
        break;
      case DropKind::EndConnectStream:
        if (c->connect_send) (void)c->connect_send->finish();
        break;
      case DropKind::EndRoomStream:
        (void)p->out.send(Impl::Out{{}, true});
        break;
    }
    return true;
  });
  return done.value_or(false);
}

std::optional<std::string> RoomHost::send_reconnect_token(const std::string& room, uint32_t peer_id) {
  auto impl = impl_;
  auto done = on_server(*impl, [impl, room, peer_id]() -> std::optional<std::string> {
    auto p = impl->find(room, peer_id);
    if (!p) return std::nullopt;
    std::string user = impl->state.read([&](const Impl::State& s) { return s.records[p->record].user; });
    std::string token = impl->room_token(room_wire::json_string(room), user, "lumo-test");
    Impl::send_to(*p, room_wire::new_reconnect_token(token));
    return token;
  });
  return done ? *done : std::nullopt;
}

bool RoomHost::send_record(const std::string& room, uint32_t peer_id, std::vector<uint8_t> record) {
  auto impl = impl_;
  auto done = on_server(*impl, [impl, room, peer_id, record = std::move(record)]() mutable -> bool {
    auto p = impl->find(room, peer_id);
    if (!p) return false;
    Impl::send_raw(*p, std::move(record));
    return true;
  });
  return done.value_or(false);
}

void RoomHost::refuse_joins(uint32_t count, std::string message) {
  impl_->state.change([&](Impl::State& s) {
    s.refuse = count;
    s.refuse_message = std::move(message);
  });
}

size_t RoomHost::retries_sent() const { return impl_->quic->retries_sent(); }
std::chrono::steady_clock::time_point RoomHost::last_handshake_started() const {
  return impl_->quic->last_handshake_started();
}

uint64_t RoomHost::connections() const {
  return impl_->state.read([](const Impl::State& s) { return s.connections; });
}

bool RoomHost::wait_for(const std::function<bool(const std::vector<PeerRecord>&)>& check,
                        std::chrono::milliseconds limit) const {
  return impl_->state.wait_for(limit, [&](const Impl::State& s) { return check(s.records); });
}

}  // namespace lumo::testing
