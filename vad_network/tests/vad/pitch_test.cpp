/*
 * Checks PitchTracker's period estimate on pulse trains, both on raw analysis windows and through
 * VadEstimator's own filtering, and checks that the estimate and gain stay in range for silence,
 * noise, pure tones and a constant full-scale signal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "lumo/vad_network/estimator.hpp"
#include "lumo/vad_network/pitch.hpp"

namespace lumo::vad {
namespace {

// A train of unit pulses (scaled to a 16-bit level) with a period of 48000 / hz samples,
// which need not be whole: each pulse falls on the sample nearest to its true time.
std::vector<float> pulse_train(double hz, std::size_t length, float amplitude = 8000.0f) {
  std::vector<float> x(length, 0.0f);
  const double period = 48000.0 / hz;
  // Pulses start at sample 3 and are spaced by the fractional period; the modulo wraps a pulse
  // that rounds up to length back to sample 0.
  for (double t = 3.0; t < static_cast<double>(length); t += period) {
    x[static_cast<std::size_t>(std::lround(t)) % length] = amplitude;
  }
  return x;
}

const double kPulseRates[] = {100, 110, 125, 140, 150, 175, 200, 220, 250, 275, 300, 330, 350, 375, 400};

TEST(PitchTracker, FindsThePeriodOfPulseTrains) {
  for (double hz : kPulseRates) {
    const auto signal = pulse_train(hz, kAnalysisSize + 10 * kFrameSize);
    PitchTracker tracker;
    std::size_t period = 0;
    for (std::size_t frame = 0; frame <= 10; ++frame) {
      // Eleven windows, each one frame later than the last, let the tracker settle across calls
      // before the final estimate is checked.
      period = tracker.estimate(std::span<const float, kAnalysisSize>(signal.data() + frame * kFrameSize, kAnalysisSize));
    }
    // At 48 kHz, 100 Hz is a period of 480 samples; an error of up to two samples is accepted.
    EXPECT_NEAR(static_cast<double>(period), 48000.0 / hz, 2.0) << hz << " Hz";
    EXPECT_EQ(tracker.previous_period(), period);
  }
}

TEST(PitchTracker, FindsThePeriodThroughTheEstimatorsFilter) {
  for (double hz : kPulseRates) {
    // Frames are fed one at a time, so the estimator's history fills itself before the period is
    // read.
    const auto signal = pulse_train(hz, 12 * kFrameSize);
    auto estimator = VadEstimator::create();
    for (std::size_t frame = 0; frame < 12; ++frame) {
      estimator->process_frame(std::span<const float>(signal.data() + frame * kFrameSize, kFrameSize));
    }
    EXPECT_NEAR(static_cast<double>(estimator->last_pitch_period()), 48000.0 / hz, 2.0) << hz << " Hz";
  }
}

TEST(PitchTracker, StaysInRangeForSilenceNoiseAndTones) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 3000.0f);
  std::vector<std::vector<float>> signals;
  signals.emplace_back(kAnalysisSize, 0.0f);
  signals.emplace_back(kAnalysisSize);
  for (float& v : signals.back()) v = noise(rng);
  // Full-scale tones from 30 Hz up to 23 kHz, near half the 48 kHz rate, followed by a constant
  // full-scale signal.
  for (double hz : {30.0, 1000.0, 7000.0, 23000.0}) {
    signals.emplace_back(kAnalysisSize);
    for (std::size_t n = 0; n < kAnalysisSize; ++n) {
      signals.back()[n] = static_cast<float>(32767.0 * std::sin(2 * std::numbers::pi * hz * n / 48000.0));
    }
  }
  signals.emplace_back(kAnalysisSize, 32767.0f);
  for (const auto& s : signals) {
    PitchTracker tracker;
    // Three calls per signal check the range again once the tracker carries state from earlier
    // calls.
    for (int i = 0; i < 3; ++i) {
      const std::size_t period = tracker.estimate(std::span<const float, kAnalysisSize>(s.data(), kAnalysisSize));
      EXPECT_GE(period, kMinPitchPeriod);
      EXPECT_LE(period, kMaxPitchPeriod - 1);
      EXPECT_TRUE(std::isfinite(tracker.previous_gain()));
    }
  }
}

}  // namespace
}  // namespace lumo::vad
