/*
 * Maps raw numbers to HTTP/3 error codes and stream types, and words the error for an unmatched
 * stream type.
 */
#include "lumo/common/h3/h3.hpp"

#include "lumo/common/format.hpp"

namespace lumo::h3 {

buffer_chain::VarInt h3_error_code(uint64_t number) {
  auto v = buffer_chain::VarInt::from_u64(number);
  // A number too large for a varint becomes the internal-error code.
  return v ? *v : buffer_chain::VarInt::from_u32(static_cast<uint32_t>(code::kInternalError));
}

std::optional<StreamType> stream_type_from(uint64_t value) {
  switch (value) {
    case 0x00: return StreamType::Control;
    case 0x01: return StreamType::Push;
    case 0x02: return StreamType::QpackEncoder;
    case 0x03: return StreamType::QpackDecoder;
    case 0x54: return StreamType::WebTransport;
    default: return std::nullopt;
  }
}

std::string stream_type_error(uint64_t value) {
  // Used when stream_type_from finds no match, as in the unidirectional-stream dispatcher's log.
  return lumo::format("No discriminant in enum `StreamType` matches the value `{}`", value);
}

}  // namespace lumo::h3
