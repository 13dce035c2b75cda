/*
 * Works out where a room connection attempt should connect and keeps the attempt's counters on the
 * RoomConnector. prepare_direct_connection decodes the room's join token. While that token does
 * not allow a direct connection, it trades the token at the gateway for a new one and writes each
 * new token back into the room. It returns the room server's https URI or a ConnectFailure.
 * Failures built through reject also count a rejection. refuse_overlong_hello and
 * session_open_failure sort later failures the same way, and reset_counters zeroes all three
 * counters.
 */
#include "lumo/client/connect.hpp"

#include "lumo/client/gateway.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/http/uri.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/log_targets.hpp"
#include "lumo/common/streams/record_buffer.hpp"

namespace lumo::client {

namespace {

constexpr std::string_view kTarget = log::target::kConnect;

// Every failure carries the attempt and rejection counts as they stand when it is built.
ConnectFailure fail(const RoomConnector& c, std::string text) { return {std::move(text), c.attempts, c.rejections}; }

// A rejection differs from a plain failure only in bumping the rejection count before the counts
// are copied.
ConnectFailure reject(RoomConnector& c, std::string text) {
  ++c.rejections;
  return fail(c, std::move(text));
}

// Copies the room's token and decodes it (no signature or claim check) under the lock.
std::optional<token::Token> decode_room_token(ConnectRoom& room) {
  // Stays empty when decoding fails, so callers treat a missing and an undecodable token alike.
  std::optional<token::Token> out;
  room.with_join_token([&](std::string& text) {
    auto decoded = token::decode_token(text, token::DecodeOnly{});
    if (decoded) out = std::move(decoded).value();
  });
  return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
}

}  // namespace

// A token with no audience claim answers default_value, so each caller chooses whether a missing
// claim means yes or no.
bool has_audience(const token::Token& token, token::Audience audience, bool default_value) {
  if (!token.claims.aud) return default_value;
  return token.claims.aud->contains(audience);
}

std::optional<std::string> server_uri(const token::Token& token) {
  if (!token.claims.adr) return std::nullopt;
  std::string text = "https://" + *token.claims.adr;
  if (!http::Uri::parse(text)) return std::nullopt;
  return text;
}

bool is_similar(const token::Token& a, const token::Token& b) {
  const token::Claims& x = a.claims;
  const token::Claims& y = b.claims;
  // Claims not listed here may differ between two tokens that still count as similar.
  return x.rid == y.rid && x.uid == y.uid && x.cid == y.cid && x.nsp == y.nsp && x.adr == y.adr &&
         x.ups == y.ups && x.sub == y.sub && x.aud == y.aud && x.tgs == y.tgs;
}

std::optional<wire::ConnectOptions> RoomConnector::options_from_parameters(const wire::JsonObject& parameters) {
  auto found = parameters.find(std::string(wire::kInternalParameter));
  if (found == parameters.end()) return std::nullopt;
  auto options = wire::ConnectOptions::deserialize(found->second);
  if (!options) return std::nullopt;
  return *options;
}

bool RoomConnector::can_connect_directly(const token::Token& token) const {
  // After three direct tries, a token that also admits the gateway goes back there instead. A
  // token with no audience claim counts as admitting the gateway.
  if (direct_attempts >= 3 && has_audience(token, token::Audience::Gateway, true)) return false;
  // A direct connection needs an explicit Sfu audience, a cid claim and a server URI that parses.
  if (!has_audience(token, token::Audience::Sfu, false)) return false;
  if (!token.claims.cid) return false;
  return server_uri(token).has_value();
}

rt::Task<Expected<std::string, ConnectFailure>> prepare_direct_connection(RoomConnector& c) {
  // Counts every attempt, including ones that fail before any network use.
  ++c.attempts;
  std::optional<token::Token> current = decode_room_token(*c.room);
  if (!current) co_return unexpected(reject(c, "invalid initial token"));

  if (c.options) {
    if (c.options->allow_invalid_certificates) {
      log::warn(kTarget, "TLS certificate validation disabled; ensure you trust the server certificate");
    }
    if (c.options->allow_invalid_hostnames) {
      log::warn(kTarget, "TLS hostname validation disabled; ensure you trust the server name/endpoint");
    }
  }

  std::uint64_t exchanges = 0;
  while (!c.can_connect_directly(*current)) {
    if (!has_audience(*current, token::Audience::Gateway, true) || !c.gateway) {
      co_return unexpected(reject(c, "token got rejected"));
    }
    // A gateway that keeps answering with tokens for itself would hold the attempt for good:
    // past the bound the attempt fails like a connection failure, and the room's retry rule
    // and backoff decide what comes next.
    if (exchanges == kMaxGatewayExchanges) {
      co_return unexpected(fail(c, format("no token for the room server after {} gateway exchanges", exchanges)));
    }
    ++exchanges;
    log::debug(kTarget, "connecting to gateway for authorization");
    auto exchanged = co_await request_gateway_token(*c.gateway, current->text);
    if (!exchanged) {
      const net::GatewayError& e = exchanged.error();
      // Connection and client errors are plain failures, left to the retry rule; every other
      // gateway error counts as a rejection.
      bool transient = e.kind() == net::GatewayError::Kind::Connection || e.kind() == net::GatewayError::Kind::Client;
      co_return unexpected(transient ? fail(c, e.message()) : reject(c, e.message()));
    }
    // The room keeps the new token from here on, also when the steps below fail.
    c.room->with_join_token([&](std::string& text) { text = std::move(exchanged).value(); });
    // A freshly exchanged token gets its own three direct tries.
    c.direct_attempts = 0;

    std::optional<token::Token> next = decode_room_token(*c.room);
    if (!next) co_return unexpected(reject(c, "gateway returned invalid token"));
    log::debug(kTarget, "received updated token from gateway for {}", debug_optional(next->claims.adr));
    // An equivalent token would send the loop straight back to the gateway, so the attempt ends
    // here as a plain failure.
    if (is_similar(*current, *next)) co_return unexpected(fail(c, "received similar token"));
    current = std::move(next);
  }

  // value() cannot fail here: the loop exits only once can_connect_directly has checked that
  // server_uri parses.
  std::string uri = server_uri(*current).value();
  ++c.direct_attempts;
  log::debug(kTarget, "connecting to sfu; attempt: {}", c.direct_attempts);
  co_return uri;
}

std::optional<ConnectFailure> refuse_overlong_hello(RoomConnector& c, const wire::HelloRoom& hello) {
  constexpr std::size_t kLimit = streams::RecordBuffer::kMaxRecordSize;
  const std::size_t length =
      wire::counted_length([&](wire::MsgpackWriter& w) { wire::BidiHello::write_room(hello, w); });
  // The length is counted without building the record, and a hello of exactly kLimit bytes still
  // passes.
  if (length <= kLimit) return std::nullopt;
  return reject(c, format("join hello of {} bytes is too large; at most {} bytes fit in one record of the room stream",
                          length, kLimit));
}

ConnectFailure session_open_failure(RoomConnector& c, const std::optional<SessionError>& error) {
  // No error means the open timed out.
  if (!error) return fail(c, "connect timeout");
  // Only a room the server refused counts as a rejection; every other open error is a plain
  // failure.
  if (error->kind() == SessionError::Kind::OpenRoomRejected) return reject(c, error->message());
  return fail(c, error->message());
}

void reset_counters(RoomConnector& c) {
  c.attempts = 0;
  c.direct_attempts = 0;
  c.rejections = 0;
}

}  // namespace lumo::client
