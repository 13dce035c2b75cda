#pragma once
// Spectral analysis of the voice-activity estimator: frame geometry, the shared constant
// tables, the 960-point real transform and the band helpers.

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace lumo::vad {

inline constexpr std::size_t kFrameSize = 480;      // 10 ms at 48 kHz
inline constexpr std::size_t kWindowSize = 960;     // analysis window, 20 ms
inline constexpr std::size_t kSpectrumBins = 481;   // bins 0..480 of 50 Hz
inline constexpr std::size_t kBands = 22;
inline constexpr std::size_t kAnalysisSize = 1728;  // filtered history the estimator keeps
inline constexpr std::size_t kFeatures = 42;

// Band edges in FFT bins: four times 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28,
// 34, 40, 48, 60, 78, 100 (0 Hz to 20 kHz).
inline constexpr std::array<std::size_t, kBands> kBandEdges = {
    0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 136, 160, 192, 240, 312, 400};

struct Complex {
  float re = 0.0f;
  float im = 0.0f;
};

// Process-wide constant tables, built once on first use.
struct SpectralTables {
  std::array<float, kWindowSize> window;      // sin(pi/2 sin^2(pi/2 (i + 0.5) / 480)), mirrored
  std::array<Complex, kWindowSize / 2> twiddles;  // (cos, sin) of pi k / 480
  std::array<float, kBands * kBands> dct;     // C[j][i] at j * 22 + i

  static const SpectralTables& get();
};

// Real forward DFT of 2 * half_length samples through a complex FFT of half_length points,
// without scaling: X[k] = sum_n x[n] e^(-2 pi i k n / N) for k = 0..half_length.
class HalfLengthRealFft {
 public:
  // `twiddles` holds (cos, sin) of pi k / half_length for k < half_length and must outlive
  // the transform.
  HalfLengthRealFft(std::span<const Complex> twiddles, std::size_t half_length);
  ~HalfLengthRealFft();
  HalfLengthRealFft(const HalfLengthRealFft&) = delete;
  HalfLengthRealFft& operator=(const HalfLengthRealFft&) = delete;

  std::size_t half_length() const { return half_length_; }

  // in: 2 * half_length samples; out: half_length + 1 bins. Allocates nothing.
  void forward(std::span<const float> in, std::span<Complex> out);

 private:
  struct Plan;  // the complex FFT and its two work buffers, made at construction
  std::size_t half_length_;
  std::span<const Complex> twiddles_;
  std::unique_ptr<Plan> plan_;
};

// out[i] = sqrt(2/22) * sum_j in[j] C[j][i] for i < 22; `in` holds at least 22 values.
void band_dct(std::span<float> out, std::span<const float> in);

// out[i] = sum_j x[j] y[i + j] over the length of x, for i < lags.
void pitch_cross_correlation(std::span<const float> x, std::span<const float> y, std::span<float> out,
                             std::size_t lags);

// Band-weighting rule over bins: each bin's value is shared between the two band edges around
// it by its position between them; the outermost bands are doubled.
void band_energy(std::span<float, kBands> out, std::span<const Complex> x);
void band_correlation(std::span<float, kBands> out, std::span<const Complex> x, std::span<const Complex> p);

}  // namespace lumo::vad
