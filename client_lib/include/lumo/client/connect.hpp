#pragma once
// One connection attempt of a room: read the room's token, decide whether it admits a
// direct connection to the room server it names, exchange it at the gateway when it does
// not (the gateway's token replaces the room's), then open the room session within a time
// limit. The counters of the `RoomConnector` tell the room worker whether to try again.
//
// The room and the session open are reached through `ConnectRoom` and a `SessionOpener`
// function object, so the attempt works with any room and session type.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lumo/client/errors.hpp"
#include "lumo/common/authorization.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/records.hpp"
#include "lumo/common/runtime/runtime.hpp"
#include "lumo/common/token.hpp"

namespace lumo::client {

// The gateway exchanges one connection attempt may run: a real gateway answers the first or
// the second with a token for the room server.
inline constexpr std::uint64_t kMaxGatewayExchanges = 3;

// What a connection attempt needs of its room.
class ConnectRoom {
 public:
  virtual ~ConnectRoom() = default;
  // Calls `fn` with the token of the room's join parameters while their lock is held.
  virtual void with_join_token(const std::function<void(std::string& token)>& fn) = 0;
  // Whether the room's connection pool still exists.
  virtual bool pool_alive() const = 0;
  // The join record that the session open sends (it carries the room's stored token).
  virtual wire::HelloRoom join_hello() const = 0;
};

// The state of one run of connection attempts of a room.
struct RoomConnector {
  RoomConnector(std::shared_ptr<ConnectRoom> room, std::optional<std::string> gateway,
                std::optional<wire::ConnectOptions> options = std::nullopt)
      : room(std::move(room)), gateway(std::move(gateway)), options(options) {}

  std::shared_ptr<ConnectRoom> room;
  std::optional<std::string> gateway;  // absent: a token that needs the gateway is refused
  uint64_t attempts = 0;               // +1 at the start of every attempt
  uint64_t direct_attempts = 0;        // +1 before every session open; 0 after an exchange
  uint64_t rejections = 0;             // +1 on failures that retrying will not mend
  std::optional<wire::ConnectOptions> options;
  // How long the session open may take.
  std::chrono::milliseconds session_open_limit{5000};

  // The options that the reserved join parameter "__internal" carries; a value that does
  // not read as `ConnectOptions` counts as absent.
  static std::optional<wire::ConnectOptions> options_from_parameters(const wire::JsonObject& parameters);

  // A token with a `cid`, an `adr` that forms a server URI and an `aud` that lists `sfu`;
  // one that also lists `gateway` only while fewer than 3 direct attempts were made.
  bool can_connect_directly(const token::Token& token) const;
};

// A failed attempt: the text, and the connector's attempts and rejections at that moment.
struct ConnectFailure {
  std::string text;
  uint64_t attempts = 0;
  uint64_t rejections = 0;
  bool operator==(const ConnectFailure&) const = default;
};

// What the session open gets: "https://" and the token's `adr`, the room's connect options
// and its join record.
struct SessionTarget {
  std::string server_uri;
  std::optional<wire::ConnectOptions> options;
  wire::HelloRoom hello;
};

template <typename Session>
using SessionOpener = std::function<rt::Task<Expected<Session, SessionError>>(SessionTarget)>;

// The token's audience claim: `default_value` when absent, else whether it names `audience`.
bool has_audience(const token::Token& token, token::Audience audience, bool default_value);
// "https://" followed by the token's `adr`, when there is one and it forms an HTTP URI.
std::optional<std::string> server_uri(const token::Token& token);
// Equal `rid`, `uid`, `cid`, `nsp`, `adr`, `ups`, `sub`, `aud` and `tgs` (time claims and
// `pid` are not compared; one value and a list of that value differ).
bool is_similar(const token::Token& a, const token::Token& b);

// The attempt up to the session open: counts it, decodes the room's token, logs the TLS
// warnings, runs gateway exchanges until a token admits a direct connection (at most
// `kMaxGatewayExchanges`, then a failure that is not counted as a rejection), and
// counts the direct attempt. Yields the server URI.
rt::Task<Expected<std::string, ConnectFailure>> prepare_direct_connection(RoomConnector& connector);

// A rejection when the join record `hello` is longer than a room stream's reader takes: a
// server would end the connection without an answer, after the whole record was sent. Its
// text names the limit: "join hello of N bytes is too large; at most 16777216 bytes fit in
// one record of the room stream".
std::optional<ConnectFailure> refuse_overlong_hello(RoomConnector& connector, const wire::HelloRoom& hello);
// The failure of a session open: nullopt when its time limit passed ("connect timeout"),
// else the session error (a server's rejection counts as a rejection).
ConnectFailure session_open_failure(RoomConnector& connector, const std::optional<SessionError>& error);
// After a successful attempt: all three counters back to 0.
void reset_counters(RoomConnector& connector);

// One connection attempt (see the top of this file). The connector must outlive the task.
// A join record too long to send is refused before any connection is made.
template <typename Session>
rt::Task<Expected<Session, ConnectFailure>> connect_via_gateway(RoomConnector& connector,
                                                              SessionOpener<Session> open) {
  auto uri = co_await prepare_direct_connection(connector);
  if (!uri) co_return unexpected(std::move(uri).error());
  if (!connector.room->pool_alive()) {
    ++connector.rejections;
    co_return unexpected(ConnectFailure{"closed", connector.attempts, connector.rejections});
  }
  SessionTarget target{std::move(uri).value(), connector.options, connector.room->join_hello()};
  if (auto refused = refuse_overlong_hello(connector, target.hello)) co_return unexpected(std::move(*refused));
  std::optional<Expected<Session, SessionError>> opened =
      co_await rt::timeout(connector.session_open_limit, open(std::move(target)));
  if (!opened) co_return unexpected(session_open_failure(connector, std::nullopt));
  if (!*opened) co_return unexpected(session_open_failure(connector, std::move(*opened).error()));
  reset_counters(connector);
  co_return std::move(**opened);
}

}  // namespace lumo::client
