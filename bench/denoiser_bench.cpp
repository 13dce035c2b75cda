// Time per hop of the three voice-isolation networks, each alone and all three together.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>

#include "lumo/denoiser/model.hpp"

namespace {

using lumo::denoiser::NetworkRunner;
using lumo::denoiser::VoiceIsolationModel;

// Builds the model once, on the first call, from the embedded archive, and hands every benchmark
// the same instance. A failure to load the archive or create the model throws a runtime_error
// carrying the error's message.
const VoiceIsolationModel& model() {
  static const VoiceIsolationModel m = [] {
    auto archive = lumo::denoiser::ModelArchive::embedded_default();
    if (!archive) throw std::runtime_error(archive.error().message());
    auto created = VoiceIsolationModel::create(*archive, lumo::denoiser::RuntimeParams{});
    if (!created) throw std::runtime_error(created.error().message());
    return std::move(*created);
  }();
  return m;
}

// Fills every input of the runner with a deterministic pseudo-random sequence from a linear
// congruential step, so equal seeds give equal inputs across runs.
void fill(NetworkRunner& r, uint32_t seed) {
  for (size_t i = 0; i < r.network().input_count(); ++i) {
    for (float& x : r.input(i)) {
      seed = seed * 1664525u + 1013904223u;
      // The top 24 bits of the state (0..16777215) times 2^-23 fall in [0, 2), and subtracting 1
      // maps them to [-1, 1). For example, a shifted value of 8388608 gives 0.0.
      x = static_cast<float>(seed >> 8) * (1.0f / 8388608.0f) - 1.0f;
    }
  }
}

void run_network(benchmark::State& state, NetworkRunner VoiceIsolationModel::*which) {
  // The member pointer picks one of the model's three runners, and a local NetworkRunner is
  // constructed from it for this benchmark to fill and run.
  NetworkRunner r = model().*which;
  fill(r, 1);
  for (auto _ : state) {
    r.run();
    benchmark::DoNotOptimize(r.output(0).data());
  }
  // Multiply-accumulates per frame times iterations, in millions, reported as a rate over elapsed
  // time. For example, 2e6 MACs per frame over 1000 iterations in one second gives 2000 MMAC/s.
  state.counters["MMAC/s"] = benchmark::Counter(static_cast<double>(r.network().macs_per_frame()) * state.iterations() / 1e6,
                                               benchmark::Counter::kIsRate);
}

void BM_Enc(benchmark::State& s) { run_network(s, &VoiceIsolationModel::enc); }
void BM_ErbDec(benchmark::State& s) { run_network(s, &VoiceIsolationModel::erb_dec); }
void BM_DfDec(benchmark::State& s) { run_network(s, &VoiceIsolationModel::df_dec); }

// One hop with both stages: enc, then erb_dec and df_dec on its outputs.
void BM_AllThree(benchmark::State& state) {
  // The whole model is copied so the decoders' inputs can be written. Only enc gets random inputs;
  // the decoders receive enc's outputs on every hop.
  VoiceIsolationModel m = model();
  fill(m.enc, 2);
  for (auto _ : state) {
    m.enc.run();
    for (size_t i = 0; i < 5; ++i) {
      // erb_dec input i takes enc output from[i], so the first five outputs go in reverse order,
      // with output 4 feeding input 0.
      static const size_t from[5] = {4, 3, 2, 1, 0};  // emb, e3, e2, e1, e0
      auto src = m.enc.output(from[i]);
      // The copy writes src.size() floats, so the destination input must be at least that long.
      std::copy(src.begin(), src.end(), m.erb_dec.input(i).begin());
    }
    m.erb_dec.run();
    // df_dec takes output 4, the same one erb_dec receives as input 0, and output 5.
    auto emb = m.enc.output(4);
    auto c0 = m.enc.output(5);
    std::copy(emb.begin(), emb.end(), m.df_dec.input(0).begin());
    std::copy(c0.begin(), c0.end(), m.df_dec.input(1).begin());
    m.df_dec.run();
    benchmark::DoNotOptimize(m.df_dec.output(0).data());
  }
}

BENCHMARK(BM_Enc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ErbDec)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DfDec)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllThree)->Unit(benchmark::kMicrosecond);

}  // namespace
