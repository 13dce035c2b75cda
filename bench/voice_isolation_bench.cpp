// Voice isolation: time per 10 ms hop of the whole frame processing (features, the three
// networks, deep filter, synthesis) on the portable reference kernels and on the kernel build
// chosen for this processor (its name is the label), per 20 ms block of the effect, and what
// creating an effect costs (loading the model, or copying a live one).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "lumo/denoiser/model.hpp"
#include "lumo/media/audio/voice_isolation.hpp"

namespace {

using lumo::audio::AudioBlock;
using lumo::audio::ViConfig;
using lumo::audio::VoiceIsolationEffect;
using lumo::denoiser::KernelIsa;
using lumo::denoiser::VoiceIsolationModel;

constexpr size_t kHop = 480;
constexpr size_t kHops = 200;  // 2 s, repeated

// A voiced, vowel-like signal (harmonics of a gliding pitch under a syllable envelope) in white
// noise at 5 dB SNR: most hops take both stages, some only the ERB gains or the zero mask.
const std::vector<float>& noisy_voice() {
  static const std::vector<float> x = [] {
    std::vector<float> v(kHops * kHop);
    std::mt19937 gen(7);
    std::normal_distribution<float> noise(0.f, 1.f);
    double phase = 0, voice_energy = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      const double t = i / 48000.0;
      const double f0 = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
      phase += 2 * M_PI * f0 / 48000.0;
      const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
      double s = 0;
      for (int h = 1; h <= 20; ++h) s += std::sin(h * phase) / h;
      v[i] = static_cast<float>(0.1 * envelope * s);
      voice_energy += double{v[i]} * v[i];
    }
    const float noise_rms = static_cast<float>(std::sqrt(voice_energy / v.size()) / std::pow(10.0, 5.0 / 20));
    for (float& s : v) s += noise_rms * noise(gen);
    return v;
  }();
  return x;
}

// A model as an effect loads it (the effect's runtime parameters).
const VoiceIsolationModel& template_model() {
  static const VoiceIsolationModel m = [] {
    auto effect = VoiceIsolationEffect::create(ViConfig{});
    if (!effect) throw std::runtime_error(effect.error().message());
    return (*effect)->model();
  }();
  return m;
}

// The same model on the portable reference kernels (the default runtime parameters are the
// effect's; the effect's default limit applied as the effect applies it).
const VoiceIsolationModel& portable_model() {
  static const VoiceIsolationModel m = [] {
    auto archive = lumo::denoiser::ModelArchive::embedded_default();
    if (!archive) throw std::runtime_error(archive.error().message());
    auto created = VoiceIsolationModel::create(*archive, lumo::denoiser::RuntimeParams{}, KernelIsa::Portable);
    if (!created) throw std::runtime_error(created.error().message());
    created->set_attenuation_limit(ViConfig{}.attenuation_limit_db);
    return std::move(*created);
  }();
  return m;
}

enum class Kernels { Portable, Chosen };

void BM_ProcessFrame(benchmark::State& state, Kernels kernels) {
  VoiceIsolationModel m = kernels == Kernels::Portable ? portable_model() : template_model();
  state.SetLabel(std::string(lumo::denoiser::kernel_isa_name(m.enc.network().kernel_isa())));
  const std::vector<float>& x = noisy_voice();
  std::vector<float> out(kHop);
  size_t hop = 0, both = 0, erb_only = 0, none = 0, hops = 0;
  for (auto _ : state) {
    auto lsnr = m.process_frame(std::span<const float>(x).subspan(hop * kHop, kHop), out);
    if (!lsnr) state.SkipWithError(lsnr.error().message().c_str());
    benchmark::DoNotOptimize(out.data());
    ++hops;
    if (*lsnr < m.lsnr_floor_db || *lsnr > m.lsnr_stage1_max_db) {
      ++none;
    } else if (*lsnr > m.lsnr_stage2_max_db) {
      ++erb_only;
    } else {
      ++both;
    }
    hop = (hop + 1) % kHops;
  }
  // Multiply-adds of the networks that actually ran: the encoder on every hop, each decoder
  // on the hops of its stage.
  const double enc = static_cast<double>(m.enc.network().macs_per_frame());
  const double erb = static_cast<double>(m.erb_dec.network().macs_per_frame());
  const double df = static_cast<double>(m.df_dec.network().macs_per_frame());
  const double macs = enc * static_cast<double>(hops) + erb * static_cast<double>(both + erb_only) +
                      df * static_cast<double>(both);
  state.counters["GMAC/s"] = benchmark::Counter(macs / 1e9, benchmark::Counter::kIsRate);
  state.counters["both_stages"] = static_cast<double>(both) / hops;
  state.counters["erb_only"] = static_cast<double>(erb_only) / hops;
  state.counters["enc_only"] = static_cast<double>(none) / hops;
}

// Noise alone: the encoder runs, the zero mask needs neither decoder.
void BM_ProcessFrameNoiseOnly(benchmark::State& state) {
  VoiceIsolationModel m = template_model();
  std::vector<float> x(kHops * kHop);
  std::mt19937 gen(3);
  std::normal_distribution<float> noise(0.f, 0.05f);
  for (float& s : x) s = noise(gen);
  std::vector<float> out(kHop);
  size_t hop = 0;
  for (auto _ : state) {
    auto lsnr = m.process_frame(std::span<const float>(x).subspan(hop * kHop, kHop), out);
    benchmark::DoNotOptimize(lsnr);
    hop = (hop + 1) % kHops;
  }
}

// One 20 ms stereo block through the effect (two hops, mixing down and spreading back).
void BM_EffectBlock(benchmark::State& state) {
  auto effect = VoiceIsolationEffect::create(ViConfig{});
  if (!effect) throw std::runtime_error(effect.error().message());
  const std::vector<float>& x = noisy_voice();
  const size_t blocks = x.size() / 960;
  std::vector<AudioBlock> input(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    auto s = input[b].samples();
    for (size_t f = 0; f < 960; ++f) s[2 * f] = s[2 * f + 1] = x[b * 960 + f];
  }
  AudioBlock work;
  size_t b = 0;
  for (auto _ : state) {
    std::copy(input[b].samples().begin(), input[b].samples().end(), work.samples().begin());
    (*effect)->process_block(work);
    benchmark::DoNotOptimize(work.samples().data());
    b = (b + 1) % blocks;
  }
}

// Creating an effect while another one keeps the model alive: a copy of the processing state.
void BM_EffectCreateShared(benchmark::State& state) {
  auto keeper = VoiceIsolationEffect::create(ViConfig{});
  if (!keeper) throw std::runtime_error(keeper.error().message());
  for (auto _ : state) {
    auto effect = VoiceIsolationEffect::create(ViConfig{});
    benchmark::DoNotOptimize(effect);
  }
}

// Creating the first effect: decompressing the archive and building the three networks.
void BM_EffectCreateLoading(benchmark::State& state) {
  for (auto _ : state) {
    auto effect = VoiceIsolationEffect::create(ViConfig{});
    benchmark::DoNotOptimize(effect);
  }
}

BENCHMARK_CAPTURE(BM_ProcessFrame, portable, Kernels::Portable)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessFrame, chosen, Kernels::Chosen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessFrameNoiseOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EffectBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EffectCreateShared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EffectCreateLoading)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
