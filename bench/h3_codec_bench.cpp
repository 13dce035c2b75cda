// Costs of the HTTP/3 codecs: the CONNECT request round trip, Huffman decoding and frame
// reading from a chain of small chunks.

#include <benchmark/benchmark.h>

#include "lumo/common/h3/connect_request.hpp"
#include "lumo/common/h3/frame.hpp"

namespace {

using namespace lumo::h3;

// Each iteration encodes the CONNECT request as a HEADERS frame and decodes it from a new buffer
// chain. The timing therefore includes both directions plus the vector and chain setup.
void BM_ConnectRequestEncodeDecode(benchmark::State& state) {
  const std::string path = "/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=00000000-0000-0000-0000-000000000000";
  for (auto _ : state) {
    std::vector<uint8_t> bytes;
    (void)Frame::headers(connect_request(path)).encode(bytes);
    lumo::buffer_chain::BufferChain chain;
    chain.append(std::move(bytes));
    auto cursor = chain.cursor();
    auto frame = Frame::decode(cursor);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ConnectRequestEncodeDecode);

void BM_HuffmanDecode(benchmark::State& state) {
  // "Mon, 21 Oct 2013 20:13:21 GMT" (RFC 7541, C.6.1)
  const std::vector<uint8_t> coded = {0xd0, 0x7a, 0xbe, 0x94, 0x10, 0x54, 0xd4, 0x44, 0xa8, 0x20, 0x05,
                                      0x95, 0x04, 0x0b, 0x81, 0x66, 0xe0, 0x82, 0xa6, 0x2d, 0x1b, 0xff};
  for (auto _ : state) {
    auto text = huffman_decode(coded);
    benchmark::DoNotOptimize(text);
  }
  // Throughput counts the coded input, 22 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * coded.size()));
}
BENCHMARK(BM_HuffmanDecode);

// Feeds the encoded client SETTINGS frame to a new reader in pieces until next() yields a frame.
// range(0) is the largest piece, so Arg(1) runs byte by byte.
void BM_FrameReaderSmallChunks(benchmark::State& state) {
  std::vector<uint8_t> stream;
  (void)Frame(client_settings()).encode(stream);
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    FrameReader reader;
    size_t pos = 0;
    while (true) {
      if (auto r = reader.next()) {
        benchmark::DoNotOptimize(r);
        break;
      }
      // A piece is never larger than the reader asks for, the chunk size, or what is left of the
      // stream.
      size_t n = std::min({reader.want(), chunk, stream.size() - pos});
      // Each piece is copied into its own vector, so every append also pays for an allocation.
      reader.append(lumo::buffer_chain::Chunk(std::vector<uint8_t>(stream.begin() + pos, stream.begin() + pos + n)));
      pos += n;
    }
  }
}
BENCHMARK(BM_FrameReaderSmallChunks)->Arg(1)->Arg(64);

}  // namespace
