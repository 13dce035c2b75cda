#pragma once
// Reading HTTP/3 frames and variable-length integers from QUIC receive streams (MessagePack
// records: lumo/common/streams/record_reader.hpp).

#include <cstdint>
#include <optional>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/common/h3/control_rules.hpp"
#include "lumo/common/h3/frame.hpp"
#include "lumo/common/quic/connection.hpp"
#include "lumo/common/runtime/runtime.hpp"

namespace lumo::h3 {

// The next frame of `stream`: the stream is asked for no more than the frame in progress
// still needs, so nothing after the frame is taken from it. Nothing at a clean end between
// frames (a read failure counts as an end); Incomplete when it ends inside a frame.
rt::Task<FrameRead> read_h3_frame(quic::RecvStream& stream, FrameReader& reader);

// One variable-length integer read directly from the stream; nothing when the stream
// finishes early, is reset or the connection fails.
rt::Task<std::optional<uint64_t>> read_stream_varint(quic::RecvStream& stream);

}  // namespace lumo::h3
