// The voice-isolation effect: one shared model per process, per-effect state, the stereo mix,
// configuration, failures, the settings JSON, its place in the pipeline, and real speech.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "lumo/common/format.hpp"
#include "lumo/common/log.hpp"
#include "lumo/media/audio/vad.hpp"
#include "lumo/media/audio/voice_isolation.hpp"
#include "lumo/testing/audio.hpp"

namespace lumo::audio {
namespace {

using log::CaptureSink;
using log::Level;

// Log target the failure warning is expected under.
constexpr std::string_view kTarget = "kilu::audio::voice_isolation";
// Frames by which the effect's output lags its input; the SNR check shifts the output by this
// much.
constexpr size_t kDelayFrames = 1440;

// A creation failure becomes a test failure carrying its message, and the function returns null so
// callers can ASSERT on the pointer.
std::unique_ptr<VoiceIsolationEffect> make_effect(ViConfig config = {}) {
  auto effect = VoiceIsolationEffect::create(config);
  EXPECT_TRUE(effect) << effect.error().message();
  return effect ? std::move(*effect) : nullptr;
}

// A block of independent noise on both channels.
AudioBlock noise_block(uint32_t seed, float level = 0.2f) {
  // One noise sequence fills the interleaved block, so left and right get different samples.
  AudioBlock b;
  std::vector<float> n = lumo::testing::white_noise(kBlockSamples, level, seed);
  std::copy(n.begin(), n.end(), b.samples().begin());
  return b;
}

std::vector<float> samples_of(const AudioBlock& b) { return {b.samples().begin(), b.samples().end()}; }

// The first effect loads the model and the second shares it: the same shared model and the same
// encoder network.
TEST(VoiceIsolationEffect, EffectsShareOneModelThatGoesWithTheLast) {
  const uint64_t loads = voice_isolation_model_loads();
  auto first = make_effect();
  auto second = make_effect(ViConfig{true, 12.f});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(voice_isolation_model_loads(), loads + 1);
  EXPECT_EQ(first->shared_model(), second->shared_model());
  EXPECT_EQ(first->model().enc.shared_network(), second->model().enc.shared_network());

  // Each effect has its own processing state.
  AudioBlock block = noise_block(1);
  // Processing one block advances only the first effect's delayed_spectra.
  first->process_block(block);
  EXPECT_NE(first->model().delayed_spectra, second->model().delayed_spectra);
  // attenuation_factor is absent at the default 100 dB limit; at 12 dB it is 10^(-12/20) ≈ 0.2512.
  EXPECT_FALSE(first->model().attenuation_factor);
  ASSERT_TRUE(second->model().attenuation_factor);
  EXPECT_NEAR(*second->model().attenuation_factor, 0.2512f, 1e-4f);

  // The model stays alive while any effect holds it. Once both effects are gone, the next effect
  // loads it again.
  std::weak_ptr<const SharedVoiceIsolationModel> model = first->shared_model();
  first.reset();
  EXPECT_FALSE(model.expired());
  second.reset();
  EXPECT_TRUE(model.expired());

  auto third = make_effect();
  ASSERT_TRUE(third);
  EXPECT_EQ(voice_isolation_model_loads(), loads + 2);
}

TEST(VoiceIsolationEffect, EffectsCreatedAtOnceLoadTheModelOnce) {
  const uint64_t loads = voice_isolation_model_loads();
  std::vector<std::unique_ptr<VoiceIsolationEffect>> effects(3);
  std::vector<std::thread> threads;
  // Three threads create effects at the same time and still cause a single load, all on one model.
  for (auto& e : effects) threads.emplace_back([&e] { e = make_effect(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(voice_isolation_model_loads(), loads + 1);
  for (auto& e : effects) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->shared_model(), effects[0]->shared_model());
  }
}

TEST(VoiceIsolationEffect, DisabledEffectPassesBlocksUnchanged) {
  // While disabled, each block comes back bit for bit, including its is_silent flag, and the model
  // never runs.
  auto effect = make_effect(ViConfig{false, 100.f});
  ASSERT_TRUE(effect);
  const auto start = effect->model().delayed_spectra;
  for (uint32_t i = 0; i < 3; ++i) {
    AudioBlock block = noise_block(i);
    block.is_silent = i == 1;
    const std::vector<float> before = samples_of(block);
    BlockSlot slot(std::move(block));
    effect->process(slot);
    ASSERT_TRUE(slot);
    EXPECT_EQ(samples_of(*slot), before);
    EXPECT_EQ(slot->is_silent, i == 1);
  }
  EXPECT_EQ(effect->model().delayed_spectra, start);  // the model never ran
}

TEST(VoiceIsolationEffect, StereoIsMixedDownAndSpreadBack) {
  // Right = -left cancels: the model hears digital silence and gives zeros.
  {
    auto effect = make_effect();
    ASSERT_TRUE(effect);
    for (uint32_t i = 0; i < 3; ++i) {
      AudioBlock block = noise_block(10 + i);
      auto s = block.samples();
      for (size_t f = 0; f < kMonoHalf; ++f) s[2 * f + 1] = -s[2 * f];
      block.is_silent = i == 1;
      effect->process_block(block);
      EXPECT_EQ(samples_of(block), std::vector<float>(kBlockSamples, 0.f));
      EXPECT_EQ(block.is_silent, i == 1);  // neither read nor changed
    }
  }
  // L = R = s reaches the model as s * sqrt(2); both channels get the result / sqrt(2), so a
  // hop the model leaves unchanged (no noise reduction) keeps its level.
  {
    // A 0 dB limit applies no noise reduction. reference is a copy of the model taken before
    // processing, so running it on the same hops must reproduce the effect's output exactly.
    auto effect = make_effect(ViConfig{true, 0.f});
    ASSERT_TRUE(effect);
    denoiser::VoiceIsolationModel reference = effect->model();
    AudioBlock block = noise_block(20);
    auto s = block.samples();
    std::vector<float> mono(kMonoHalf);
    // Copies left into right and keeps the mono signal for the checks.
    for (size_t f = 0; f < kMonoHalf; ++f) s[2 * f + 1] = s[2 * f], mono[f] = s[2 * f];
    effect->process_block(block);
    std::vector<float> expected(kMonoHalf);
    for (size_t hop = 0; hop < 2; ++hop) {
      std::vector<float> in(480);
      // Rebuilds the downmix for each of the two 480-sample hops: (m * g + m * g) * 0.5 = m *
      // kDownmixGain.
      for (size_t i = 0; i < 480; ++i) in[i] = (mono[hop * 480 + i] * kDownmixGain + mono[hop * 480 + i] * kDownmixGain) * 0.5f;
      ASSERT_TRUE(reference.process_frame(in, std::span<float>(expected).subspan(hop * 480, 480)));
    }
    for (size_t f = 0; f < kMonoHalf; ++f) {
      // Each channel equals the reference output times kSpreadGain, both channels match, and both
      // stay within 1e-6 of the input.
      ASSERT_EQ(s[2 * f], expected[f] * kSpreadGain) << f;
      ASSERT_EQ(s[2 * f + 1], s[2 * f]) << f;
      ASSERT_NEAR(s[2 * f], mono[f], 1e-6f) << f;
    }
  }
}

// configure resets processing state only when it turns the effect on from off. A 20 dB limit gives
// attenuation_factor 10^(-20/20) = 0.1; at 150 dB there is none.
TEST(VoiceIsolationEffect, ConfigureChangesTheLimitAndResetsOnlyWhenEnabling) {
  auto effect = make_effect();
  ASSERT_TRUE(effect);
  const auto fresh = effect->model().delayed_spectra;
  AudioBlock block = noise_block(3);
  effect->process_block(block);
  const auto advanced = effect->model().delayed_spectra;
  ASSERT_NE(advanced, fresh);

  effect->configure(ViConfig{true, 20.f});  // already enabled: no reset
  EXPECT_EQ(effect->model().delayed_spectra, advanced);
  ASSERT_TRUE(effect->model().attenuation_factor);
  EXPECT_NEAR(*effect->model().attenuation_factor, 0.1f, 1e-6f);
  EXPECT_EQ(effect->attenuation_limit_db(), 20.f);

  effect->configure(ViConfig{false, 20.f});  // disabling keeps the state
  EXPECT_FALSE(effect->enabled());
  EXPECT_EQ(effect->model().delayed_spectra, advanced);

  effect->configure(ViConfig{true, 150.f});  // enabling starts over
  EXPECT_TRUE(effect->enabled());
  EXPECT_EQ(effect->model().delayed_spectra, fresh);
  EXPECT_FALSE(effect->model().attenuation_factor);
}

TEST(VoiceIsolationEffect, AFailedHopIsLoggedOnceAndAudioPassesUntilReEnabled) {
  auto effect = make_effect();
  ASSERT_TRUE(effect);
  // A model copy that no longer fits the hops it is given fails every hop.
  effect->model().channels = 2;
  CaptureSink sink(Level::Warn);
  for (uint32_t i = 0; i < 3; ++i) {
    AudioBlock block = noise_block(40 + i);
    const std::vector<float> before = samples_of(block);
    BlockSlot slot(std::move(block));
    effect->process(slot);
    EXPECT_EQ(samples_of(*slot), before);
  }
  // Three failed blocks produce a single warning, which carries the model's error text.
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, kTarget);
  EXPECT_TRUE(records[0].message.starts_with("voice isolation failed, passing audio through; "));
  EXPECT_NE(records[0].message.find("A hop of 2 channel(s) holds 960 samples"), std::string::npos) << records[0].message;
  EXPECT_TRUE(effect->failed());
  // The failure also shows in the settings JSON.
  EXPECT_EQ(effect->config(), R"({"attenuation_limit_db":100.0,"enabled":true,"failed":true,"type":"vi"})");

  // Enabling an enabled effect does not clear the failure; toggling does.
  effect->model().channels = 1;
  effect->configure(ViConfig{true, 100.f});
  EXPECT_TRUE(effect->failed());
  effect->configure(ViConfig{false, 100.f});
  effect->configure(ViConfig{true, 100.f});
  EXPECT_FALSE(effect->failed());
  // After the toggle, the block is changed again and no further warning is logged.
  AudioBlock block = noise_block(50);
  const std::vector<float> before = samples_of(block);
  effect->process_block(block);
  EXPECT_NE(samples_of(block), before);
  EXPECT_EQ(sink.records().size(), 1u);
}

// Keys appear in alphabetical order. Floats print as their double value, so 0.1f becomes
// 0.10000000149011612, and a NaN limit is written as null.
TEST(VoiceIsolationEffect, SettingsJson) {
  struct Case {
    ViConfig config;
    const char* json;
  } cases[] = {
      {{}, R"({"attenuation_limit_db":100.0,"enabled":true,"failed":false,"type":"vi"})"},
      {{false, 6.5f}, R"({"attenuation_limit_db":6.5,"enabled":false,"failed":false,"type":"vi"})"},
      {{true, 0.1f}, R"({"attenuation_limit_db":0.10000000149011612,"enabled":true,"failed":false,"type":"vi"})"},
      {{true, NAN}, R"({"attenuation_limit_db":null,"enabled":true,"failed":false,"type":"vi"})"},
  };
  std::unique_ptr<VoiceIsolationEffect> keep_model;
  for (const Case& c : cases) {
    auto effect = make_effect(c.config);
    ASSERT_TRUE(effect);
    EXPECT_EQ(effect->config(), c.json);
    keep_model = std::move(effect);  // the next one copies it instead of loading again
  }
}

TEST(VoiceIsolationEffect, ErrorMessages) {
  EXPECT_EQ(VoiceIsolationError::initialization_failed("Could not load model config").message(),
            "failed to initialize voice isolation (Could not load model config)");
  EXPECT_EQ(VoiceIsolationError::unexpected_frame_size(960, 480).message(),
            "voice isolation model expects 960 samples per frame, pipeline delivers 480");
  // PipelineError::voice_isolation_failed carries the given message unchanged.
  EXPECT_EQ(PipelineError::voice_isolation_failed(VoiceIsolationError::unexpected_frame_size(960, 480).message()).message(),
            "voice isolation model expects 960 samples per frame, pipeline delivers 480");
}

TEST(VoiceIsolationInPipeline, InsertConfigureRemoveAndDump) {
  auto pipeline = Pipeline::create();
  auto vad = insert_vad(*pipeline, 0, VadProcessorConfig{});
  ASSERT_TRUE(vad);
  // The VI effect goes after a VAD with both detectors off, and dump lists the two in index order.
  auto id = insert_vi(*pipeline, 1, ViConfig{});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*pipeline->get_effect_type(*id), EffectType::Vi);
  EXPECT_EQ(pipeline->dump(),
            R"([{"buffer_size":0,"type":"vad","voice_activity":null,"volume_gate":null},)"
            R"({"attenuation_limit_db":100.0,"enabled":true,"failed":false,"type":"vi"}])");

  ASSERT_TRUE(set_vi_config(*pipeline, *id, ViConfig{false, 30.f}));
  EXPECT_NE(pipeline->dump().find(R"({"attenuation_limit_db":30.0,"enabled":false,"failed":false,"type":"vi"})"),
            std::string::npos);
  // Each config setter refuses the other effect type and unknown ids, using the same message forms
  // as the VAD setter.
  auto wrong = set_vi_config(*pipeline, *vad, ViConfig{});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "effect is not of type Vi");
  auto missing = set_vi_config(*pipeline, *id ^ 0x40000000u, ViConfig{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), lumo::format("effect with id {} not found", *id ^ 0x40000000u));
  auto wrong_vad = set_vad_config(*pipeline, *id, VadProcessorConfig{});
  ASSERT_FALSE(wrong_vad);
  EXPECT_EQ(wrong_vad.error().message(), "effect is not of type Vad");

  // A refused insert releases the effect it built, and removing the last effect releases the model.
  auto out_of_range = insert_vi(*pipeline, 7, ViConfig{});
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(), "index 7 out of bounds for index (max: 2)");
  EXPECT_EQ(pipeline->effect_count(), 2u);
  // The baseline is read after the refused insert. Removing the one VI effect and inserting a new
  // one costs exactly one load, so the removed effect was the model's last holder.
  const uint64_t loads = voice_isolation_model_loads();
  ASSERT_TRUE(pipeline->remove_effect(*id));
  ASSERT_TRUE(insert_vi(*pipeline, 0, ViConfig{}));
  EXPECT_EQ(voice_isolation_model_loads(), loads + 1);
}

TEST(VoiceIsolationInPipeline, EffectsOfTwoPipelinesShareTheModel) {
  const uint64_t loads = voice_isolation_model_loads();
  auto encoder_side = Pipeline::create(), decoder_side = Pipeline::create();
  auto a = insert_vi(*encoder_side, 0, ViConfig{});
  auto b = insert_vi(*decoder_side, 0, ViConfig{});
  ASSERT_TRUE(a && b);
  // Effects in two pipelines share one load. After one pipeline is destroyed, the effect in the
  // other keeps the model alive, so a further insert loads nothing.
  EXPECT_EQ(voice_isolation_model_loads(), loads + 1);
  decoder_side.reset();
  ASSERT_TRUE(insert_vi(*encoder_side, 1, ViConfig{}));
  EXPECT_EQ(voice_isolation_model_loads(), loads + 1);
  // An empty slot passes through untouched.
  BlockSlot empty;
  ASSERT_TRUE(encoder_side->process(empty));
  EXPECT_FALSE(empty.has_value());
}

// Stereo speech in white noise at 5 dB SNR through a pipeline: clearly better SNR once the
// 1440-sample delay is taken out; noise alone is strongly attenuated.
TEST(VoiceIsolationInPipeline, SpeechInNoiseComesOutCleaner) {
  std::vector<float> speech = lumo::testing::synthesize_speech("Glue the sheet to the dark blue background.");
  // Speech is capped at 100 whole blocks. Noise RMS is speech RMS / 10^(5/20); for example, speech
  // RMS 0.1 gives noise about 0.056, a 5 dB SNR.
  const size_t blocks = std::min<size_t>(speech.size() / kMonoHalf, 100);
  speech.resize(blocks * kMonoHalf);
  const double speech_rms = lumo::testing::rms(speech);
  const float noise_rms = static_cast<float>(speech_rms / std::pow(10.0, 5.0 / 20));
  const std::vector<float> noise = lumo::testing::white_noise(speech.size(), noise_rms, 5);

  auto pipeline = Pipeline::create();
  ASSERT_TRUE(insert_vi(*pipeline, 0, ViConfig{}));
  std::vector<float> mixed_down(speech.size()), out(speech.size());
  for (size_t b = 0; b < blocks; ++b) {
    BlockSlot slot{AudioBlock()};
    auto s = slot->samples();
    for (size_t f = 0; f < kMonoHalf; ++f) {
      const size_t i = b * kMonoHalf + f;
      s[2 * f] = speech[i] + noise[i];
      s[2 * f + 1] = speech[i] + noise[i];
      // Both channels carry the same mix, so mixed_down equals each channel's input.
      mixed_down[i] = (s[2 * f] + s[2 * f + 1]) * 0.5f;
    }
    ASSERT_TRUE(pipeline->process(slot));
    for (size_t f = 0; f < kMonoHalf; ++f) {
      ASSERT_EQ(s[2 * f], s[2 * f + 1]);
      out[b * kMonoHalf + f] = s[2 * f];
    }
  }
  // The output is compared against the speech starting kDelayFrames later, over the len samples
  // that both cover.
  const size_t len = speech.size() - kDelayFrames;
  const double before = lumo::testing::snr_db(speech.data(), mixed_down.data(), 0, len);
  const double after = lumo::testing::snr_db(speech.data(), out.data() + kDelayFrames, 0, len);
  std::printf("stereo SNR before %.2f dB, after %.2f dB\n", before, after);
  EXPECT_NEAR(before, 5.0, 0.3);
  EXPECT_GE(after - before, 6.0);

  auto effect = make_effect();
  ASSERT_TRUE(effect);
  double in_energy = 0, out_energy = 0;
  // Noise alone goes through a fresh effect. The first 5 blocks are left out of the sums, and the
  // remaining 15 must lose at least 20 dB of energy; the 1e-30 floor keeps the ratio finite if the
  // output is all zero.
  for (uint32_t b = 0; b < 20; ++b) {
    AudioBlock block = noise_block(100 + b, 0.05f);
    const double e = lumo::testing::energy(block.samples().data(), kBlockSamples);
    effect->process_block(block);
    if (b >= 5) {
      in_energy += e;
      out_energy += lumo::testing::energy(block.samples().data(), kBlockSamples);
    }
  }
  EXPECT_GE(10 * std::log10(in_energy / std::max(out_energy, 1e-30)), 20.0);
}

}  // namespace
}  // namespace lumo::audio
