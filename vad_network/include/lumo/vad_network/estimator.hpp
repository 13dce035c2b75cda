#pragma once
// Voice-activity estimator: 10 ms of mono 48 kHz audio on a 16-bit scale (full scale
// +-32768) in, one voice probability in [0, 1] out. Frames whose total band energy is below
// 0.04 are not scored: they return 0 and leave the learned history alone.

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "lumo/vad_network/network.hpp"
#include "lumo/vad_network/pitch.hpp"
#include "lumo/vad_network/spectral.hpp"

namespace lumo::vad {

// What the VAD effect needs of an estimator: one probability per 480-sample frame.
class FrameEstimator {
 public:
  virtual ~FrameEstimator() = default;
  // Consumes the first 480 samples of `samples` (16-bit scale) and returns the voice
  // probability in [0, 1]. Allocates nothing.
  virtual float process_frame(std::span<const float> samples) = 0;
};

class VadEstimator final : public FrameEstimator {
 public:
  inline static constexpr float kSilenceThreshold = 0.04f;

  // Estimator around the embedded network.
  static std::unique_ptr<VadEstimator> create();
  // Estimator around `network`, whose weight tables must outlive it.
  static std::unique_ptr<VadEstimator> with_network(const VadNetwork& network);

  explicit VadEstimator(const VadNetwork& network);

  float process_frame(std::span<const float> samples) override;

  // Inspection, for tests and diagnostics.
  const VadNetworkState& network_state() const { return state_; }
  const std::array<float, kFeatures>& last_features() const { return features_; }
  std::size_t last_pitch_period() const { return pitch_.previous_period(); }
  std::span<const float, kAnalysisSize> analysis_buffer() const {
    return std::span<const float, kAnalysisSize>(buffer_.data(), kAnalysisSize);
  }

 private:
  // Steps of process_frame on a frame loud enough to score: the band cepstrum from the log
  // band energies into `features`, remembered, with its first and second differences; then
  // the spread of the remembered cepstra.
  void cepstral_features(std::array<float, kFeatures>& features, const float* log_energy);
  float spectral_variability() const;

  const SpectralTables& tables_;
  VadNetwork network_;
  VadNetworkState state_;
  std::vector<float> buffer_;  // kAnalysisSize filtered samples, oldest first
  float filter_memory_[2] = {0.0f, 0.0f};
  HalfLengthRealFft fft_;
  PitchTracker pitch_;
  std::array<std::array<float, kBands>, 8> cepstral_history_{};
  std::size_t history_index_ = 0;
  std::array<float, kFeatures> features_{};
};

}  // namespace lumo::vad
