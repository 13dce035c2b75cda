/*
 * Pins the spectral tables to closed-form values and checks each primitive against a direct
 * computation: the DCT for orthonormality, the half-length real FFT against a double-precision DFT
 * and a single tone, the band weighting against hand-worked bin shares, and the pitch
 * cross-correlation on a small example.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "lumo/vad_network/spectral.hpp"

namespace lumo::vad {
namespace {

constexpr double kPi = std::numbers::pi;

TEST(SpectralTables, WindowIsTheSineOfASquaredSineMirrored) {
  const auto& w = SpectralTables::get().window;
  // Values computed independently (Python, double precision, rounded to f32).
  EXPECT_EQ(w[0], 4.205491677566897e-06f);
  EXPECT_EQ(w[1], 3.7849153159186244e-05f);
  EXPECT_EQ(w[100], 0.16313548386096954f);
  EXPECT_EQ(w[239], 0.7052870392799377f);
  EXPECT_EQ(w[240], 0.7089218497276306f);
  // At i = 479 the squared sine is so close to one that the window rounds to exactly 1.0f in
  // float.
  EXPECT_EQ(w[479], 1.0f);
  for (std::size_t i = 0; i < 480; ++i) {
    const double s = std::sin(0.5 * kPi * (i + 0.5) / 480.0);
    EXPECT_EQ(w[i], static_cast<float>(std::sin(0.5 * kPi * s * s))) << i;
    // The second half must be the first half reversed, as build_tables writes it.
    EXPECT_EQ(w[959 - i], w[i]) << i;
    // Power complementary: overlapping halves add up to one.
    EXPECT_NEAR(w[i] * w[i] + w[i + 480] * w[i + 480], 1.0f, 1e-6f) << i;
  }
}

TEST(SpectralTables, BandEdgesAreFourTimesTheFiveMillisecondLayout) {
  const std::size_t expected[22] = {0,  4,  8,  12, 16, 20,  24,  28,  32,  40,  48,
                                    56, 64, 80, 96, 112, 136, 160, 192, 240, 312, 400};
  for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(kBandEdges[i], expected[i]) << i;
}

TEST(SpectralTables, DctAndTwiddles) {
  const auto& t = SpectralTables::get();
  for (std::size_t j = 0; j < 22; ++j) {
    // Column 0 is cos(0) times sqrt(0.5), which is 0.70710677 in float, for every row j.
    EXPECT_EQ(t.dct[j * 22], 0.70710677f) << j;
    for (std::size_t i = 1; i < 22; ++i) {
      EXPECT_EQ(t.dct[j * 22 + i], static_cast<float>(std::cos((j + 0.5) * i * kPi / 22.0))) << j << "," << i;
    }
  }
  EXPECT_EQ(t.twiddles[0].re, 1.0f);
  EXPECT_EQ(t.twiddles[0].im, 0.0f);
  // Index 240 is a quarter of 480, an angle of pi / 2, so the sine rounds to exactly one.
  EXPECT_EQ(t.twiddles[240].im, 1.0f);
  for (std::size_t k = 0; k < 480; ++k) {
    EXPECT_EQ(t.twiddles[k].re, static_cast<float>(std::cos(kPi * k / 480.0)));
    EXPECT_EQ(t.twiddles[k].im, static_cast<float>(std::sin(kPi * k / 480.0)));
  }
}

TEST(BandDct, IsOrthonormal) {
  // Every basis vector comes out with unit length and orthogonal to the others.
  std::vector<std::vector<float>> rows;
  for (std::size_t j = 0; j < 22; ++j) {
    std::vector<float> in(22, 0.0f);
    // Feeding unit vector e_j returns row j of the effective matrix. The dot products of all pairs
    // form its Gram matrix, which must be the identity.
    in[j] = 1.0f;
    std::vector<float> out(22);
    band_dct(out, in);
    rows.push_back(out);
  }
  for (std::size_t a = 0; a < 22; ++a) {
    for (std::size_t b = 0; b < 22; ++b) {
      double dot = 0;
      for (std::size_t i = 0; i < 22; ++i) dot += rows[a][i] * rows[b][i];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-6) << a << "," << b;
    }
  }
}

TEST(HalfLengthRealFft, MatchesTheDirectTransform) {
  HalfLengthRealFft fft(SpectralTables::get().twiddles, 480);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(960);
  for (float& v : x) v = dist(rng);
  std::vector<Complex> out(481);
  fft.forward(x, out);
  for (std::size_t k = 0; k <= 480; ++k) {
    std::complex<double> sum = 0;
    // The reference is an unscaled DFT in double precision with the e^{-2*pi*i*k*n/960} sign,
    // matching forward's convention.
    for (std::size_t n = 0; n < 960; ++n) sum += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * kPi * k * n / 960.0);
    EXPECT_NEAR(out[k].re, sum.real(), 2e-4) << k;
    EXPECT_NEAR(out[k].im, sum.imag(), 2e-4) << k;
  }
  // forward writes the Nyquist bin's imaginary part as a literal zero, so exact equality holds.
  EXPECT_EQ(out[480].im, 0.0f);
}

TEST(HalfLengthRealFft, ToneLandsInItsBin) {
  HalfLengthRealFft fft(SpectralTables::get().twiddles, 480);
  std::vector<float> x(960);
  for (std::size_t n = 0; n < 960; ++n) x[n] = static_cast<float>(std::cos(2 * kPi * 37 * n / 960.0));
  std::vector<Complex> out(481);
  fft.forward(x, out);
  for (std::size_t k = 0; k <= 480; ++k) {
    const double mag = std::hypot(out[k].re, out[k].im);
    // A unit cosine over 960 samples splits between bins 37 and 960 - 37; the real transform keeps
    // bin 37, with magnitude 960 / 2 = 480.
    EXPECT_NEAR(mag, k == 37 ? 480.0 : 0.0, 1e-3) << k;
  }
}

TEST(BandWeighting, SharesEachBinBetweenItsTwoEdges) {
  struct Case {
    std::size_t bin;
    std::vector<std::pair<std::size_t, float>> expected;  // band, share of the bin's energy
  };
  const Case cases[] = {
      {0, {{0, 2.0f}}},                 // first band doubled
      {6, {{1, 0.5f}, {2, 0.5f}}},      // halfway between edges 4 and 8
      {43, {{9, 0.625f}, {10, 0.375f}}},  // 3/8 of the way from 40 to 48
      {312, {{20, 1.0f}}},
      {399, {{20, 1.0f / 88.0f}, {21, 2.0f * 87.0f / 88.0f}}},  // last band doubled
      {400, {}},                        // bins from 400 on are never read
      {480, {}},
  };
  for (const Case& c : cases) {
    // Each case starts from an all-zero spectrum with a single nonzero bin, so every band value
    // comes from that bin alone.
    std::vector<Complex> x(481);
    x[c.bin] = Complex{3.0f, 4.0f};  // energy 25
    float e[22];
    band_energy(e, x);
    std::vector<float> expected(22, 0.0f);
    for (auto [band, share] : c.expected) expected[band] = 25.0f * share;
    for (std::size_t b = 0; b < 22; ++b) EXPECT_NEAR(e[b], expected[b], 1e-5f) << "bin " << c.bin << " band " << b;

    std::vector<Complex> p(481);
    p[c.bin] = Complex{2.0f, -1.0f};  // correlation 3*2 + 4*(-1) = 2
    float corr[22];
    band_correlation(corr, x, p);
    // Correlation uses the same shares as energy, scaled from the bin's energy of 25 to its
    // correlation of 2.
    for (std::size_t b = 0; b < 22; ++b) EXPECT_NEAR(corr[b], expected[b] * 2.0f / 25.0f, 1e-6f) << c.bin;
  }
}

TEST(PitchCrossCorrelation, SlidesXAlongY) {
  const float x[3] = {1.0f, 2.0f, 3.0f};
  const float y[6] = {1.0f, 0.0f, -1.0f, 2.0f, 0.5f, 4.0f};
  float out[4];
  // Four lags is the most y allows (6 - 3 + 1); being fewer than eight, they run only the leftover
  // path.
  pitch_cross_correlation(x, y, out, 4);
  EXPECT_EQ(out[0], 1.0f * 1 + 2.0f * 0 + 3.0f * -1);
  EXPECT_EQ(out[1], 1.0f * 0 + 2.0f * -1 + 3.0f * 2);
  EXPECT_EQ(out[2], 1.0f * -1 + 2.0f * 2 + 3.0f * 0.5f);
  EXPECT_EQ(out[3], 1.0f * 2 + 2.0f * 0.5f + 3.0f * 4);
}

}  // namespace
}  // namespace lumo::vad
