// Cost of the echo, noise and gain processing per 10 ms of 48 kHz stereo: one render (playback)
// frame and one capture frame through the adapter, with every component on (echo canceller,
// noise suppression High, gain controller V2 or V1, transient suppression, high-pass filter,
// capture level adjustment, pre-amplifier, detection stage), with the echo canceller alone, and
// with everything off. Also the effect per 20 ms block: a playback update plus capture
// processing through the pipeline, against the WebRTC module called directly with the same
// settings on the same 20 ms (two 10 ms render and capture frames).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "lumo/apm_adapter/processor.hpp"
#include "lumo/media/audio/apm.hpp"
#include "lumo/media/audio/pipeline/pipeline.hpp"

// The module itself, for the baseline.
#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace {

using lumo::apm::ApmConfig;

constexpr uint8_t N = 0xff;

// One second of speech-like stereo audio: a 150 Hz harmonic series with noise.
std::vector<float> signal(uint32_t seed, float level) {
  std::vector<float> x(48000 * 2);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (std::size_t n = 0; n < x.size(); ++n) {
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += level / h * std::sin(2 * std::numbers::pi * 150.0 * h * (n / 2) / 48000.0);
    x[n] = static_cast<float>(v) + noise(rng);
  }
  return x;
}

void run_adapter(benchmark::State& state, ApmConfig config) {
  const auto far = signal(1, 0.2f);
  const auto near = signal(2, 0.1f);
  auto processor = lumo::apm::ApmProcessor::create(config);
  processor->set_stream_delay(lumo::apm::stream_delay_from_ms(40));
  std::vector<float> render(lumo::apm::kFrameSamples);
  std::vector<float> capture(lumo::apm::kFrameSamples);
  std::size_t offset = 0;
  for (auto _ : state) {
    std::copy_n(far.begin() + offset, render.size(), render.begin());
    std::copy_n(near.begin() + offset, capture.size(), capture.begin());
    benchmark::DoNotOptimize(processor->process_render(render));
    benchmark::DoNotOptimize(processor->process_capture(capture));
    offset = (offset + lumo::apm::kFrameSamples) % far.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CaptureRender10msEverythingOnV2(benchmark::State& state) {
  run_adapter(state, ApmConfig::from_bytes({1, 1, 1, 1, 1, 1, 0, 2}));
}
void BM_CaptureRender10msEverythingOnV1(benchmark::State& state) {
  run_adapter(state, ApmConfig::from_bytes({1, 1, 1, 1, 1, 0, 0, 2}));
}
void BM_CaptureRender10msEchoCancellerOnly(benchmark::State& state) {
  run_adapter(state, ApmConfig::from_bytes({0, 0, 0, 1, 0, 2, N, N}));
}
void BM_CaptureRender10msAllOff(benchmark::State& state) {
  run_adapter(state, ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, N, N}));
}
BENCHMARK(BM_CaptureRender10msEverythingOnV2);
BENCHMARK(BM_CaptureRender10msEverythingOnV1);
BENCHMARK(BM_CaptureRender10msEchoCancellerOnly);
BENCHMARK(BM_CaptureRender10msAllOff);

// The effect in a pipeline, per 20 ms block: a playback update of one block and the capture.
void BM_EffectBlock20msEverythingOn(benchmark::State& state) {
  using namespace lumo::audio;
  const auto far = signal(3, 0.2f);
  const auto near = signal(4, 0.1f);
  auto pipeline = Pipeline::create();
  const uint32_t id = *insert_apm(*pipeline, 0, 48000, true, ApmConfig::from_bytes({0, 1, 1, 1, 0, 1, N, 2}));
  std::size_t offset = 0;
  for (auto _ : state) {
    auto played = update_apm_playback(*pipeline, id, std::span<const float>(far.data() + offset, kBlockSamples), 40);
    benchmark::DoNotOptimize(played);
    BlockSlot slot{AudioBlock()};
    std::copy_n(near.begin() + offset, kBlockSamples, slot->samples().begin());
    benchmark::DoNotOptimize(pipeline->process(slot));
    offset = (offset + kBlockSamples) % far.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EffectBlock20msEverythingOn);

// The module called directly, per 20 ms: the settings the effect above runs with (high-pass
// filter, transient suppression, echo canceller, adaptive digital gain control, noise
// suppression High; 48 kHz stereo on all streams), two render and two capture frames of
// deinterleaved samples with the stream delay set before each capture.
void BM_RawModule20msEverythingOn(benchmark::State& state) {
  const auto far = signal(3, 0.2f);
  const auto near = signal(4, 0.1f);
  webrtc::AudioProcessing::Config c;
  c.pipeline.multi_channel_render = true;
  c.pipeline.multi_channel_capture = true;
  c.high_pass_filter.enabled = true;
  c.high_pass_filter.apply_in_full_band = true;
  c.transient_suppression.enabled = true;
  c.echo_canceller.enabled = true;
  c.gain_controller2.enabled = true;
  auto& digital = c.gain_controller2.adaptive_digital;
  digital.enabled = true;
  digital.headroom_db = 5.0f;
  digital.max_gain_db = 50.0f;
  digital.initial_gain_db = 15.0f;
  digital.max_gain_change_db_per_second = 6.0f;
  digital.max_output_noise_level_dbfs = -50.0f;
  c.noise_suppression.enabled = true;
  c.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(c);
  builder.SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(webrtc::EchoCanceller3Config()));
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = builder.Create();
  const webrtc::StreamConfig stream(48000, 2);
  webrtc::ProcessingConfig streams;
  streams.input_stream() = stream;
  streams.output_stream() = stream;
  streams.reverse_input_stream() = stream;
  streams.reverse_output_stream() = stream;
  apm->Initialize(streams);
  std::vector<float> render(960), capture(960);
  float* const render_channels[2] = {render.data(), render.data() + 480};
  float* const capture_channels[2] = {capture.data(), capture.data() + 480};
  std::size_t offset = 0;
  for (auto _ : state) {
    for (int frame = 0; frame < 2; ++frame) {
      for (std::size_t i = 0; i < 480; ++i) {
        render[i] = far[offset + 2 * i];
        render[480 + i] = far[offset + 2 * i + 1];
        capture[i] = near[offset + 2 * i];
        capture[480 + i] = near[offset + 2 * i + 1];
      }
      benchmark::DoNotOptimize(apm->ProcessReverseStream(render_channels, stream, stream, render_channels));
      apm->set_stream_delay_ms(40);
      benchmark::DoNotOptimize(apm->ProcessStream(capture_channels, stream, stream, capture_channels));
      offset = (offset + 960) % far.size();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawModule20msEverythingOn);

}  // namespace
