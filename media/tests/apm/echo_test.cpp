// Echo cancellation end to end through the pipeline: the capture is the playback, delayed and
// attenuated, plus a near-end tone. After two seconds the echo is reduced by at least 15 dB
// while the tone stays.
//
// The playback is noise band-limited to 1-6 kHz (where speech carries its energy) and the tone
// sits below that band at 300 Hz, talking all the time: the canceller has to remove the echo
// during continuous double talk without eating the near end. (With white playback the module's
// upper bands, which it only attenuates, and its double-talk handling make the figures swing
// between runs of different lengths; band-limited playback measures the canceller itself.)

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <numbers>
#include <random>
#include <vector>

#include "lumo/media/audio/apm.hpp"
#include "lumo/media/audio/pipeline/pipeline.hpp"

namespace lumo::audio {
namespace {

constexpr uint8_t N = 0xff;
constexpr size_t kFrames = kMonoHalf;      // frames per 20 ms block
constexpr size_t kDelayFrames = 60 * 48;  // 60 ms
constexpr float kEchoGain = 0.5f;         // -6 dB
constexpr double kToneHz = 300.0;
constexpr double kToneAmplitude = 0.1;
constexpr float kFarDeviation = 0.3f;  // of the noise before band-limiting

// A second-order high- or low-pass section (the audio cookbook's formulas), Q = 1/sqrt(2).
class Biquad {
 public:
  Biquad(bool high_pass, double cutoff_hz) {
    const double w = 2.0 * std::numbers::pi * cutoff_hz / 48000.0;
    const double alpha = std::sin(w) / std::numbers::sqrt2;
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha;
    const double k = high_pass ? (1.0 + c) / 2.0 : (1.0 - c) / 2.0;
    b0_ = k / a0;
    b1_ = (high_pass ? -2.0 * k : 2.0 * k) / a0;
    b2_ = k / a0;
    a1_ = -2.0 * c / a0;
    a2_ = (1.0 - alpha) / a0;
  }
  double run(double x) {
    const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// Fourth-order band-pass 1-6 kHz, one per channel.
class Band {
 public:
  double run(double x) {
    for (Biquad& b : sections_) x = b.run(x);
    return x;
  }

 private:
  Biquad sections_[4] = {Biquad(true, 1000.0), Biquad(true, 1000.0), Biquad(false, 6000.0), Biquad(false, 6000.0)};
};

struct Window {
  // Per channel: the output and the capture's echo part over the measured blocks.
  std::vector<double> out[2];
  std::vector<double> echo[2];
  size_t first_frame = 0;
};

// Least-squares amplitude of the tone in `x` (whole periods, so sine and cosine are orthogonal)
// and the power of what remains.
void split_tone(const std::vector<double>& x, size_t first_frame, double& amplitude, double& residual_power) {
  double s = 0.0;
  double c = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double phase = 2.0 * std::numbers::pi * kToneHz * static_cast<double>(first_frame + i) / 48000.0;
    s += x[i] * std::sin(phase);
    c += x[i] * std::cos(phase);
  }
  s *= 2.0 / static_cast<double>(x.size());
  c *= 2.0 / static_cast<double>(x.size());
  amplitude = std::hypot(s, c);
  double power = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double phase = 2.0 * std::numbers::pi * kToneHz * static_cast<double>(first_frame + i) / 48000.0;
    const double r = x[i] - s * std::sin(phase) - c * std::cos(phase);
    power += r * r;
  }
  residual_power = power / static_cast<double>(x.size());
}

double power(const std::vector<double>& x) {
  double p = 0.0;
  for (double v : x) p += v * v;
  return p / static_cast<double>(x.size());
}

TEST(ApmEcho, EchoReducedWhileNearEndToneStays) {
  auto pipeline = Pipeline::create();
  const uint32_t id = *insert_apm(*pipeline, 0, 48000, true, apm::ApmConfig::from_bytes({0, 0, 0, 1, 0, 2, N, N}));

  std::mt19937 rng(12345);
  std::normal_distribution<float> far(0.0f, kFarDeviation);
  Band band[2];
  // The room: playback frames waiting to come back as echo.
  std::deque<float> path(kDelayFrames * 2, 0.0f);

  constexpr size_t kBlocks = 150;        // 3 s
  constexpr size_t kMeasureFrom = 100;   // the last second, after two seconds of adaptation
  Window window;
  window.first_frame = kMeasureFrom * kFrames;

  for (size_t b = 0; b < kBlocks; ++b) {
    std::vector<float> playback(kBlockSamples);
    for (size_t i = 0; i < kBlockSamples; ++i) playback[i] = static_cast<float>(band[i % 2].run(far(rng)));
    ASSERT_TRUE(update_apm_playback(*pipeline, id, playback, 60));

    AudioBlock capture;
    auto samples = capture.samples();
    std::vector<float> echo(kBlockSamples);
    for (size_t i = 0; i < kBlockSamples; ++i) {
      path.push_back(playback[i]);
      echo[i] = kEchoGain * path.front();
      path.pop_front();
      const size_t frame = b * kFrames + i / 2;
      const double phase = 2.0 * std::numbers::pi * kToneHz * static_cast<double>(frame) / 48000.0;
      samples[i] = echo[i] + static_cast<float>(kToneAmplitude * std::sin(phase));
    }
    BlockSlot slot(std::move(capture));
    ASSERT_TRUE(pipeline->process(slot));
    ASSERT_TRUE(slot);
    if (b >= kMeasureFrom) {
      const auto out = slot->samples();
      for (size_t i = 0; i < kBlockSamples; ++i) {
        window.out[i % 2].push_back(out[i]);
        window.echo[i % 2].push_back(echo[i]);
      }
    }
  }

  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch);
    // Fitted block by block (20 ms holds whole periods of the tone), so that slow changes of
    // the tone's gain do not count as echo.
    double tone = 0.0;
    double residual = 0.0;
    const size_t blocks = window.out[ch].size() / kFrames;
    for (size_t k = 0; k < blocks; ++k) {
      const std::vector<double> part(window.out[ch].begin() + k * kFrames, window.out[ch].begin() + (k + 1) * kFrames);
      double amplitude = 0.0;
      double rest = 0.0;
      split_tone(part, window.first_frame + k * kFrames, amplitude, rest);
      tone += amplitude / static_cast<double>(blocks);
      residual += rest / static_cast<double>(blocks);
    }
    const double echo_db = 10.0 * std::log10(power(window.echo[ch]) / residual);
    const double tone_db = 20.0 * std::log10(tone / kToneAmplitude);
    RecordProperty(ch == 0 ? "echo_reduction_db_left" : "echo_reduction_db_right", std::to_string(echo_db));
    RecordProperty(ch == 0 ? "tone_change_db_left" : "tone_change_db_right", std::to_string(tone_db));
    EXPECT_GE(echo_db, 15.0) << "echo reduced by only " << echo_db << " dB";
    EXPECT_GT(tone_db, -3.0) << "tone changed by " << tone_db << " dB";
    EXPECT_LT(tone_db, 3.0) << "tone changed by " << tone_db << " dB";
  }
}

}  // namespace
}  // namespace lumo::audio
