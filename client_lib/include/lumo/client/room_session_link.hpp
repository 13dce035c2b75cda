#pragma once
// A room's worker over real sessions: the QUIC connection of a room session as the room and
// its sockets use it, the session as the worker drives it, and the connect operation that
// runs one attempt (direct or through the gateway) and opens the session in a pool.

#include <memory>
#include <string>

#include "lumo/client/connect.hpp"
#include "lumo/client/room.hpp"
#include "lumo/client/session.hpp"
#include "lumo/common/quic/connection.hpp"

namespace lumo::client {

class QuicRoomConnection final : public RoomConnection {
 public:
  QuicRoomConnection(quic::Connection connection, std::string server_uri, std::uint64_t session_id,
                     std::weak_ptr<StreamDrain> pool_end = {})
      : connection_(std::move(connection)),
        server_uri_(std::move(server_uri)),
        session_id_(session_id),
        pool_end_(std::move(pool_end)) {}

  bool send_datagram(ByteSpan bytes) override;
  std::optional<std::size_t> max_datagram_size() const override { return connection_.max_datagram_size(); }
  std::string server_uri() const override { return server_uri_; }
  std::uint64_t session_id() const override { return session_id_; }
  rt::Task<std::shared_ptr<SocketStreamSink>> open_uni_stream() override;
  std::shared_ptr<void> hold_until_sent(std::function<void()> finish) override;
  // The reliable socket streams of this connection with messages on the way.
  const std::shared_ptr<StreamDrain>& streams() const { return streams_; }

  // The bindings read the connection's statistics from here.
  const quic::Connection& quic() const { return connection_; }

 private:
  quic::Connection connection_;
  std::string server_uri_;
  std::uint64_t session_id_;
  std::shared_ptr<StreamDrain> streams_ = std::make_shared<StreamDrain>();
  std::weak_ptr<StreamDrain> pool_end_;  // what the end of the session's pool waits for
};

// The room's hold on its session. When the room lets go (the connection was lost, the room
// reconnects or ends), the session leaves the pool's table and its connection is closed, so
// that reconnects do not pile up connections; when the room stream has calls the server has not
// acknowledged yet, or reliable sockets still have messages on the way on it, those finish
// first (at most `kSendDrainLimit` in all; the pool's end waits for them too).
class H3RoomSessionLink final : public RoomSessionLink {
 public:
  H3RoomSessionLink(RoomSession session, std::string server_uri, std::weak_ptr<SessionTable> table = {});
  ~H3RoomSessionLink() override;

  std::shared_ptr<RoomConnection> connection() const override { return connection_; }
  rt::Task<std::optional<RoomSessionEvent>> next_event() override { return session_.next_event(); }
  std::optional<std::optional<RoomSessionEvent>> try_next_event() override { return session_.try_next_event(); }
  bool watch_events(std::shared_ptr<rt::Notify> bell) override { return session_.watch_events(std::move(bell)); }
  rt::Task<Expected<void, FrameEncodeError>> send_call(const wire::Call& call) override {
    return session_.send_call(call);
  }
  bool pool_shut_down() const override;
  std::shared_ptr<void> hold_pool_end(std::function<void()> tell) override;

 private:
  RoomSession session_;
  std::shared_ptr<QuicRoomConnection> connection_;
  std::weak_ptr<SessionTable> table_;
};

// Connection attempts that open their sessions in `pool`.
RoomConnectFn room_connect_fn(SessionPool pool);

}  // namespace lumo::client
