// Cost of the audio codec path per 20 ms block: the encoder's push + pop (resampling, empty
// pipeline, Opus encoding, datagram writing) and the decoder's push + pop (datagram reading,
// jitter buffer, Opus decoding, resampling). The time per iteration divided by 20 ms is the
// real-time factor; "x_realtime" is its inverse. "allocs_per_block" counts heap allocations per
// block in the steady state.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "lumo/common/datagram.hpp"
#include "lumo/media/audio/decoder.hpp"
#include "lumo/media/audio/encoder.hpp"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace lumo::audio;

std::vector<float> speechlike(uint32_t rate, bool stereo, size_t frames) {
  std::vector<float> v(frames * (stereo ? 2 : 1));
  for (size_t f = 0; f < frames; ++f) {
    double t = static_cast<double>(f) / rate;
    double env = 0.5 + 0.5 * std::sin(2 * 3.14159265 * 3 * t);
    auto s = static_cast<float>(0.3 * env * (std::sin(2 * 3.14159265 * 180 * t) + 0.5 * std::sin(2 * 3.14159265 * 720 * t)));
    if (stereo) {
      v[2 * f] = s;
      v[2 * f + 1] = 0.8f * s;
    } else {
      v[f] = s;
    }
  }
  return v;
}

void report(benchmark::State& state, uint64_t allocations) {
  double blocks = static_cast<double>(state.iterations());
  // Seconds of audio handled per second of CPU time; the real-time factor is its inverse.
  state.counters["x_realtime"] = benchmark::Counter(blocks * 0.020, benchmark::Counter::kIsRate);
  state.counters["allocs_per_block"] = static_cast<double>(allocations) / blocks;
}

// Args: caller rate, stereo.
void BM_EncoderBlock(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const bool stereo = state.range(1) != 0;
  EncoderConfig cfg;
  cfg.sample_rate = rate;
  cfg.stereo = stereo;
  cfg.bitrate_bps = 32000;
  cfg.packet_loss_perc = 10;
  auto enc = AudioEncoder::create(0, cfg);
  const size_t frames_per_block = rate / 50;
  const auto signal = speechlike(rate, stereo, frames_per_block * 250);
  const size_t per_push = frames_per_block * (stereo ? 2 : 1);
  std::vector<uint8_t> out(2048);
  size_t offset = 0, bytes = 0;
  auto step = [&] {
    enc->push(std::span<const float>(signal.data() + offset, per_push));
    offset = (offset + per_push) % signal.size();
    while (true) {
      auto r = enc->pop(out);
      if (!r || !*r) break;
      bytes += **r;
    }
  };
  for (int i = 0; i < 50; ++i) step();  // past the converter's start and the queue's growth
  uint64_t before = g_allocations.load();
  for (auto _ : state) step();
  report(state, g_allocations.load() - before);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_EncoderBlock)->Args({48000, 0})->Args({48000, 1})->Args({44100, 0})->Args({16000, 0});

// Args: caller rate, stereo. Datagrams are encoded beforehand; each iteration pushes the next one
// with a fresh timestamp and sequence number, then pops 20 ms.
void BM_DecoderBlock(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const bool stereo = state.range(1) != 0;
  EncoderConfig cfg;
  cfg.sample_rate = 48000;
  cfg.stereo = true;
  auto enc = AudioEncoder::create(0, cfg);
  const auto signal = speechlike(48000, true, 960 * 250);
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> buf(2048);
  for (size_t i = 0; i < 250; ++i) {
    enc->push(std::span<const float>(signal.data() + i * 1920, 1920));
    auto r = enc->pop(buf);
    lumo::wire::ReadCursor cursor(std::span<const uint8_t>(buf.data() + 1, **r - 1));
    auto d = lumo::wire::Datagram::decode(cursor);
    auto& audio = std::get<lumo::wire::Datagram::Audio>(d->value);
    payloads.emplace_back(audio.packet.payload.begin(), audio.packet.payload.end());
  }
  auto dec = AudioDecoder::create(rate, stereo, JitterBuffer());
  std::vector<float> out(static_cast<size_t>(rate / 50) * (stereo ? 2 : 1));
  uint32_t seq = 1000, ts = 1800 * 1000;
  size_t index = 0;
  std::vector<uint8_t> datagram(2048);
  lumo::wire::Datagram d;
  auto step = [&] {
    const auto& payload = payloads[index++ % payloads.size()];
    d.value = lumo::wire::Datagram::Audio{lumo::wire::MediaHeader{7, {lumo::wire::Position::at_origin(0)}},
                                          lumo::wire::AudioPacket{seq++, ts, 0, false, payload}};
    ts += 1800;
    datagram[0] = 0;
    auto n = lumo::wire::Datagram::encode_into(d, std::span<uint8_t>(datagram).subspan(1));
    (void)dec->push(std::span<const uint8_t>(datagram.data(), *n + 1));
    auto silent = dec->pop(out);
    benchmark::DoNotOptimize(silent);
  };
  for (int i = 0; i < 50; ++i) step();
  uint64_t before = g_allocations.load();
  for (auto _ : state) step();
  report(state, g_allocations.load() - before);
  if (dec->codec().jitter().stats().audio_voice < state.iterations()) state.SkipWithError("packets were not played");
}
BENCHMARK(BM_DecoderBlock)->Args({48000, 0})->Args({48000, 1})->Args({44100, 0})->Args({16000, 0});

}  // namespace
