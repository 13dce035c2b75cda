// The audio decoder fed datagrams from the room: pushes and pops in an order the input
// chooses (the jitter buffer, Opus decoding, concealment, resampling). Every sample that
// comes out is a finite number.

#include <cmath>
#include <vector>

#include "fuzz_support.hpp"
#include "lumo/media/audio/decoder.hpp"

using lumo::audio::AudioDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumo::fuzz::Input in(data, size);
  const std::uint8_t setup = in.byte();
  static constexpr std::uint32_t kRates[] = {48000, 16000, 44100, 8000};
  auto decoder = AudioDecoder::create(kRates[setup % 4], (setup & 4) != 0);
  FUZZ_CHECK(decoder.has_value());
  std::vector<float> out;
  for (int step = 0; step < 256 && !in.empty(); ++step) {
    const std::uint8_t op = in.byte();
    if (op < 0xc0) {
      (void)decoder->push(in.piece());
      continue;
    }
    out.assign(static_cast<std::size_t>(1 + (op & 0x3f)) * 64, 0.0f);
    if (!decoder->pop(out)) continue;
    for (float s : out) FUZZ_CHECK(std::isfinite(s));
  }
  (void)decoder->dump();
  return 0;
}
