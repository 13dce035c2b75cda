// What the model does with each hop: the quiet shortcut, clipping, the attenuation limit, the
// stage decisions, the deep filter, the processing delay, and the result on real speech.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lumo/common/log.hpp"
#include "lumo/denoiser/model.hpp"
#include "lumo/testing/audio.hpp"
#include "test_support.hpp"

namespace lumo::denoiser {
namespace {

using log::CaptureSink;
using log::Level;

constexpr size_t kHop = 480;
constexpr size_t kDelay = 1440;  // two hops of network lookahead plus the STFT overlap

VoiceIsolationModel fresh_model() { return testing::embedded_model(); }

struct HopRun {
  std::vector<float> output;
  std::vector<float> lsnr;
};

// Processes `signal` hop by hop (its length a multiple of the hop).
HopRun run(VoiceIsolationModel& m, const std::vector<float>& signal) {
  HopRun r;
  r.output.resize(signal.size());
  for (size_t at = 0; at + kHop <= signal.size(); at += kHop) {
    auto lsnr = m.process_frame(std::span<const float>(signal).subspan(at, kHop),
                                std::span<float>(r.output).subspan(at, kHop));
    EXPECT_TRUE(lsnr) << lsnr.error().message();
    r.lsnr.push_back(lsnr ? *lsnr : NAN);
  }
  return r;
}

std::vector<float> noise(size_t hops, float level, uint32_t seed) {
  std::vector<float> x(hops * kHop);
  testing::Lcg(seed).fill(x.data(), x.size());
  for (float& v : x) v *= level;
  return x;
}

// No stage ever applies: every hop counts as above the stage 1 maximum.
void never_process(VoiceIsolationModel& m) {
  m.lsnr_floor_db = -1000.f;
  m.lsnr_stage1_max_db = -1000.f;
  m.lsnr_stage2_max_db = -1000.f;
}

double max_abs_diff(const float* a, const float* b, size_t n) {
  double d = 0;
  for (size_t i = 0; i < n; ++i) d = std::max(d, double{std::fabs(a[i] - b[i])});
  return d;
}

TEST(FrameProcessing, SilenceComesBackAsZerosAndTheShortcutLeavesTheStateAlone) {
  // Without noise reduction every quiet hop counts once: hops 1-5 run, the sixth is the shortcut.
  {
    VoiceIsolationModel m = fresh_model();
    m.set_attenuation_limit(0.f);
    const HopRun r = run(m, std::vector<float>(8 * kHop, 0.f));
    EXPECT_EQ(r.lsnr, (std::vector<float>{35, 35, 35, 35, 35, -15, -15, -15}));
    EXPECT_EQ(m.quiet_hops, 8u);
  }
  // The zero mask that the networks give silence counts as stage 1: no shortcut, zeros out.
  {
    VoiceIsolationModel m = fresh_model();
    const HopRun r = run(m, std::vector<float>(12 * kHop, 0.f));
    for (float l : r.lsnr) EXPECT_LT(l, -5.f);
    EXPECT_NE(r.lsnr.back(), -15.f);
    EXPECT_EQ(r.output, std::vector<float>(12 * kHop, 0.f));
  }
  // Hops above the stage 1 maximum count as well: the shortcut comes at the fourth quiet hop.
  // The shortcut touches nothing but the counter: loud hops afterwards come out exactly as if
  // the extra silence had not been there.
  VoiceIsolationModel m = fresh_model();
  never_process(m);
  const std::vector<float> quiet(3 * kHop, 0.f);
  run(m, quiet);
  EXPECT_EQ(m.quiet_hops, 6u);
  VoiceIsolationModel before = m;
  const HopRun shortcut = run(m, std::vector<float>(4 * kHop, 0.f));
  EXPECT_EQ(shortcut.lsnr, (std::vector<float>(4, -15.f)));
  EXPECT_EQ(shortcut.output, std::vector<float>(4 * kHop, 0.f));
  EXPECT_EQ(m.delayed_spectra, before.delayed_spectra);
  EXPECT_EQ(m.df_spectra, before.df_spectra);
  EXPECT_EQ(m.current_spectrum, before.current_spectrum);

  // Back to the network path on a copy with the default thresholds, both ways.
  for (VoiceIsolationModel* x : {&m, &before}) {
    x->lsnr_floor_db = -10.f;
    x->lsnr_stage1_max_db = 30.f;
    x->lsnr_stage2_max_db = 20.f;
  }
  const std::vector<float> loud = noise(4, 0.3f, 11);
  const HopRun a = run(m, loud), b = run(before, loud);
  EXPECT_EQ(a.output, b.output);
  EXPECT_EQ(a.lsnr, b.lsnr);
  EXPECT_EQ(m.quiet_hops, 0u);
}

TEST(FrameProcessing, ClippingIsReportedOncePerHopAndProcessedNormally) {
  struct Case {
    float peak;
    const char* warning;  // nullptr: none
  } cases[] = {{0.9999f, nullptr}, {1.25f, "Possible clipping detected (1.250)."}, {-1.5f, "Possible clipping detected (1.500)."}};
  for (const Case& c : cases) {
    VoiceIsolationModel m = fresh_model(), reference = fresh_model();
    std::vector<float> hop = noise(1, 0.2f, 5);
    hop[77] = c.peak;
    std::vector<float> out(kHop), ref_out(kHop);
    CaptureSink sink(Level::Warn);
    auto lsnr = m.process_frame(hop, out);
    ASSERT_TRUE(lsnr);
    size_t warnings = 0;
    for (const auto& r : sink.records()) {
      if (r.target == kModelLogTarget && r.message.starts_with("Possible clipping")) {
        ++warnings;
        EXPECT_EQ(r.message, c.warning);
      }
    }
    EXPECT_EQ(warnings, c.warning ? 1u : 0u) << c.peak;
    ASSERT_TRUE(reference.process_frame(hop, ref_out));
    EXPECT_EQ(out, ref_out);
  }
}

TEST(FrameProcessing, WithoutNoiseReductionEachHopComesOutUnchanged) {
  VoiceIsolationModel m = fresh_model();
  m.set_attenuation_limit(0.005f);
  const std::vector<float> x = noise(6, 0.4f, 21);
  const HopRun r = run(m, x);
  EXPECT_EQ(r.output, x);
  EXPECT_EQ(r.lsnr, std::vector<float>(6, 35.f));
}

TEST(FrameProcessing, HopsAboveTheStageOneMaximumPassDelayed) {
  VoiceIsolationModel m = fresh_model();
  never_process(m);
  const std::vector<float> x = noise(10, 0.5f, 2);
  const HopRun r = run(m, x);
  EXPECT_LT(max_abs_diff(r.output.data() + kDelay, x.data(), x.size() - kDelay), 1e-5);
  EXPECT_LT(max_abs_diff(r.output.data(), std::vector<float>(kDelay, 0.f).data(), kDelay), 1e-6);
}

TEST(FrameProcessing, AttenuationLimitMixesTheNoisyHopIntoTheEnhancedOne) {
  // Synthesis is linear: a limit of 6 dB gives (1 - f) * enhanced + f * (input delayed).
  std::vector<float> x = noise(10, 0.1f, 4);
  for (size_t i = 0; i < x.size(); ++i) x[i] += 0.3f * std::sin(0.05f * i);
  VoiceIsolationModel full = fresh_model(), limited = fresh_model();
  limited.set_attenuation_limit(6.f);
  ASSERT_TRUE(limited.attenuation_factor);
  const float f = *limited.attenuation_factor;
  EXPECT_NEAR(f, 0.501f, 0.001f);
  const HopRun a = run(full, x), b = run(limited, x);
  EXPECT_EQ(a.lsnr, b.lsnr);
  double worst = 0;
  for (size_t i = kDelay; i < x.size(); ++i) {
    const double expected = (1 - f) * a.output[i] + f * x[i - kDelay];
    worst = std::max(worst, std::fabs(expected - b.output[i]));
  }
  EXPECT_LT(worst, 1e-5);
  EXPECT_GT(max_abs_diff(a.output.data(), b.output.data(), x.size()), 0.01);  // the limit does something
}

TEST(FrameProcessing, StageDecisionsAtTheirBoundaries) {
  // Bring a model to a hop with noise, then feed the same hop's spectrum with thresholds set
  // exactly at its lsnr.
  VoiceIsolationModel base = fresh_model();
  run(base, noise(3, 0.05f, 8));
  const std::vector<float> hop = noise(1, 0.05f, 9);
  auto decide = [&](float floor_off, float stage1_off, float stage2_off, float* lsnr_out = nullptr) {
    VoiceIsolationModel m = base;
    m.spectral_states[0].analyse(hop, m.current_spectrum);
    float lsnr = 0;
    {
      VoiceIsolationModel probe = m;
      auto r = probe.run_networks();
      EXPECT_TRUE(r);
      lsnr = r->lsnr;
    }
    m.lsnr_floor_db = lsnr + floor_off;
    m.lsnr_stage1_max_db = lsnr + stage1_off;
    m.lsnr_stage2_max_db = lsnr + stage2_off;
    auto r = m.run_networks();
    EXPECT_TRUE(r);
    EXPECT_EQ(r->lsnr, lsnr);
    if (lsnr_out) *lsnr_out = lsnr;
    bool zero_mask = false;
    if (r->gains) {
      zero_mask = true;
      for (float g : *r->gains) zero_mask = zero_mask && g == 0.f;
    }
    return std::tuple(r->gains.has_value(), r->coefs.has_value(), zero_mask);
  };
  using T = std::tuple<bool, bool, bool>;
  float lsnr = 0;
  EXPECT_EQ(decide(0, 10, 5, &lsnr), T(true, true, false));   // exactly the floor: both stages
  EXPECT_TRUE(std::isfinite(lsnr));
  EXPECT_EQ(decide(-10, 0, -5), T(true, false, false));       // exactly the stage 1 maximum: stage 1
  EXPECT_EQ(decide(-10, 10, 0), T(true, true, false));        // exactly the stage 2 maximum: both
  EXPECT_EQ(decide(0.5f, 10, 5), T(true, false, true));       // below the floor: the zero mask
  EXPECT_EQ(decide(-20, -0.5f, -1), T(false, false, false));  // above the stage 1 maximum: nothing
  auto gains_rows = [&] {
    VoiceIsolationModel m = base;
    m.spectral_states[0].analyse(hop, m.current_spectrum);
    m.lsnr_floor_db = -1000.f;
    auto r = m.run_networks();
    return std::pair(r->gain_rows, r->gains->size());
  };
  EXPECT_EQ(gains_rows(), std::pair(size_t{1}, size_t{32}));
}

TEST(FrameProcessing, DeepFilterCombinesTheHistoryWithTheTaps) {
  constexpr uint32_t kBins = 9, kDf = 4, kOrder = 3;
  testing::Lcg rng(17);
  auto random_complex = [&] { return Complex(rng.next(), rng.next()); };
  std::deque<VoiceIsolationModel::Spectrum> history;
  for (int k = 0; k < 4; ++k) {  // one more spectrum than taps: the newest is not used
    VoiceIsolationModel::Spectrum s(kBins);
    for (auto& v : s) v = random_complex();
    history.push_back(s);
  }
  std::vector<Complex> coefs(kDf * kOrder);
  for (auto& c : coefs) c = random_complex();
  std::vector<Complex> spectrum(kBins);
  for (auto& v : spectrum) v = random_complex();
  const std::vector<Complex> before = spectrum;

  VoiceIsolationModel::deep_filter(history, coefs, kDf, kOrder, kBins, spectrum);
  for (uint32_t f = 0; f < kBins; ++f) {
    if (f >= kDf) {
      EXPECT_EQ(spectrum[f], before[f]) << f;
      continue;
    }
    std::complex<double> expected = 0;
    for (uint32_t k = 0; k < kOrder; ++k) {
      expected += std::complex<double>(history[k][f]) * std::complex<double>(coefs[f * kOrder + k]);
    }
    EXPECT_NEAR(spectrum[f].real(), expected.real(), 1e-5) << f;
    EXPECT_NEAR(spectrum[f].imag(), expected.imag(), 1e-5) << f;
  }
  // Fewer spectra than taps: only the available ones count.
  std::deque<VoiceIsolationModel::Spectrum> short_history(history.begin(), history.begin() + 1);
  VoiceIsolationModel::deep_filter(short_history, coefs, kDf, kOrder, kBins, spectrum);
  EXPECT_NEAR(std::abs(spectrum[2] - history[0][2] * coefs[2 * kOrder]), 0.0, 1e-6);
}

TEST(FrameProcessing, ResetGivesTheSameOutputAgain) {
  VoiceIsolationModel m = fresh_model();
  const std::vector<float> x = noise(6, 0.2f, 31);
  const HopRun first = run(m, x);
  ASSERT_TRUE(m.reset());
  const HopRun second = run(m, x);
  EXPECT_EQ(first.output, second.output);
  EXPECT_EQ(first.lsnr, second.lsnr);
}

TEST(FrameProcessing, AHopOfTheWrongSizeIsAnErrorAndWritesNothing) {
  VoiceIsolationModel m = fresh_model();
  std::vector<float> in(kHop, 0.1f), out(kHop, 7.f), short_in(kHop - 1, 0.1f), long_out(kHop + 1, 7.f);
  for (auto [i, o] : {std::pair(std::span<const float>(short_in), std::span<float>(out)),
                      std::pair(std::span<const float>(in), std::span<float>(long_out))}) {
    auto r = m.process_frame(i, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ModelError::Kind::InvalidFrame);
  }
  EXPECT_EQ(out, std::vector<float>(kHop, 7.f));
  EXPECT_EQ(m.delayed_spectra, fresh_model().delayed_spectra);

  // A channel count that the model's state was not built for.
  m.channels = 2;
  std::vector<float> two_in(2 * kHop, 0.1f), two_out(2 * kHop, 7.f);
  auto r = m.process_frame(two_in, two_out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The model's state does not fit its configuration (2 channel(s))");
  EXPECT_EQ(two_out, std::vector<float>(2 * kHop, 7.f));
}

// Speech in white noise at 5 dB SNR comes out with a clearly better SNR once the processing
// delay is taken out; noise alone is strongly attenuated and rated as noise.
TEST(FrameProcessing, SpeechInWhiteNoiseGetsClearlyCleaner) {
  std::vector<float> speech = lumo::testing::synthesize_speech("Please call Stella and ask her to bring these things.");
  speech.resize(std::min<size_t>(speech.size(), 48000 * 2) / kHop * kHop);  // at most 2 s
  const double speech_rms = lumo::testing::rms(speech);
  const std::vector<float> n = lumo::testing::white_noise(speech.size(), speech_rms / std::pow(10.0, 5.0 / 20), 1234);
  std::vector<float> noisy(speech.size());
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = speech[i] + n[i];

  VoiceIsolationModel m = fresh_model();
  const HopRun r = run(m, noisy);
  const size_t len = speech.size() - kDelay;
  const double before = lumo::testing::snr_db(speech.data(), noisy.data(), 0, len);
  const double after = lumo::testing::snr_db(speech.data(), r.output.data() + kDelay, 0, len);
  std::printf("SNR before %.2f dB, after %.2f dB\n", before, after);
  EXPECT_NEAR(before, 5.0, 0.3);
  EXPECT_GE(after - before, 6.0);

  VoiceIsolationModel quiet_room = fresh_model();
  const std::vector<float> only_noise = lumo::testing::white_noise(40 * kHop, 0.05f, 99);
  const HopRun q = run(quiet_room, only_noise);
  const size_t skip = 10 * kHop;  // let the normalisation settle
  const double in_energy = lumo::testing::energy(only_noise.data() + skip, only_noise.size() - skip - kDelay);
  const double out_energy = lumo::testing::energy(q.output.data() + skip + kDelay, only_noise.size() - skip - kDelay);
  const double attenuation = 10 * std::log10(in_energy / out_energy);
  std::printf("noise alone attenuated by %.1f dB\n", attenuation);
  EXPECT_GE(attenuation, 20.0);
  for (size_t t = 10; t < q.lsnr.size(); ++t) EXPECT_LT(q.lsnr[t], -10.f) << t;
}

}  // namespace
}  // namespace lumo::denoiser
