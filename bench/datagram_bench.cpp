// Cost of the voice datagram codec on the 20 ms path: writing a datagram into a fixed
// buffer, reading its header only, and reading it whole.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "lumo/common/datagram.hpp"

using namespace lumo::wire;

namespace {

// Position i gets i as its first field and 160·i as its second, and the timestamp is 1800 times
// the sequence number.
Datagram voice_datagram(const std::vector<uint8_t>& payload, size_t positions) {
  MediaHeader media;
  media.peer_id = 70000;
  for (size_t i = 0; i < positions; ++i) {
    media.positions.push_back(Position::from_raw(static_cast<uint8_t>(i), 160 * static_cast<int32_t>(i), -48, 1000));
  }
  AudioPacket packet;
  packet.sequence_number = 12345;
  packet.timestamp = 1800 * 12345;
  packet.payload = payload;
  return Datagram{Datagram::Audio{media, packet}};
}

void BM_EncodeInto(benchmark::State& state) {
  std::vector<uint8_t> payload(120, 0x5a);
  Datagram d = voice_datagram(payload, static_cast<size_t>(state.range(0)));
  std::array<uint8_t, 1500> buffer{};
  for (auto _ : state) {
    auto n = Datagram::encode_into(d, buffer);
    benchmark::DoNotOptimize(n);
    // Marking the buffer as used keeps the compiler from dropping writes that are never read.
    benchmark::DoNotOptimize(buffer.data());
  }
}
// The arguments run the benchmark with one position and with twelve.
BENCHMARK(BM_EncodeInto)->Arg(1)->Arg(12);

void BM_DecodeHeader(benchmark::State& state) {
  std::vector<uint8_t> payload(120, 0x5a);
  std::vector<uint8_t> bytes;
  (void)Datagram::encode(voice_datagram(payload, static_cast<size_t>(state.range(0))), bytes);
  for (auto _ : state) {
    // A fresh cursor is made each iteration because decoding advances it.
    ReadCursor cursor(bytes);
    auto h = DatagramHeader::decode(cursor);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_DecodeHeader)->Arg(1)->Arg(12);

void BM_DecodeWhole(benchmark::State& state) {
  std::vector<uint8_t> payload(120, 0x5a);
  std::vector<uint8_t> bytes;
  (void)Datagram::encode(voice_datagram(payload, static_cast<size_t>(state.range(0))), bytes);
  for (auto _ : state) {
    ReadCursor cursor(bytes);
    auto d = Datagram::decode(cursor);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecodeWhole)->Arg(1)->Arg(12);

void BM_ChannelsInRange(benchmark::State& state) {
  std::vector<Position> own, peer;
  for (uint8_t i = 0; i < 12; ++i) {
    // Own channels are 0, 5, …, 55. Peer channels equal them for even i and are one higher for odd
    // i, for example 6 or 16. So 6 of the 12 peer channels equal an own channel.
    own.push_back(Position::from_raw(static_cast<uint8_t>(i * 5), 0, 0, 0));
    peer.push_back(Position::from_raw(static_cast<uint8_t>(i * 5 + (i % 2)), 10, -10, 3));
  }
  for (auto _ : state) benchmark::DoNotOptimize(channels_in_range(peer, own));
}
BENCHMARK(BM_ChannelsInRange);

}  // namespace
