/*
 * Builds the shared analysis tables once (a mirrored sine-of-squared-sine window, half-turn
 * twiddles and a band DCT matrix) and provides the spectral primitives that read them.
 * HalfLengthRealFft turns 2n real samples into n+1 spectrum bins with one complex FFT of length n
 * plus a split step that relies on the twiddles table. band_dct projects kBands band values
 * through the DCT matrix. weighted_bands folds spectrum bins into kBands triangular bands for
 * band_energy and band_correlation. pitch_cross_correlation does not use the tables and computes a
 * sliding dot product.
 */
#include "lumo/vad_network/spectral.hpp"

#include <kiss_fft.h>

#include <cassert>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace lumo::vad {

namespace {

SpectralTables build_tables() {
  SpectralTables t{};
  constexpr double pi = std::numbers::pi;
  constexpr std::size_t half = kWindowSize / 2;
  for (std::size_t i = 0; i < half; ++i) {
    // Only the first half is computed and each value is written to both ends, so w[i] ==
    // w[kWindowSize - 1 - i]; the +0.5 samples the half window at the centre of each step.
    const double s = std::sin(0.5 * pi * (static_cast<double>(i) + 0.5) / static_cast<double>(half));
    const auto w = static_cast<float>(std::sin(0.5 * pi * s * s));
    t.window[i] = w;
    t.window[kWindowSize - 1 - i] = w;
  }
  for (std::size_t k = 0; k < half; ++k) {
    // Each entry is e^{i*pi*k/half}; forward's split step is only correct when this half equals
    // the FFT's half_length (480 points for 960 samples).
    const double theta = pi * static_cast<double>(k) / static_cast<double>(half);
    t.twiddles[k] = Complex{static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
  }
  for (std::size_t j = 0; j < kBands; ++j) {
    for (std::size_t i = 0; i < kBands; ++i) {
      // Row j is the input band and column i the output coefficient; scaling column 0 by sqrt(0.5)
      // gives every column the same norm, which band_dct's constant scale then brings to one.
      double c = std::cos((static_cast<double>(j) + 0.5) * static_cast<double>(i) * pi / static_cast<double>(kBands));
      if (i == 0) c *= std::sqrt(0.5);
      t.dct[j * kBands + i] = static_cast<float>(c);
    }
  }
  return t;
}

}  // namespace

const SpectralTables& SpectralTables::get() {
  static const SpectralTables tables = build_tables();  // thread-safe one-time initialisation
  return tables;
}

struct HalfLengthRealFft::Plan {
  kiss_fft_cfg cfg = nullptr;
  // packed and spectrum are sized once by the constructor, so forward reuses them without
  // allocating.
  std::vector<kiss_fft_cpx> packed;
  std::vector<kiss_fft_cpx> spectrum;
  ~Plan() { kiss_fft_free(cfg); }
};

HalfLengthRealFft::HalfLengthRealFft(std::span<const Complex> twiddles, std::size_t half_length)
    : half_length_(half_length), twiddles_(twiddles), plan_(std::make_unique<Plan>()) {
  // Zero points, or fewer twiddles than points, are rejected before the kiss_fft plan is
  // allocated.
  if (half_length == 0 || twiddles.size() < half_length) {
    throw std::invalid_argument("real FFT needs one twiddle per point");
  }
  // This is a forward (not inverse) complex FFT of half_length points; kiss_fft_alloc reports
  // failure as nullptr, which becomes bad_alloc.
  plan_->cfg = kiss_fft_alloc(static_cast<int>(half_length), 0, nullptr, nullptr);
  if (plan_->cfg == nullptr) throw std::bad_alloc();
  plan_->packed.resize(half_length);
  plan_->spectrum.resize(half_length);
}

HalfLengthRealFft::~HalfLengthRealFft() = default;

void HalfLengthRealFft::forward(std::span<const float> in, std::span<Complex> out) {
  const std::size_t n = half_length_;
  // Precondition, checked only in debug builds: 2n real inputs and n+1 outputs, for example 960
  // samples in and 481 bins out when n = 480.
  assert(in.size() == 2 * n && out.size() == n + 1);
  kiss_fft_cpx* z = plan_->spectrum.data();
  // Even samples become real parts and odd samples imaginary parts, so one length-n complex FFT
  // covers all 2n real samples.
  for (std::size_t k = 0; k < n; ++k) plan_->packed[k] = kiss_fft_cpx{in[2 * k], in[2 * k + 1]};
  kiss_fft(plan_->cfg, plan_->packed.data(), z);
  // Split the transform of the even/odd packing into the real signal's spectrum.
  for (std::size_t k = 0; k < n; ++k) {
    const kiss_fft_cpx a = z[k];
    // b is the mirror bin Z[n-k]; for k = 0 the mirror index n wraps to 0, so bin 0 pairs with
    // itself.
    const kiss_fft_cpx b = z[k == 0 ? 0 : n - k];
    const float c = twiddles_[k].re;
    const float s = twiddles_[k].im;
    // With E = (a + conj b)/2 and O = (a - conj b)/(2i), these two lines compute E + e^{-i*pi*k/n}
    // * O from the stored cosine c and sine s.
    out[k].re = 0.5f * (a.r + b.r + c * (a.i + b.i) - s * (a.r - b.r));
    out[k].im = 0.5f * (a.i - b.i - s * (a.i + b.i) - c * (a.r - b.r));
  }
  // The Nyquist bin is the even-sample sum minus the odd-sample sum, Re Z[0] - Im Z[0], and is
  // purely real. The output is unscaled: a unit cosine on bin 37 of 960 comes out with magnitude
  // 480.
  out[n] = Complex{z[0].r - z[0].i, 0.0f};
}

void band_dct(std::span<float> out, std::span<const float> in) {
  assert(out.size() >= kBands && in.size() >= kBands);
  const auto& dct = SpectralTables::get().dct;
  for (std::size_t i = 0; i < kBands; ++i) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < kBands; ++j) sum += in[j] * dct[j * kBands + i];
    // The sum runs in float and only the final scale is applied in double; in[j] weights row j, so
    // out[i] is the i-th coefficient.
    out[i] = static_cast<float>(static_cast<double>(sum) * 0.30151134457776363);
  }
}

void pitch_cross_correlation(std::span<const float> x, std::span<const float> y, std::span<float> out,
                             std::size_t lags) {
  // out[i] is the sum over j of x[j] * y[i + j] for i < lags, so y needs lags - 1 + x.size()
  // samples; lags = 0 writes nothing.
  assert(out.size() >= lags && (lags == 0 || y.size() >= lags - 1 + x.size()));
  // Eight lags at a time, kept in registers: each lag's sum still runs over j in order, and
  // the eight run side by side.
  const float* xp = x.data();
  const float* yp = y.data();
  const std::size_t n = x.size();
  std::size_t i = 0;
  for (; i + 8 <= lags; i += 8) {
    float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t j = 0; j < n; ++j) {
      const float xj = xp[j];
      const float* yj = yp + i + j;
      for (std::size_t t = 0; t < 8; ++t) acc[t] += xj * yj[t];
    }
    for (std::size_t t = 0; t < 8; ++t) out[i + t] = acc[t];
  }
  // Leftover lags (fewer than eight) use the same loop with only rest accumulators in use; for
  // example, lags = 20 runs two full blocks and then rest = 4.
  if (i < lags) {
    const std::size_t rest = lags - i;
    float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t j = 0; j < n; ++j) {
      const float xj = xp[j];
      const float* yj = yp + i + j;
      for (std::size_t t = 0; t < rest; ++t) acc[t] += xj * yj[t];
    }
    for (std::size_t t = 0; t < rest; ++t) out[i + t] = acc[t];
  }
}

namespace {

template <typename BinValue>
void weighted_bands(std::span<float, kBands> acc, BinValue value) {
  // Band i spans bins kBandEdges[i] to kBandEdges[i+1] - 1. Bin kBandEdges[i] + j gives a share of
  // 1 - j/width to band i and j/width to band i+1, so bins from the last edge on are never read.
  // Example: bin 43 between edges 40 and 48 has f = 3/8, giving 0.625 to band 9 and 0.375 to band
  // 10.
  for (float& a : acc) a = 0.0f;
  for (std::size_t i = 0; i + 1 < kBands; ++i) {
    const std::size_t width = kBandEdges[i + 1] - kBandEdges[i];
    for (std::size_t j = 0; j < width; ++j) {
      const float f = static_cast<float>(j) / static_cast<float>(width);
      const float v = value(kBandEdges[i] + j);
      acc[i] += (1.0f - f) * v;
      acc[i + 1] += f * v;
    }
  }
  // The first and last bands receive only one side of a triangle, so they are doubled; bin 0, for
  // example, contributes twice its value to band 0.
  acc[0] *= 2.0f;
  acc[kBands - 1] *= 2.0f;
}

}  // namespace

void band_energy(std::span<float, kBands> out, std::span<const Complex> x) {
  assert(x.size() > kBandEdges.back());
  // Each bin's value is its squared magnitude, re^2 + im^2.
  weighted_bands(out, [&](std::size_t bin) { return x[bin].re * x[bin].re + x[bin].im * x[bin].im; });
}

void band_correlation(std::span<float, kBands> out, std::span<const Complex> x, std::span<const Complex> p) {
  assert(x.size() > kBandEdges.back() && p.size() > kBandEdges.back());
  // Each bin's value is Re(x * conj p), so band_correlation(x, x) equals band_energy(x).
  weighted_bands(out, [&](std::size_t bin) { return x[bin].re * p[bin].re + x[bin].im * p[bin].im; });
}

}  // namespace lumo::vad
