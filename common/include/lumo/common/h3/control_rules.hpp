#pragma once
// The rules of the HTTP/3 control streams and of the dispatch of incoming unidirectional
// streams, as decisions over frames and stream types (no I/O here). Each decision logs the
// events of the unidirectional-stream layer.

#include <cstdint>
#include <optional>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/common/h3/frame.hpp"
#include "lumo/common/h3/h3.hpp"

namespace lumo::h3 {

// What the frame reader gave: a frame, a reading error, or nothing at a clean end.
using FrameRead = std::optional<Expected<Frame, FrameError>>;

// The bytes that open this client's control stream: the stream type 0x00 and its SETTINGS
// frame. Encoding fails only for values beyond the variable-length range.
Expected<std::vector<uint8_t>, buffer_chain::VarIntBoundsExceeded> client_control_stream_header();

// The first frame of the server's control stream: nothing when it is an acceptable SETTINGS
// frame (logged at DEBUG), else the close of the connection.
std::optional<ConnectionClose> check_peer_settings(const FrameRead& first);

// A later frame of the server's control stream: nothing to go on reading (a reserved
// frame), else the close of the connection.
std::optional<ConnectionClose> check_peer_control_frame(const FrameRead& next);

// What the dispatcher does with a new incoming unidirectional stream of a given type.
enum class UniStreamAction {
  ReadControl,       // the server's control stream: read it in a task of its own
  DuplicateControl,  // a second control stream: close the connection (0x103)
  Refuse,            // push or unknown type: stop the stream with 0x103
  KeepOpen,          // QPACK encoder or decoder: keep open, must stay silent
  WebTransport,      // read the session id and the hello, then hand it on
};

// The dispatcher's memory of whether a control stream was seen.
class UniStreamDispatch {
 public:
  UniStreamAction dispatch(uint64_t stream_type);
  bool control_seen() const { return control_seen_; }

  static ConnectionClose duplicate_control_close();

 private:
  bool control_seen_ = false;
};

}  // namespace lumo::h3
