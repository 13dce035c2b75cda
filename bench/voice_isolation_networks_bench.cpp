// Time per hop of the three voice-isolation networks, each alone and all three together, on the
// portable reference kernels and on the kernel build chosen for this processor (its name is the
// label), side by side in one run. GMAC/s: multiply-adds of the network(s) per second.
//
// A network run alone keeps its weights (about 2 to 3.4 MB) in the caches from one run to the next;
// a whole hop (AllThree, and BM_ProcessFrame in voice_isolation_bench.cpp) goes through about 8.7 MB and
// cannot. The vector builds stream the large matrices past the caches, which serves the whole
// hop and costs the single-network figures: compare builds on AllThree.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <stdexcept>

#include "lumo/denoiser/model.hpp"

namespace {

using lumo::denoiser::KernelIsa;
using lumo::denoiser::NetworkRunner;
using lumo::denoiser::VoiceIsolationModel;

enum class Kernels { Portable, Chosen };

KernelIsa isa_of(Kernels k) { return k == Kernels::Portable ? KernelIsa::Portable : lumo::denoiser::best_kernel_isa(); }

const VoiceIsolationModel& model(KernelIsa isa) {
  static std::map<KernelIsa, VoiceIsolationModel> models;
  auto it = models.find(isa);
  if (it == models.end()) {
    auto archive = lumo::denoiser::ModelArchive::embedded_default();
    if (!archive) throw std::runtime_error(archive.error().message());
    auto created = VoiceIsolationModel::create(*archive, lumo::denoiser::RuntimeParams{}, isa);
    if (!created) throw std::runtime_error(created.error().message());
    it = models.emplace(isa, std::move(*created)).first;
  }
  return it->second;
}

void fill(NetworkRunner& r, uint32_t seed) {
  for (size_t i = 0; i < r.network().input_count(); ++i) {
    for (float& x : r.input(i)) {
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<float>(seed >> 8) * (1.0f / 8388608.0f) - 1.0f;
    }
  }
}

void report(benchmark::State& state, KernelIsa isa, uint64_t macs_per_hop) {
  state.SetLabel(std::string(lumo::denoiser::kernel_isa_name(isa)));
  state.counters["GMAC/s"] =
      benchmark::Counter(static_cast<double>(macs_per_hop) * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

void run_network(benchmark::State& state, NetworkRunner VoiceIsolationModel::*which, Kernels kernels) {
  const KernelIsa isa = isa_of(kernels);
  NetworkRunner r = model(isa).*which;
  fill(r, 1);
  for (auto _ : state) {
    r.run();
    benchmark::DoNotOptimize(r.output(0).data());
  }
  report(state, isa, r.network().macs_per_frame());
}

void BM_Enc(benchmark::State& s, Kernels k) { run_network(s, &VoiceIsolationModel::enc, k); }
void BM_ErbDec(benchmark::State& s, Kernels k) { run_network(s, &VoiceIsolationModel::erb_dec, k); }
void BM_DfDec(benchmark::State& s, Kernels k) { run_network(s, &VoiceIsolationModel::df_dec, k); }

// One hop with both stages: enc, then erb_dec and df_dec on its outputs.
void BM_AllThree(benchmark::State& state, Kernels kernels) {
  const KernelIsa isa = isa_of(kernels);
  VoiceIsolationModel m = model(isa);
  fill(m.enc, 2);
  for (auto _ : state) {
    m.enc.run();
    for (size_t i = 0; i < 5; ++i) {
      static const size_t from[5] = {4, 3, 2, 1, 0};  // emb, e3, e2, e1, e0
      auto src = m.enc.output(from[i]);
      std::copy(src.begin(), src.end(), m.erb_dec.input(i).begin());
    }
    m.erb_dec.run();
    auto emb = m.enc.output(4);
    auto c0 = m.enc.output(5);
    std::copy(emb.begin(), emb.end(), m.df_dec.input(0).begin());
    std::copy(c0.begin(), c0.end(), m.df_dec.input(1).begin());
    m.df_dec.run();
    benchmark::DoNotOptimize(m.df_dec.output(0).data());
  }
  report(state, isa,
         m.enc.network().macs_per_frame() + m.erb_dec.network().macs_per_frame() + m.df_dec.network().macs_per_frame());
}

BENCHMARK_CAPTURE(BM_Enc, portable, Kernels::Portable)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Enc, chosen, Kernels::Chosen)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ErbDec, portable, Kernels::Portable)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ErbDec, chosen, Kernels::Chosen)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DfDec, portable, Kernels::Portable)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DfDec, chosen, Kernels::Chosen)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AllThree, portable, Kernels::Portable)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AllThree, chosen, Kernels::Chosen)->Unit(benchmark::kMicrosecond);

}  // namespace
