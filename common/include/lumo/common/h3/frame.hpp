#pragma once
// HTTP/3 frames (RFC 9114, section 7) as this client speaks them: DATA, HEADERS, SETTINGS,
// reserved (grease) frames and the WebTransport bidirectional stream header, with the
// SETTINGS record, the decoder over a buffer chain and an incremental frame reader.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumo/common/buffer_chain.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/h3/errors.hpp"
#include "lumo/common/h3/qpack.hpp"

namespace lumo::h3 {

inline constexpr uint64_t kFrameData = 0x00;
inline constexpr uint64_t kFrameHeaders = 0x01;
inline constexpr uint64_t kFrameSettings = 0x04;
inline constexpr uint64_t kFrameWebTransportBidiStream = 0x41;

// The longest frame payload a reader accepts; a longer frame fails with FrameError::TooLarge
// as soon as its header is read, before its payload is buffered.
inline constexpr uint64_t kMaxFramePayload = 65536;

// True for the reserved frame types 0x21 + 0x1f * N.
constexpr bool is_reserved_frame_type(uint64_t type) { return type > 0x20 && (type - 0x21) % 0x1f == 0; }

// SETTINGS (0 means absent: an absent setting is neither written nor distinguishable from 0).
struct Settings {
  static constexpr uint64_t kQpackMaxTableCapacity = 0x01;
  static constexpr uint64_t kMaxFieldSectionSize = 0x06;
  static constexpr uint64_t kQpackBlockedStreams = 0x07;
  static constexpr uint64_t kEnableConnectProtocol = 0x08;
  static constexpr uint64_t kH3Datagram = 0x33;
  static constexpr uint64_t kH3DatagramDraft4 = 0xffd277;
  static constexpr uint64_t kEnableWebTransportDraft4 = 0x2b603742;
  static constexpr uint64_t kWebTransportMaxSessions = 0xc671706a;

  uint64_t qpack_max_table_capacity = 0;
  uint64_t max_field_section_size = 0;
  uint64_t qpack_blocked_streams = 0;
  uint64_t enable_connect_protocol = 0;
  uint64_t h3_datagram = 0;
  uint64_t h3_datagram_draft4 = 0;
  uint64_t enable_webtransport_draft4 = 0;
  uint64_t webtransport_max_sessions = 0;

  // Reads a SETTINGS payload to the end of the view.
  static Expected<Settings, SettingsError> decode(buffer_chain::BufferChainTake& view);
  // Appends the non-zero settings as identifier and value pairs, in field order.
  void encode(std::vector<uint8_t>& out) const;
  size_t encoded_len() const;
  std::string debug() const;
  bool operator==(const Settings&) const = default;
};

// The SETTINGS this client sends on its control stream.
Settings client_settings();

class Frame {
 public:
  struct Data {
    std::vector<uint8_t> payload;
    bool operator==(const Data&) const = default;
  };
  struct Headers {
    std::shared_ptr<HeaderSection> section;  // held in its own allocation
    bool operator==(const Headers& other) const;
  };
  struct Reserved {
    uint64_t type;
    std::vector<uint8_t> payload;
    bool operator==(const Reserved&) const = default;
  };
  struct WebTransportBidiStream {
    uint64_t session_id;
    bool operator==(const WebTransportBidiStream&) const = default;
  };
  using Variant = std::variant<Data, Settings, Headers, Reserved, WebTransportBidiStream>;

  Frame(Variant v) : value(std::move(v)) {}  // NOLINT: a frame is its variant
  // Built in place, with no variant moved in.
  template <typename T>
  explicit Frame(std::in_place_type_t<T> kind, T body) : value(kind, std::move(body)) {}
  static Frame headers(HeaderSection section);

  // Decodes one frame from the cursor, moving it; consumes nothing from the chain.
  static Expected<Frame, FrameError> decode(buffer_chain::BufferChainCursor& cursor);
  // Appends the wire form. A length, reserved type or session id of 2^62 or more fails;
  // bytes already appended stay.
  Expected<void, buffer_chain::VarIntBoundsExceeded> encode(std::vector<uint8_t>& out) const;
  std::string debug() const;
  bool operator==(const Frame&) const = default;

  template <typename T>
  const T* get() const { return std::get_if<T>(&value); }

  Variant value;
};

// Pulls whole frames out of a stream's bytes. The owner asks the stream for at most want()
// bytes at a time, so no byte after the frame in progress is taken from the stream.
class FrameReader {
 public:
  // The most bytes worth asking the stream for now; 0 when next() can decide.
  size_t want() const;
  void append(buffer_chain::Chunk chunk);
  // The next frame or decoding error; nothing while more bytes are needed.
  std::optional<Expected<Frame, FrameError>> next();
  // At the end of the stream: nothing for a clean end between frames, else Incomplete with
  // the bytes the frame in progress needed (logged at DEBUG).
  std::optional<FrameError> at_end() const;
  // Bytes received but not yet consumed (after a WebTransport stream header: the stream's
  // first application bytes, if the owner fed more than want()).
  buffer_chain::BufferChain& chain() { return chain_; }

 private:
  buffer_chain::BufferChain chain_;
  size_t needed_ = 2;
};

}  // namespace lumo::h3
