#pragma once
// HTTP/3 application error codes (RFC 9114, section 8.1) and unidirectional stream types.

#include <cstdint>
#include <optional>
#include <string>

#include "lumo/common/buffer_chain.hpp"

namespace lumo::h3 {

// Error codes this layer sends; 0x107, 0x108 and 0x10c are named for completeness.
namespace code {
inline constexpr uint64_t kNoError = 0x100;
inline constexpr uint64_t kGeneralProtocolError = 0x101;
inline constexpr uint64_t kInternalError = 0x102;
inline constexpr uint64_t kStreamCreationError = 0x103;
inline constexpr uint64_t kClosedCriticalStream = 0x104;
inline constexpr uint64_t kFrameUnexpected = 0x105;
inline constexpr uint64_t kFrameError = 0x106;
inline constexpr uint64_t kExcessiveLoad = 0x107;
inline constexpr uint64_t kIdError = 0x108;
inline constexpr uint64_t kSettingsError = 0x109;
inline constexpr uint64_t kMissingSettings = 0x10a;
inline constexpr uint64_t kRequestRejected = 0x10b;
inline constexpr uint64_t kRequestCancelled = 0x10c;
inline constexpr uint64_t kRequestIncomplete = 0x10d;
}  // namespace code

// The code as the variable-length integer the transport's close, stop and reset take.
// Every HTTP/3 code is far below 2^62.
buffer_chain::VarInt h3_error_code(uint64_t number);

// A close of the whole connection with a code and a reason.
struct ConnectionClose {
  uint64_t code;
  std::string reason;
  bool operator==(const ConnectionClose&) const = default;
};

// The first variable-length integer of every unidirectional stream.
enum class StreamType : uint64_t {
  Control = 0x00,
  Push = 0x01,
  QpackEncoder = 0x02,
  QpackDecoder = 0x03,
  WebTransport = 0x54,
};

// The stream type, or nothing for a value that names none.
std::optional<StreamType> stream_type_from(uint64_t value);
// The text of a failed conversion: "No discriminant in enum `StreamType` matches the value `{}`".
std::string stream_type_error(uint64_t value);

}  // namespace lumo::h3
