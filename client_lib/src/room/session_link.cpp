#include "lumo/client/room_session_link.hpp"

#include "lumo/common/http/uri.hpp"

namespace lumo::client {

namespace {

class QuicStreamSink final : public SocketStreamSink {
 public:
  QuicStreamSink(quic::SendStream stream, quic::Connection connection)
      : stream_(std::move(stream)), connection_(std::move(connection)) {}
  rt::Task<bool> write_all(ByteSpan bytes) override {
    auto r = co_await stream_.write_all(Bytes(bytes.begin(), bytes.end()));
    co_return r.has_value();
  }
  void set_priority(std::int32_t priority) override { stream_.set_priority(priority); }
  // Ends the stream; a detached waiter keeps the connection (and `hold`) until the peer has
  // stopped the stream or acknowledged all of it.
  void finish(std::shared_ptr<void> hold) override {
    (void)stream_.finish();
    rt::spawn([](quic::SendStream stream, quic::Connection connection, std::shared_ptr<void> hold) -> rt::Task<void> {
      (void)co_await stream.stopped();
      (void)connection;
      (void)hold;
    }(stream_, connection_, std::move(hold)));
  }

 private:
  quic::SendStream stream_;
  quic::Connection connection_;
};

}  // namespace

bool QuicRoomConnection::send_datagram(ByteSpan bytes) {
  return connection_.send_datagram(Bytes(bytes.begin(), bytes.end())).has_value();
}

rt::Task<std::shared_ptr<SocketStreamSink>> QuicRoomConnection::open_uni_stream() {
  auto stream = co_await connection_.open_uni();
  if (!stream) co_return nullptr;
  co_return std::make_shared<QuicStreamSink>(std::move(*stream), connection_);
}

std::shared_ptr<void> QuicRoomConnection::hold_until_sent(std::function<void()> finish) {
  // Counted for the connection and for the pool: either end waits for it.
  struct Both {
    std::shared_ptr<void> connection, pool;
  };
  auto both = std::make_shared<Both>();
  both->connection = streams_->hold(finish);
  if (auto pool = pool_end_.lock()) both->pool = pool->hold(std::move(finish));
  return both;
}

namespace {

std::weak_ptr<StreamDrain> streams_of(const std::weak_ptr<SessionTable>& table) {
  auto t = table.lock();
  return t ? std::weak_ptr<StreamDrain>(t->streams()) : std::weak_ptr<StreamDrain>();
}

}  // namespace

H3RoomSessionLink::H3RoomSessionLink(RoomSession session, std::string server_uri, std::weak_ptr<SessionTable> table)
    : session_(std::move(session)),
      connection_(std::make_shared<QuicRoomConnection>(session_.connection(), std::move(server_uri),
                                                       session_.webtransport_session_id(), streams_of(table))),
      table_(std::move(table)) {}

namespace {

// Closes its connection when it goes: at the end of the task below, also when the task is
// dropped with its runtime (before it ran, too).
struct CloseAtEnd {
  quic::Connection connection;
  ~CloseAtEnd() { connection.close(kSessionCloseCode, kSessionCloseReason); }
};

// Lets the connection's reliable socket streams finish (bounded), then closes it.
rt::Task<void> close_after_drain(std::shared_ptr<CloseAtEnd> close, std::shared_ptr<StreamDrain> streams) {
  (void)co_await streams->drain(kSendDrainLimit);
  close.reset();
}

// Holds `hold` until the room stream's calls are acknowledged.
rt::Task<void> release_when_acknowledged(rt::Task<void> acknowledged, std::shared_ptr<void> hold) {
  co_await std::move(acknowledged);
  hold.reset();
}

}  // namespace

H3RoomSessionLink::~H3RoomSessionLink() {
  if (auto table = table_.lock()) table->remove(session_.id());
  const quic::Connection& connection = session_.connection();
  if (!connection.valid()) return;
  auto runtime = rt::Handle::current();
  // The calls written on the room stream are held like a socket's messages: the connection
  // closes once the server has acknowledged them (bounded), and the pool's end waits for them.
  if (session_.unacknowledged_calls() > 0 && !connection.close_reason() && runtime && runtime->alive()) {
    rt::spawn(*runtime, release_when_acknowledged(session_.calls_acknowledged(), connection_->hold_until_sent({})));
  }
  if (connection_->streams()->held() > 0 && !connection.close_reason() && runtime && runtime->alive()) {
    auto close = std::make_shared<CloseAtEnd>();
    close->connection = connection;
    rt::spawn(*runtime, close_after_drain(std::move(close), connection_->streams()));
    return;
  }
  connection.close(kSessionCloseCode, kSessionCloseReason);
}

std::shared_ptr<void> H3RoomSessionLink::hold_pool_end(std::function<void()> tell) {
  auto table = table_.lock();
  if (!table) return nullptr;
  return table->streams()->hold(std::move(tell));
}

bool H3RoomSessionLink::pool_shut_down() const {
  auto table = table_.lock();
  return table && table->is_shut_down();
}

RoomConnectFn room_connect_fn(SessionPool pool) {
  return [pool](RoomConnector& connector) -> rt::Task<RoomConnectResult> {
    SessionOpener<std::shared_ptr<RoomSessionLink>> open =
        [pool](SessionTarget target) -> rt::Task<Expected<std::shared_ptr<RoomSessionLink>, SessionError>> {
      auto uri = http::Uri::parse(target.server_uri);
      if (!uri) co_return unexpected(SessionError::connect(net::ConnectError::invalid_path(target.server_uri)));
      SessionParams params{std::move(*uri), std::nullopt};
      if (target.options) {
        params.options = quic::ConnectOptions{target.options->allow_invalid_certificates,
                                              target.options->allow_invalid_hostnames};
      }
      auto session = co_await open_room_session(pool, std::move(params), std::move(target.hello));
      if (!session) co_return unexpected(std::move(session.error()));
      co_return std::shared_ptr<RoomSessionLink>(
          std::make_shared<H3RoomSessionLink>(std::move(*session), std::move(target.server_uri), pool.table));
    };
    co_return co_await connect_via_gateway<std::shared_ptr<RoomSessionLink>>(connector, std::move(open));
  };
}

}  // namespace lumo::client
