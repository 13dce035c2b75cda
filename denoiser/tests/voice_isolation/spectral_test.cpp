// STFT analysis and synthesis, ERB bands, feature normalisations, gains and post filter.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>

#include "lumo/denoiser/spectral.hpp"

namespace lumo::denoiser {
namespace {

// 481 bins is 960 / 2 + 1.
constexpr uint32_t kSr = 48000, kFft = 960, kHop = 480, kBins = 481;

SpectralState make_state() {
  // 32 ERB bands with a minimum width of 2 bins, the same arguments passed to erb_band_widths
  // below. The unit normalisation state gets 96 entries.
  SpectralState s(kSr, kFft, kHop, 32, 2);
  s.init_erb_norm_state();
  s.init_unit_norm_state(96);
  return s;
}

// The widths sum to 481: thirteen bands of 2 make 26, and the wider bands add the remaining 455.
TEST(VoiceIsolationSpectral, ErbWidthsOfTheDefaultConfiguration) {
  const std::vector<uint32_t> want = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 7,
                                      7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  EXPECT_EQ(erb_band_widths(kSr, kFft, 32, 2), want);
  EXPECT_EQ(make_state().erb_widths(), want);
}

TEST(VoiceIsolationSpectral, ErbWidthsAlwaysCoverEveryBin) {
  // For each setup the number of widths equals the band count, and their sum equals fft / 2 + 1,
  // for example 161 bins at 16000 Hz with FFT size 320, or 33 bins with FFT size 64.
  struct Case { uint32_t sr, fft, bands, min; } cases[] = {
      {48000, 960, 32, 2}, {16000, 320, 32, 1}, {48000, 1920, 24, 3}, {44100, 882, 40, 2}, {8000, 64, 20, 2}};
  for (auto c : cases) {
    auto w = erb_band_widths(c.sr, c.fft, c.bands, c.min);
    ASSERT_EQ(w.size(), c.bands);
    EXPECT_EQ(std::accumulate(w.begin(), w.end(), 0u), c.fft / 2 + 1) << c.sr << " " << c.fft << " " << c.bands;
  }
}

TEST(VoiceIsolationSpectral, WindowIsPowerComplementaryAndNormIsOneOver960) {
  auto s = make_state();
  const auto& w = s.window();
  ASSERT_EQ(w.size(), kFft);
  // Power complementary: w[i]^2 + w[i + 480]^2 = 1 for each i in the first half.
  for (uint32_t i = 0; i < kFft / 2; ++i) EXPECT_NEAR(w[i] * w[i] + w[i + kFft / 2] * w[i + kFft / 2], 1.f, 1e-6f);
  EXPECT_FLOAT_EQ(s.window_norm(), 1.f / 960.f);
  EXPECT_NEAR(w[0], std::sin(std::numbers::pi / 2 * std::pow(std::sin(std::numbers::pi / 2 * 0.5 / 480), 2)), 1e-9);
}

TEST(VoiceIsolationSpectral, ZerosAnalyseAndSynthesiseToZeros) {
  auto s = make_state();
  std::vector<float> hop(kHop, 0.f), out(kHop, 1.f);
  // spec is prefilled with 1+1i and out with 1, so the checks show that both calls overwrite every
  // element.
  std::vector<Complex> spec(kBins, Complex(1.f, 1.f));
  s.analyse(hop, spec);
  for (auto x : spec) ASSERT_EQ(x, Complex{});
  s.synthesise(spec, out);
  for (float x : out) ASSERT_EQ(x, 0.f);
}

TEST(VoiceIsolationSpectral, RoundTripDelaysByOneHop) {
  auto s = make_state();
  const size_t hops = 8;
  std::vector<float> signal(hops * kHop);
  for (size_t i = 0; i < signal.size(); ++i) {
    signal[i] = 0.5f * std::sin(0.013f * i) + 0.3f * std::sin(0.37f * i + 1.f) + 0.1f * std::cos(2.9f * i);
  }
  std::vector<float> out(signal.size());
  std::vector<Complex> spec(kBins);
  for (size_t h = 0; h < hops; ++h) {
    s.analyse(std::span<const float>(signal).subspan(h * kHop, kHop), spec);
    s.synthesise(spec, std::span<float>(out).subspan(h * kHop, kHop));
  }
  // The first hop has no earlier overlap and comes out as zeros. From then on out[i] = signal[i -
  // 480], a delay of exactly one hop.
  for (size_t i = 0; i < kHop; ++i) ASSERT_NEAR(out[i], 0.f, 1e-5f);
  for (size_t i = kHop; i < out.size(); ++i) ASSERT_NEAR(out[i], signal[i - kHop], 1e-5f) << i;
}

TEST(VoiceIsolationSpectral, SynthesisIgnoresImaginaryPartsOfDcAndNyquist) {
  auto a = make_state(), b = make_state();
  std::vector<Complex> spec(kBins, Complex(0.01f, 0.02f));
  auto spec2 = spec;
  // Large imaginary parts at bin 0 and bin 480 leave the output unchanged.
  spec2[0] = Complex(0.01f, 5.f);
  spec2[kBins - 1] = Complex(0.01f, -3.f);
  std::vector<float> out1(kHop), out2(kHop);
  a.synthesise(spec, out1);
  b.synthesise(spec2, out2);
  for (size_t i = 0; i < kHop; ++i) ASSERT_NEAR(out1[i], out2[i], 1e-6f);
}

TEST(VoiceIsolationSpectral, NormalisationStatesStartAtTheirRamps) {
  auto s = make_state();
  ASSERT_EQ(s.erb_norm_state().size(), 32u);
  // The ERB state ramps from -60 to -90 across the bands, and the unit state from 0.001 to 0.0001.
  EXPECT_FLOAT_EQ(s.erb_norm_state().front(), -60.f);
  EXPECT_FLOAT_EQ(s.erb_norm_state().back(), -90.f);
  ASSERT_EQ(s.unit_norm_state().size(), 96u);
  EXPECT_FLOAT_EQ(s.unit_norm_state().front(), 0.001f);
  EXPECT_NEAR(s.unit_norm_state().back(), 0.0001f, 1e-9f);
}

TEST(VoiceIsolationSpectral, ErbFeaturesOfSilenceStartFromMinus100Db) {
  auto s = make_state();
  std::vector<Complex> spec(kBins);
  std::vector<float> out(32);
  // Silence is floored at -100 dB, so the first update moves band 0 from its starting -60 toward
  // -100.
  s.erb_features(spec, 0.99f, out);
  // state 0 = -100 * 0.01 + -60 * 0.99 = -60.4; feature = (-100 - -60.4) / 40
  EXPECT_NEAR(s.erb_norm_state()[0], -60.4f, 1e-4f);
  EXPECT_NEAR(out[0], (-100.f + 60.4f) / 40.f, 1e-5f);
}

TEST(VoiceIsolationSpectral, ErbFeaturesUseTheMeanPowerOfEachBand) {
  auto s = make_state();
  std::vector<Complex> spec(kBins);
  spec[0] = Complex(3.f, 4.f);  // band 0 holds bins 0 and 1: mean power 25 / 2
  std::vector<float> out(32);
  s.erb_features(spec, 0.5f, out);
  // |3+4i|^2 = 25, averaged over two bins gives 12.5, about 10.97 dB. The state is then about
  // -24.52 and the feature (10.97 + 24.52) / 40 ≈ 0.887.
  const float db = 10.f * std::log10(12.5f + 1e-10f);
  const float state = db * 0.5f + -60.f * 0.5f;
  EXPECT_NEAR(s.erb_norm_state()[0], state, 1e-4f);
  EXPECT_NEAR(out[0], (db - state) / 40.f, 1e-5f);
}

TEST(VoiceIsolationSpectral, ComplexFeaturesDivideByTheRootOfTheRunningMagnitude) {
  auto s = make_state();
  std::vector<Complex> spec(96, Complex{});
  spec[0] = Complex(0.3f, -0.4f);  // magnitude 0.5
  std::vector<Complex> out(96);
  s.complex_features(spec, 0.99f, out);
  // 0.005 + 0.00099 = 0.00599, whose root is about 0.0774, so the real part becomes about 3.88.
  // Bin 1 is zero on input and stays zero.
  const float state = 0.5f * 0.01f + 0.001f * 0.99f;
  EXPECT_NEAR(s.unit_norm_state()[0], state, 1e-7f);
  EXPECT_NEAR(out[0].real(), 0.3f / std::sqrt(state), 1e-4f);
  EXPECT_NEAR(out[0].imag(), -0.4f / std::sqrt(state), 1e-4f);
  EXPECT_EQ(out[1], Complex{});
}

TEST(VoiceIsolationSpectral, BandGainsScaleEachBandsBins) {
  const std::vector<uint32_t> widths = {2, 3, 4};
  std::vector<Complex> spec(9, Complex(1.f, -1.f));
  const std::vector<float> gains = {0.5f, 2.f};  // the third band has no gain: unchanged
  // The widths {2, 3, 4} cover bins 0-1, 2-4 and 5-8, so gain 2 reaches bins 2 to 4 and bins 5 to
  // 8 keep (1, -1).
  apply_band_gains(widths, spec, gains);
  EXPECT_EQ(spec[1], Complex(0.5f, -0.5f));
  EXPECT_EQ(spec[2], Complex(2.f, -2.f));
  EXPECT_EQ(spec[4], Complex(2.f, -2.f));
  EXPECT_EQ(spec[5], Complex(1.f, -1.f));
}

TEST(VoiceIsolationSpectral, PostFilterKeepsUnattenuatedBinsAndAttenuatesTheOthers) {
  const std::vector<Complex> noisy = {Complex(1.f, 0.f), Complex(0.f, 2.f), Complex(1.f, 1.f), Complex(0.f, 0.f)};
  std::vector<Complex> enhanced = {Complex(1.f, 0.f), Complex(0.f, 3.f), Complex(0.1f, 0.1f), Complex(0.f, 0.f)};
  // g is the ratio of enhanced to noisy magnitude: bin 2 gives |0.1+0.1i| / |1+1i| = 0.1. Bin 3
  // has zero over zero and must stay exactly zero.
  post_filter(noisy, enhanced, 0.02f);
  EXPECT_NEAR(enhanced[0].real(), 1.f, 1e-6f);  // g = 1
  EXPECT_NEAR(enhanced[1].imag(), 3.f, 1e-6f);  // g above 1 counts as 1
  // g = 0.1: factor = 1.02 / (1 + 0.02 / sin(0.1 pi / 2)^2)
  const float factor = 1.02f / (1.f + 0.02f / std::pow(std::sin(0.1f * 1.5707964f), 2.f));
  EXPECT_NEAR(enhanced[2].real(), 0.1f * factor, 1e-6f);
  // sin(0.157)^2 ≈ 0.0245, so the factor is 1.02 / 1.817 ≈ 0.561.
  EXPECT_LT(factor, 1.f);
  EXPECT_EQ(enhanced[3], Complex{});
}

TEST(VoiceIsolationSpectral, CopiesCarryTheirMemoriesAndPlans) {
  auto a = make_state();
  std::vector<float> hop(kHop);
  for (size_t i = 0; i < kHop; ++i) hop[i] = std::sin(0.05f * i);
  std::vector<Complex> spec(kBins);
  a.analyse(hop, spec);
  // The copy carries a's overlap memory, so the same hop analysed by both gives the same spectrum.
  SpectralState b = a;
  std::vector<Complex> sa(kBins), sb(kBins);
  a.analyse(hop, sa);
  b.analyse(hop, sb);
  EXPECT_EQ(sa, sb);
  a.clear_memories();
  a.analyse(hop, sa);
  // Clearing the memories returns a to its start, so the hop reproduces the very first spectrum.
  EXPECT_EQ(sa, spec);
}

}  // namespace
}  // namespace lumo::denoiser
