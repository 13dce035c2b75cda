#pragma once
// Pitch period search over the estimator's 1728-sample history: decimation, LPC whitening,
// coarse and fine correlation search, and a check for period multiples against the previous
// frame's period.

#include <cstddef>
#include <span>
#include <vector>

#include "lumo/vad_network/spectral.hpp"

namespace lumo::vad {

inline constexpr std::size_t kMinPitchPeriod = 60;
inline constexpr std::size_t kMaxPitchPeriod = 768;

class PitchTracker {
 public:
  PitchTracker();

  // Pitch period in samples at 48 kHz (60..767); remembers it and its gain for the next call.
  std::size_t estimate(std::span<const float, kAnalysisSize> x);

  std::size_t previous_period() const { return previous_period_; }
  float previous_gain() const { return previous_gain_; }

 private:
  std::vector<float> scratch_;  // allocated once; carved into the arrays below
  std::span<float> decimated_;  // 864
  std::span<float> coarse_a_;   // 240
  std::span<float> coarse_s_;   // 387
  std::span<float> coarse_c_;   // 147
  std::span<float> fine_c_;     // 294
  std::span<float> lag_energy_; // 385
  std::size_t previous_period_ = 0;
  float previous_gain_ = 0.0f;
};

}  // namespace lumo::vad
