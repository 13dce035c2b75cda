/*
 * Exercises VadEstimator end to end on synthetic and recorded signals: the silence gate, speech
 * against noise, non-finite input, the cepstral history ring, pitch and output ranges, and
 * per-frame heap use. Inputs are on the 16-bit sample scale and are fed one whole frame at a time
 * through score or process_frame. Several tests read the estimator's internal views
 * (analysis_buffer, last_features, network_state) to check its state, not only its score.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "lumo/testing/allocation_counter.hpp"
#include "lumo/testing/audio.hpp"
#include "lumo/vad_network/estimator.hpp"

namespace lumo::vad {
namespace {

using lumo::testing::rms;
using lumo::testing::white_noise;

// Test signals come in the unit range; multiplying by 32768 puts them on the 16-bit scale these
// tests feed the estimator.
constexpr float kScale = 32768.0f;

// Runs every whole frame of `signal` (already on the 16-bit scale) through `estimator`.
std::vector<float> score(FrameEstimator& estimator, const std::vector<float>& signal) {
  std::vector<float> out;
  // A trailing partial frame is dropped, so two and a half frames of input give two scores.
  for (std::size_t start = 0; start + kFrameSize <= signal.size(); start += kFrameSize) {
    out.push_back(estimator.process_frame(std::span<const float>(signal.data() + start, kFrameSize)));
  }
  return out;
}

std::vector<float> speech_on_16_bit_scale() {
  std::vector<float> x = testing::speech_sample();
  for (float& v : x) v *= kScale;
  return x;
}

bool all_zero(const VadNetworkState& s) {
  // Only the VAD GRU state is inspected.
  return std::all_of(s.vad_gru.begin(), s.vad_gru.end(), [](float h) { return h == 0.0f; });
}

// Total band energy of the newest 20 ms of the estimator's filtered history: what the
// silence gate compares with its threshold.
float total_band_energy(const VadEstimator& estimator) {
  const auto& tables = SpectralTables::get();
  // Recomputes the spectrum separately: the newest kWindowSize samples of the analysis buffer are
  // windowed, transformed with the 480-point half-length FFT and scaled by 1/960 before the band
  // energies are summed. It allocates, so it is only called outside AllocationScope.
  HalfLengthRealFft fft(tables.twiddles, 480);
  const auto buffer = estimator.analysis_buffer();
  std::vector<float> windowed(kWindowSize);
  for (std::size_t i = 0; i < kWindowSize; ++i) windowed[i] = buffer[kAnalysisSize - kWindowSize + i] * tables.window[i];
  std::vector<Complex> spectrum(kSpectrumBins);
  fft.forward(windowed, spectrum);
  for (Complex& c : spectrum) {
    c.re *= 1.0f / 960.0f;
    c.im *= 1.0f / 960.0f;
  }
  float e[kBands];
  band_energy(e, spectrum);
  float total = 0.0f;
  for (float v : e) total += v;
  return total;
}

TEST(VadEstimator, DigitalSilenceIsNeverScored) {
  auto estimator = VadEstimator::create();
  const std::vector<float> zeros(20 * kFrameSize, 0.0f);
  for (float p : score(*estimator, zeros)) EXPECT_EQ(p, 0.0f);
  EXPECT_TRUE(all_zero(estimator->network_state()));
}

TEST(VadEstimator, SilenceGateOpensAtItsThreshold) {
  // The gate compares the total band energy with 0.04; the energy grows with the square of
  // the level, so a level found from one measurement puts two frames just either side.
  const auto noise = white_noise(kFrameSize, 1.0f, 11);
  auto probe = VadEstimator::create();
  probe->process_frame(noise);
  const float unit_total = total_band_energy(*probe);
  ASSERT_GT(unit_total, 0.0f);
  // Taking sqrt(threshold / unit_total) as the gain lands the energy on the threshold; factors of
  // 0.999 and 1.001 move it to about 0.998 and 1.002 times the threshold.
  const float threshold_gain = std::sqrt(VadEstimator::kSilenceThreshold / unit_total);
  for (float factor : {0.999f, 1.001f}) {
    std::vector<float> frame = noise;
    for (float& v : frame) v *= threshold_gain * factor;
    // A fresh estimator for each factor keeps the history identical apart from the level.
    auto estimator = VadEstimator::create();
    const float p = estimator->process_frame(frame);
    const float total = total_band_energy(*estimator);
    if (factor < 1.0f) {
      ASSERT_LT(total, VadEstimator::kSilenceThreshold);
      EXPECT_EQ(p, 0.0f);
      EXPECT_TRUE(all_zero(estimator->network_state()));
    } else {
      ASSERT_GE(total, VadEstimator::kSilenceThreshold);
      EXPECT_GT(p, 0.0f);
      EXPECT_FALSE(all_zero(estimator->network_state()));
    }
  }
}

TEST(VadEstimator, SpeechScoresWellAboveWhiteNoise) {
  const auto speech = speech_on_16_bit_scale();
  // More than 48000 samples is over one second at the 48 kHz rate the tone tests use.
  ASSERT_GT(speech.size(), 48000u);
  auto estimator = VadEstimator::create();
  auto speech_scores = score(*estimator, speech);
  // Half a second of the loudest speech frames against white noise of the same level.
  std::vector<std::pair<float, float>> frames;  // (frame rms, score)
  for (std::size_t i = 0; i < speech_scores.size(); ++i) {
    const std::vector<float> frame(speech.begin() + i * kFrameSize, speech.begin() + (i + 1) * kFrameSize);
    frames.emplace_back(rms(frame), speech_scores[i]);
  }
  // Sorting by rms, loudest first, and keeping the first half leaves the louder half of the
  // frames.
  std::sort(frames.begin(), frames.end(), [](auto a, auto b) { return a.first > b.first; });
  frames.resize(frames.size() / 2);
  double speech_mean = 0;
  for (auto [level, p] : frames) speech_mean += p;
  speech_mean /= static_cast<double>(frames.size());

  auto noise_estimator = VadEstimator::create();
  // The noise is set to the whole recording's rms and scored by a separate estimator, so no speech
  // history carries over.
  const auto noise = white_noise(speech.size(), rms(speech), 5);
  const auto noise_scores = score(*noise_estimator, noise);
  double noise_mean = 0;
  for (float p : noise_scores) noise_mean += p;
  noise_mean /= static_cast<double>(noise_scores.size());

  RecordProperty("speech_mean", std::to_string(speech_mean));
  RecordProperty("noise_mean", std::to_string(noise_mean));
  EXPECT_GT(speech_mean, 0.8) << "noise " << noise_mean;
  EXPECT_LT(noise_mean, 0.5) << "speech " << speech_mean;
  EXPECT_GT(speech_mean - noise_mean, 0.4);
  for (float p : speech_scores) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
}

TEST(VadEstimator, NonFiniteSamplesCountAsZero) {
  const auto speech = speech_on_16_bit_scale();
  const std::size_t bad_at = 100 * kFrameSize;  // inside the speech
  ASSERT_GT(speech.size(), bad_at + 40 * kFrameSize);
  const float bad_values[] = {NAN, INFINITY, -INFINITY};
  std::vector<float> zeroed(speech.begin(), speech.begin() + bad_at + 40 * kFrameSize);
  // The reference has three frames of zeros at bad_at. Each poisoned copy keeps those zeros but
  // puts a bad value on every seventh sample and fills the whole middle frame with it, so matching
  // scores show that NaN and infinities are read as zero.
  std::fill(zeroed.begin() + bad_at, zeroed.begin() + bad_at + 3 * kFrameSize, 0.0f);
  auto reference = VadEstimator::create();
  const auto expected = score(*reference, zeroed);
  for (float bad : bad_values) {
    std::vector<float> poisoned = zeroed;
    for (std::size_t i = bad_at; i < bad_at + 3 * kFrameSize; i += 7) poisoned[i] = bad;
    std::fill(poisoned.begin() + bad_at + kFrameSize, poisoned.begin() + bad_at + 2 * kFrameSize, bad);
    auto estimator = VadEstimator::create();
    const auto got = score(*estimator, poisoned);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "frame " << i << " bad " << bad;
    // Besides the scores matching, the recurrent state must not have absorbed a non-finite value.
    for (float h : estimator->network_state().vad_gru) EXPECT_TRUE(std::isfinite(h));
  }
}

TEST(VadEstimator, SilentFrameLeavesTheCepstralHistoryAlone) {
  // Features 0..5, 22..27 and 28..33 are the sum, first and second difference of the current
  // cepstrum c0 and the two before it (c1, c2); solving them back gives the ring's contents.
  struct Ring {
    float c0, c1, c2;
  };
  auto ring = [](const std::array<float, kFeatures>& f, std::size_t i) {
    // The decoding assumes d = c0 - c2 and e = c0 - 2*c1 + c2: then s - e = 3*c1, s - c1 + d =
    // 2*c0, and c2 = c0 - d.
    const float s = f[i], d = f[22 + i], e = f[28 + i];
    const float c1 = (s - e) / 3.0f;
    const float c0 = (s - c1 + d) / 2.0f;
    return Ring{c0, c1, c0 - d};
  };
  const auto noise = white_noise(2 * kFrameSize, 2000.0f, 9);
  const std::vector<float> zeros(kFrameSize, 0.0f);
  auto estimator = VadEstimator::create();
  std::vector<std::array<float, kFeatures>> scored;
  std::array<float, 24> state_at_last_score{};
  for (std::size_t f = 0; f < 2; ++f) {
    // Two noise frames fill the ring with scored cepstra.
    ASSERT_GT(estimator->process_frame(std::span<const float>(noise.data() + f * kFrameSize, kFrameSize)), 0.0f);
    scored.push_back(estimator->last_features());
  }
  // Zero frames are scored while the filtered history still rings, until the gate shuts.
  int silent = 0;
  // The loop stops after three zero scores or 200 frames; once a frame has scored zero, any later
  // nonzero score means the gate reopened and fails the test.
  for (int i = 0; i < 200 && silent < 3; ++i) {
    if (estimator->process_frame(zeros) == 0.0f) {
      ++silent;
    } else {
      ASSERT_EQ(silent, 0) << "gate opened again on zeros";
      scored.push_back(estimator->last_features());
      state_at_last_score = estimator->network_state().vad_gru;
    }
  }
  ASSERT_EQ(silent, 3);
  ASSERT_GT(scored.size(), 2u);
  // Frames the gate skips must not move the GRU state.
  EXPECT_EQ(estimator->network_state().vad_gru, state_at_last_score);
  ASSERT_GT(estimator->process_frame(std::span<const float>(noise.data(), kFrameSize)), 0.0f);
  const auto after = estimator->last_features();
  const auto& last = scored[scored.size() - 1];
  const auto& before_last = scored[scored.size() - 2];
  // The next scored frame's previous two cepstra must be the last two scored ones, which shows
  // that gated frames never entered the ring. Only the six coefficients exposed by the difference
  // features can be checked.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(ring(after, i).c1, ring(last, i).c0, 1e-3f) << i;
    EXPECT_NEAR(ring(after, i).c2, ring(before_last, i).c0, 1e-3f) << i;
  }
}

TEST(VadEstimator, FirstScoredFrameSeesSevenZeroHistorySlots) {
  // Right after creation the ring holds the new cepstrum c and seven zero slots: the zero slots
  // are each other's nearest (distance 0) and c is |c|^2 from any of them, so the variability
  // feature is |c|^2 / 8 - 2.1. With c1 = c2 = 0, features 0..5 are c itself.
  auto estimator = VadEstimator::create();
  const auto noise = white_noise(kFrameSize, 2000.0f, 21);
  ASSERT_GT(estimator->process_frame(noise), 0.0f);
  const auto& f = estimator->last_features();
  double norm = 0;
  for (std::size_t i = 0; i < kBands; ++i) norm += static_cast<double>(f[i]) * f[i];
  // norm sums the first kBands features as |c|^2, and the tolerance scales with the expected |c|^2
  // / 8 term, allowing 0.1% error.
  EXPECT_NEAR(f[41], norm / 8.0 - 2.1, 1e-3 * norm / 8.0);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(f[22 + i], f[i]);  // c - 0
    EXPECT_EQ(f[28 + i], f[i]);  // c - 2 * 0 + 0
  }
}

TEST(VadEstimator, PureToneGivesFiniteFeaturesAndAPeriodInRange) {
  // Tones from 50 Hz to 15 kHz at a 48 kHz sample rate, 20 frames each.
  for (double hz : {50.0, 440.0, 3000.0, 15000.0}) {
    std::vector<float> tone(20 * kFrameSize);
    for (std::size_t n = 0; n < tone.size(); ++n) {
      tone[n] = static_cast<float>(10000.0 * std::sin(2 * std::numbers::pi * hz * n / 48000.0));
    }
    auto estimator = VadEstimator::create();
    for (float p : score(*estimator, tone)) {
      EXPECT_GE(p, 0.0f);
      EXPECT_LE(p, 1.0f);
    }
    for (float f : estimator->last_features()) EXPECT_TRUE(std::isfinite(f)) << hz;
    // Whatever the tone, the reported period stays within 60 to 767 samples.
    EXPECT_GE(estimator->last_pitch_period(), 60u);
    EXPECT_LE(estimator->last_pitch_period(), 767u);
  }
}

TEST(VadEstimator, FullScaleInputStaysInRange) {
  std::vector<float> loud(20 * kFrameSize);
  // A square wave that switches between the two 16-bit extremes every 37 samples.
  for (std::size_t n = 0; n < loud.size(); ++n) loud[n] = (n / 37) % 2 ? 32767.0f : -32768.0f;
  auto estimator = VadEstimator::create();
  for (float p : score(*estimator, loud)) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
  for (float h : estimator->network_state().vad_gru) EXPECT_TRUE(std::isfinite(h));
}

TEST(VadEstimator, AllocatesNothingPerFrame) {
  auto estimator = VadEstimator::create();
  const auto noise = white_noise(10 * kFrameSize, 3000.0f, 1);
  // The estimator and the noise exist before the scope opens, so only allocations made inside
  // process_frame are counted.
  const testing::AllocationScope scope;
  for (std::size_t start = 0; start < noise.size(); start += kFrameSize) {
    estimator->process_frame(std::span<const float>(noise.data() + start, kFrameSize));
  }
  EXPECT_EQ(scope.count(), 0u);
  // The counter itself is live.
  auto probe = std::make_unique<int>(1);
  EXPECT_EQ(scope.count(), 1u);
}

}  // namespace
}  // namespace lumo::vad
