// Cost of the voice-activity estimator per 10 ms frame (480 samples at 48 kHz), of the
// network alone, and of the VAD effect per 20 ms block (two estimator frames and the gate).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "lumo/media/audio/vad.hpp"
#include "lumo/vad_network/estimator.hpp"

namespace {

// One second of a voiced-like signal: a 150 Hz harmonic series with a little noise, on the
// 16-bit scale the estimator expects.
std::vector<float> voiced_signal() {
  std::vector<float> x(48000);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 200.0f);
  for (std::size_t n = 0; n < x.size(); ++n) {
    double v = 0;
    for (int h = 1; h <= 20; ++h) v += 3000.0 / h * std::sin(2 * std::numbers::pi * 150.0 * h * n / 48000.0);
    x[n] = static_cast<float>(v) + noise(rng);
  }
  return x;
}

void BM_EstimatorFrame(benchmark::State& state) {
  const auto signal = voiced_signal();
  auto estimator = lumo::vad::VadEstimator::create();
  std::size_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(estimator->process_frame(std::span<const float>(signal.data() + offset, 480)));
    offset = (offset + 480) % (signal.size() - 480 + 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EstimatorFrame);

void BM_EstimatorSilentFrame(benchmark::State& state) {
  const std::vector<float> zeros(480, 0.0f);
  auto estimator = lumo::vad::VadEstimator::create();
  for (auto _ : state) benchmark::DoNotOptimize(estimator->process_frame(zeros));
}
BENCHMARK(BM_EstimatorSilentFrame);

void BM_NetworkOnly(benchmark::State& state) {
  const auto& net = lumo::vad::VadNetwork::builtin();
  lumo::vad::VadNetworkState net_state;
  float features[42];
  for (std::size_t i = 0; i < 42; ++i) features[i] = std::sin(0.3f * static_cast<float>(i));
  for (auto _ : state) benchmark::DoNotOptimize(net.evaluate(std::span<const float, 42>(features), net_state));
}
BENCHMARK(BM_NetworkOnly);

void BM_VadEffectBlock(benchmark::State& state) {
  const auto signal = voiced_signal();
  lumo::audio::VadEffect effect(lumo::audio::VadProcessorConfig{lumo::audio::SensitivityRange{0.7f, 0.5f},
                                                                lumo::audio::SensitivityRange{-50.0f, -60.0f}});
  std::vector<lumo::audio::BlockSlot> slots;
  for (int b = 0; b < 16; ++b) {
    lumo::audio::AudioBlock block;
    for (std::size_t i = 0; i < 960; ++i) {
      const float v = signal[(b * 960 + i) % signal.size()] / 32768.0f;
      block.samples()[2 * i] = v;
      block.samples()[2 * i + 1] = v;
    }
    slots.emplace_back(std::move(block));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    // The effect holds two blocks back; what it releases goes back into circulation.
    auto& slot = slots[next];
    effect.process(slot);
    if (!slot) slot.emplace();
    next = (next + 1) % slots.size();
  }
}
BENCHMARK(BM_VadEffectBlock);

}  // namespace
