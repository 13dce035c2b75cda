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

  // 1. Make room for the new frame.
  std::memmove(buffer, buffer + kFrameSize, (kAnalysisSize - kFrameSize) * sizeof(float));

  // 2. DC-blocking filter. A sample that is not a finite number is taken as 0, and a filter
  //    memory driven out of range is reset, so that one bad frame cannot poison the history.
  float* fresh = buffer + (kAnalysisSize - kFrameSize);
  float m0 = filter_memory_[0];
  float m1 = filter_memory_[1];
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
    fresh[i] = y;
  }
  filter_memory_[0] = m0;
  filter_memory_[1] = m1;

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
  for (std::size_t i = 0; i < kBands; ++i) corr[i] = corr[i] / std::sqrt(0.001f + ex[i] * ep[i]);
  float pitch_dct[kBands];
  band_dct(pitch_dct, corr);
  std::array<float, kFeatures> features{};
  for (std::size_t i = 0; i < kDeltaCeps; ++i) features[kBands + 2 * kDeltaCeps + i] = pitch_dct[i];
  features[34] -= 1.3f;
  features[35] -= 0.9f;
  features[40] = 0.01f * (static_cast<float>(period) - 300.0f);

  // 8. Log band energies, with a floor that follows the spectrum's peak and its neighbour.
  float log_energy[kBands];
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

  // 9. Too little energy to judge: not scored, the learned history stays as it is.
  if (!(total >= kSilenceThreshold)) return 0.0f;

  // 10. Band cepstrum.
  band_dct(std::span<float>(features.data(), kBands), log_energy);
  features[0] -= 12.0f;
  features[1] -= 4.0f;

  // 11. Cepstral history and its first and second differences.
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

  // 12. Spectral variability: mean distance of each remembered cepstrum to its nearest other.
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
  features[41] = variability * 0.125f - 2.1f;

  // 13. The network. A feature that overflowed is taken as 0 rather than fed on.
  for (float& v : features) {
    if (!std::isfinite(v)) v = 0.0f;
  }
  features_ = features;
  return network_.evaluate(features_, state_);
}

}  // namespace lumo::vad
