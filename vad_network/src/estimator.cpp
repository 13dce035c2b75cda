#include "lumo/vad_network/estimator.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace lumo::vad {

namespace {

constexpr std::size_t kHistory = 8;
constexpr std::size_t kDeltaCeps = 6;
constexpr float kSpectrumScale = 1.0f / static_cast<float>(kWindowSize);

// Windowed 960-sample frame -> scaled spectrum (bins 0..480).
void analyse(HalfLengthRealFft& fft, const SpectralTables& tables, const float* frame,
             std::span<Complex, kSpectrumBins> out) {
  float windowed[kWindowSize];
  for (std::size_t i = 0; i < kWindowSize; ++i) windowed[i] = frame[i] * tables.window[i];
  fft.forward(windowed, out);
  for (Complex& c : out) {
    c.re *= kSpectrumScale;
    c.im *= kSpectrumScale;
  }
}

// DC-blocking filter of one frame into `out`. A sample that is not a finite number is taken as
// 0, and a filter memory driven out of range is reset, so that one bad frame cannot poison the
// history.
void dc_block(std::span<const float> samples, float* out, float (&memory)[2]) {
  float m0 = memory[0];
  float m1 = memory[1];
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    const float x = std::isfinite(samples[i]) ? samples[i] : 0.0f;
    float y = static_cast<float>(static_cast<double>(x) + static_cast<double>(m0));
    m0 = static_cast<float>(static_cast<double>(m1) +
                            (static_cast<double>(1.99599f) * y - 2.0 * static_cast<double>(x)));
    m1 = static_cast<float>(static_cast<double>(x) - static_cast<double>(0.996f) * y);
    if (!std::isfinite(y) || !std::isfinite(m0) || !std::isfinite(m1)) {
      y = 0.0f;
      m0 = 0.0f;
      m1 = 0.0f;
    }
    out[i] = y;
  }
  memory[0] = m0;
  memory[1] = m1;
}

// Pitch features: the cosine transform of the per-band correlation between the current
// spectrum and the one a period earlier (energies `ex` and `ep`), and the period itself.
void pitch_features(std::array<float, kFeatures>& features, const float* ex, const float* ep, float* corr,
                    std::size_t period) {
  for (std::size_t i = 0; i < kBands; ++i) corr[i] = corr[i] / std::sqrt(0.001f + ex[i] * ep[i]);
  float pitch_dct[kBands];
  band_dct(pitch_dct, std::span<const float>(corr, kBands));
  for (std::size_t i = 0; i < kDeltaCeps; ++i) features[kBands + 2 * kDeltaCeps + i] = pitch_dct[i];
  features[34] -= 1.3f;
  features[35] -= 0.9f;
  features[40] = 0.01f * (static_cast<float>(period) - 300.0f);
}

// Log band energies, with a floor that follows the spectrum's peak and its neighbour. Returns
// the total (linear) energy.
float log_band_energies(const float* ex, float* log_energy) {
  float log_max = -2.0f;
  float follow = -2.0f;
  float total = 0.0f;
  for (std::size_t i = 0; i < kBands; ++i) {
    float l = std::log10(0.01f + ex[i]);
    l = std::max(l, std::max(log_max - 7.0f, follow - 1.5f));
    log_max = std::max(log_max, l);
    follow = l;
    log_energy[i] = l;
    total += ex[i];
  }
  return total;
}

// A feature that overflowed is taken as 0 rather than fed to the network.
void zero_non_finite(std::array<float, kFeatures>& features) {
  for (float& v : features) {
    if (!std::isfinite(v)) v = 0.0f;
  }
}

}  // namespace

std::unique_ptr<VadEstimator> VadEstimator::create() { return std::make_unique<VadEstimator>(VadNetwork::builtin()); }

std::unique_ptr<VadEstimator> VadEstimator::with_network(const VadNetwork& network) {
  return std::make_unique<VadEstimator>(network);
}

VadEstimator::VadEstimator(const VadNetwork& network)
    : tables_(SpectralTables::get()),
      network_(network),
      buffer_(kAnalysisSize, 0.0f),
      fft_(tables_.twiddles, kWindowSize / 2) {}

float VadEstimator::process_frame(std::span<const float> samples) {
  assert(samples.size() >= kFrameSize);
  float* buffer = buffer_.data();

  // 1. Make room for the new frame. 2. Append it, filtered.
  std::memmove(buffer, buffer + kFrameSize, (kAnalysisSize - kFrameSize) * sizeof(float));
  dc_block(samples, buffer + (kAnalysisSize - kFrameSize), filter_memory_);

  // 3-4. Spectrum of the newest 20 ms and its band energies.
  Complex x_spec[kSpectrumBins];
  analyse(fft_, tables_, buffer + (kAnalysisSize - kWindowSize), x_spec);
  float ex[kBands];
  band_energy(ex, x_spec);

  // 5. Pitch period.
  const std::size_t period = pitch_.estimate(std::span<const float, kAnalysisSize>(buffer, kAnalysisSize));

  // 6. Spectrum of the frame one period earlier and its correlation with the current one.
  Complex p_spec[kSpectrumBins];
  analyse(fft_, tables_, buffer + (kAnalysisSize - kWindowSize - period), p_spec);
  float ep[kBands];
  band_energy(ep, p_spec);
  float corr[kBands];
  band_correlation(corr, x_spec, p_spec);

  // 7. Pitch features.
  std::array<float, kFeatures> features{};
  pitch_features(features, ex, ep, corr, period);

  // 8. Log band energies.
  float log_energy[kBands];
  const float total = log_band_energies(ex, log_energy);

  // 9. Too little energy to judge: not scored, the learned history stays as it is.
  if (!(total >= kSilenceThreshold)) return 0.0f;

  // 10-12. Band cepstrum, its history and differences, and the spectral variability.
  cepstral_features(features, log_energy);
  features[41] = spectral_variability() * 0.125f - 2.1f;

  // 13. The network.
  zero_non_finite(features);
  features_ = features;
  return network_.evaluate(features_, state_);
}

void VadEstimator::cepstral_features(std::array<float, kFeatures>& features, const float* log_energy) {
  // Band cepstrum.
  band_dct(std::span<float>(features.data(), kBands), std::span<const float>(log_energy, kBands));
  features[0] -= 12.0f;
  features[1] -= 4.0f;

  // Cepstral history and its first and second differences.
  auto& c0 = cepstral_history_[history_index_];
  const auto& c1 = cepstral_history_[(history_index_ + kHistory - 1) % kHistory];
  const auto& c2 = cepstral_history_[(history_index_ + kHistory - 2) % kHistory];
  std::copy_n(features.begin(), kBands, c0.begin());
  history_index_ = (history_index_ + 1) % kHistory;
  for (std::size_t i = 0; i < kDeltaCeps; ++i) {
    features[i] = c0[i] + c1[i] + c2[i];
    features[kBands + i] = c0[i] - c2[i];
    features[kBands + kDeltaCeps + i] = c0[i] - 2.0f * c1[i] + c2[i];
  }
}

// The sum over the remembered cepstra of the distance of each to its nearest other.
float VadEstimator::spectral_variability() const {
  float variability = 0.0f;
  for (std::size_t a = 0; a < kHistory; ++a) {
    float nearest = 1e15f;
    for (std::size_t b = 0; b < kHistory; ++b) {
      if (b == a) continue;
      float dist = 0.0f;
      for (std::size_t k = 0; k < kBands; ++k) {
        const float t = cepstral_history_[a][k] - cepstral_history_[b][k];
        dist += t * t;
      }
      nearest = std::min(nearest, dist);
    }
    variability += nearest;
  }
  return variability;
}

}  // namespace lumo::vad
