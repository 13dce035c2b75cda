/*
 * Applies the client's rules to the peer's HTTP/3 control stream and unidirectional streams. It
 * encodes the client's own control-stream opening and checks that the peer's first control frame
 * is settings with datagrams enabled. For each later control frame it decides whether to ignore it
 * or close the connection with an HTTP/3 error code. It also routes incoming unidirectional
 * streams by type. UniStreamDispatch keeps one flag across calls so that a second control stream
 * is caught.
 */
#include "lumo/common/h3/control_rules.hpp"

#include "lumo/common/log.hpp"
#include "lumo/common/log_targets.hpp"

namespace lumo::h3 {

namespace {

constexpr std::string_view kTarget = log::target::kH3UniStreams;

// "0x" and at least two lower-case hexadecimal digits.
std::string hex_type(uint64_t value) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  do {
    // Builds digits from least significant up; the do-while emits "0" for zero, and the single pad
    // digit turns e.g. 0xd into "0x0d".
    hex.insert(hex.begin(), digits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  if (hex.size() < 2) hex.insert(hex.begin(), '0');
  return "0x" + hex;
}

}  // namespace

// The stream type varint comes first, then the client's settings frame; either encoding failure is
// returned instead of the bytes.
Expected<std::vector<uint8_t>, buffer_chain::VarIntBoundsExceeded> client_control_stream_header() {
  std::vector<uint8_t> out;
  if (auto r = buffer_chain::write_varint(static_cast<uint64_t>(StreamType::Control), out); !r)
    return unexpected(r.error());
  if (auto r = Frame(client_settings()).encode(out); !r) return unexpected(r.error());
  return out;
}

std::optional<ConnectionClose> check_peer_settings(const FrameRead& first) {
  // A stream that ended, a decoding error or any frame other than settings all give the same
  // settings-error close.
  const Settings* settings = first && *first ? (*first)->get<Settings>() : nullptr;
  if (!settings) return ConnectionClose{code::kSettingsError, "first frame must be a valid settings frame"};
  log::debug(kTarget, "received {}", settings->debug());
  // Either datagram setting equal to 1 is enough; any other value, including 0 for an absent
  // setting, closes the connection.
  if (settings->h3_datagram != 1 && settings->h3_datagram_draft4 != 1) {
    log::error(kTarget, "rejected connection because of invalid settings: {}", "datagrams must be enabled");
    return ConnectionClose{code::kMissingSettings, "datagrams must be enabled"};
  }
  return std::nullopt;
}

std::optional<ConnectionClose> check_peer_control_frame(const FrameRead& next) {
  // The control stream is critical, so its end closes the connection.
  if (!next) return ConnectionClose{code::kClosedCriticalStream, "control stream closed"};
  if (!*next) {
    const FrameError& e = next->error();
    if (e.kind() == FrameError::Kind::UnknownFrame) {
      // A server may send GOAWAY, CANCEL_PUSH and frames of extensions on its control stream;
      // they are ignored (the room keeps its session until the server closes it). Only the
      // types that must never come from a server end the connection: the HTTP/2 types that
      // HTTP/3 reserves, PUSH_PROMISE and MAX_PUSH_ID.
      const uint64_t type = e.frame_type();
      if (type == 0x02 || type == 0x05 || type == 0x06 || type == 0x08 || type == 0x09 || type == 0x0d) {
        log::error(kTarget, "received unknown frame of type {} in control stream", hex_type(type));
        return ConnectionClose{code::kFrameUnexpected, "received unknown frame in control stream"};
      }
      if (type == 0x07) log::debug(kTarget, "received goaway in control stream");
      return std::nullopt;
    }
    log::error(kTarget, "unexpected error in control: {}", e.debug());
    // Other decoding errors close the connection: a too-large frame as excessive load, everything
    // else as a frame error.
    if (e.kind() == FrameError::Kind::TooLarge)
      return ConnectionClose{code::kExcessiveLoad, "frame too large in control stream"};
    return ConnectionClose{code::kFrameError, "unexpected error"};
  }
  const Frame& frame = next->value();
  // Reserved frame types are skipped; every other decoded frame here, including data, headers or a
  // second settings frame, is forbidden.
  if (frame.get<Frame::Reserved>()) return std::nullopt;
  log::error(kTarget, "received unexpected {} in control stream", frame.debug());
  return ConnectionClose{code::kFrameUnexpected, "received forbidden frame in control stream"};
}

UniStreamAction UniStreamDispatch::dispatch(uint64_t stream_type) {
  auto type = stream_type_from(stream_type);
  if (!type) {
    log::error(kTarget, "failed reading stream type: {}", stream_type_error(stream_type));
    return UniStreamAction::Refuse;
  }
  switch (*type) {
    case StreamType::Control:
      // The flag is set by the first control stream and never cleared, so every later control
      // stream of this dispatcher reports DuplicateControl, for which duplicate_control_close()
      // supplies the close.
      if (control_seen_) return UniStreamAction::DuplicateControl;
      control_seen_ = true;
      return UniStreamAction::ReadControl;
    case StreamType::Push:
      log::error(kTarget, "h3 push not implemented");
      return UniStreamAction::Refuse;
    case StreamType::QpackEncoder:
    case StreamType::QpackDecoder:
      // QPACK encoder and decoder streams are left open rather than refused.
      return UniStreamAction::KeepOpen;
    case StreamType::WebTransport:
      return UniStreamAction::WebTransport;
  }
  // Reached only if the type holds a value outside the listed cases.
  return UniStreamAction::Refuse;
}

ConnectionClose UniStreamDispatch::duplicate_control_close() {
  return ConnectionClose{code::kStreamCreationError, "multiple control streams per connection"};
}

}  // namespace lumo::h3
