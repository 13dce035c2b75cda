// Cost of the audio codec path per 20 ms block: the encoder's push + pop (resampling, empty
// pipeline, Opus encoding, datagram writing) and the decoder's push + pop (datagram reading,
// jitter buffer, Opus decoding, resampling), and both in a row against libopus alone encoding
// and decoding the same block with the same settings. The time per iteration divided by 20 ms
// is the real-time factor; "x_realtime" is its inverse. "allocs_per_block" counts heap
// allocations per block in the steady state.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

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

// 48 kHz mono through our encoder and decoder: push + pop on the encoder, the datagram into
// the decoder, pop 20 ms.
void BM_EncodeDecodeBlock(benchmark::State& state) {
  EncoderConfig cfg;
  cfg.sample_rate = 48000;
  cfg.bitrate_bps = 32000;
  cfg.packet_loss_perc = 15;
  auto enc = AudioEncoder::create(0, cfg);
  auto dec = AudioDecoder::create(48000, false, JitterBuffer());
  const auto signal = speechlike(48000, false, 960 * 250);
  std::vector<uint8_t> datagram(2048);
  std::vector<float> out(960);
  size_t offset = 0;
  auto step = [&] {
    enc->push(std::span<const float>(signal.data() + offset, 960));
    offset = (offset + 960) % signal.size();
    while (true) {
      auto r = enc->pop(datagram);
      if (!r || !*r) break;
      (void)dec->push(std::span<const uint8_t>(datagram.data(), **r));
    }
    benchmark::DoNotOptimize(dec->pop(out));
  };
  for (int i = 0; i < 50; ++i) step();
  uint64_t before = g_allocations.load();
  for (auto _ : state) step();
  report(state, g_allocations.load() - before);
}
BENCHMARK(BM_EncodeDecodeBlock);

// libopus alone on the same block: what the engine always codes (48 kHz, 2 channels, the
// mono input on both) with the engine's settings (VoIP, 32 kb/s constant bitrate, in-band FEC,
// 15 % expected loss, voice signal), encode then decode.
void BM_RawOpusEncodeDecode(benchmark::State& state) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
  OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  const auto mono = speechlike(48000, false, 960 * 250);
  std::vector<float> signal(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) signal[2 * i] = signal[2 * i + 1] = mono[i];
  std::vector<unsigned char> packet(1500);
  std::vector<float> out(1920);
  size_t offset = 0;
  auto step = [&] {
    const opus_int32 n = opus_encode_float(enc, signal.data() + offset, 960, packet.data(),
                                           static_cast<opus_int32>(packet.size()));
    offset = (offset + 1920) % signal.size();
    benchmark::DoNotOptimize(opus_decode_float(dec, packet.data(), n, out.data(), 960, 0));
  };
  for (int i = 0; i < 50; ++i) step();
  uint64_t before = g_allocations.load();
  for (auto _ : state) step();
  report(state, g_allocations.load() - before);
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_RawOpusEncodeDecode);

}  // namespace
