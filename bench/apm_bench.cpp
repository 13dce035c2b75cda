// Cost of the echo, noise and gain processing per 10 ms of 48 kHz stereo: one render (playback)
// frame and one capture frame through the adapter, with every component on (echo canceller,
// noise suppression High, gain controller V2 or V1, transient suppression, high-pass filter,
// capture level adjustment, pre-amplifier, detection stage), with the echo canceller alone, and
// with everything off. Also the effect per 20 ms block: a playback update plus capture
// processing through the pipeline.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "lumo/apm_adapter/processor.hpp"
#include "lumo/media/audio/apm.hpp"
#include "lumo/media/audio/pipeline/pipeline.hpp"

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

}  // namespace
