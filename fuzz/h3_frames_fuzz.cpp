// HTTP/3 frames from the server: the frame reader over a stream cut in different ways gives
// the same frames and the same error; every frame writes back to bytes that decode to the
// same frame; the control-stream rules, the CONNECT answer rules and the CONNECT request check
// decide on whatever was read. The first input byte chooses the cuts.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "lumo/common/buffer_chain.hpp"
#include "lumo/common/h3/connect_request.hpp"
#include "lumo/common/h3/control_rules.hpp"
#include "lumo/common/h3/frame.hpp"

using namespace lumo::h3;
namespace bc = lumo::buffer_chain;

namespace {

struct Outcome {
  std::vector<Frame> frames;
  std::optional<std::string> error;  // the first error ends the reading
  std::optional<std::string> end;    // the error at the end of the stream

  bool operator==(const Outcome&) const = default;
};

Outcome read_frames(std::span<const std::uint8_t> bytes, std::size_t max_chunk) {
  FrameReader reader;
  Outcome out;
  std::size_t pos = 0;
  while (true) {
    if (auto r = reader.next()) {
      if (!*r) {
        out.error = r->error().debug();
        return out;
      }
      out.frames.push_back(std::move(**r));
      continue;
    }
    const std::size_t want = reader.want();
    FUZZ_CHECK(want > 0);
    if (pos == bytes.size()) {
      if (auto end = reader.at_end()) out.end = end->debug();
      return out;
    }
    const std::size_t n = std::min<std::size_t>({want, max_chunk, bytes.size() - pos});
    reader.append(bc::Chunk(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + n))));
    pos += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumo::fuzz::Input in(data, size);
  const std::size_t cut = 1 + in.byte() % 16;
  const auto stream = in.rest();

  const Outcome bytewise = read_frames(stream, cut);
  const Outcome whole = read_frames(stream, SIZE_MAX);
  FUZZ_CHECK(bytewise == whole);

  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    const Frame& frame = whole.frames[i];
    std::vector<std::uint8_t> encoded;
    if (frame.encode(encoded)) {
      bc::BufferChain chain;
      chain.append(encoded);
      bc::BufferChainCursor cursor(chain);
      auto again = Frame::decode(cursor);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == frame);
      FUZZ_CHECK(cursor.remaining() == 0);
    }
    const FrameRead read(frame);
    if (i == 0) {
      (void)check_peer_settings(read);
      (void)classify_connect_answer(read);
    } else {
      (void)check_peer_control_frame(read);
    }
    if (auto* headers = frame.get<Frame::Headers>(); headers && headers->section) {
      (void)check_connect_request(*headers->section);
    }
  }
  if (whole.error) {
    std::optional<lumo::Expected<Frame, FrameError>> failed;
    // The rules also decide on a reading error as the first or a later frame.
    FrameReader reader;
    reader.append(bc::Chunk(std::vector<std::uint8_t>(stream.begin(), stream.end())));
    for (std::size_t i = 0; i <= whole.frames.size(); ++i) failed = reader.next();
    if (failed) {
      (void)check_peer_control_frame(*failed);
      (void)classify_connect_answer(*failed);
    }
  }
  if (whole.frames.empty() && !whole.error) (void)classify_connect_answer(std::nullopt);
  return 0;
}
