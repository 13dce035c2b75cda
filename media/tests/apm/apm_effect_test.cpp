// The APM effect in the pipeline: insertion and dump, settings packing, playback updates, the
// stream delay and capture processing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lumo/common/log.hpp"
#include "lumo/media/audio/apm.hpp"
#include "lumo/media/audio/pipeline/pipeline.hpp"
#include "lumo/media/audio/vad.hpp"
#include "lumo/testing/audio.hpp"

namespace lumo::audio {
namespace {

// A byte of N in position 6 or 7 leaves the VAD mode or noise-suppression level unset. The dump
// shows such a value as null.
constexpr uint8_t N = 0xff;
// Bytes 0 to 4 at zero turn every switch off, and byte 5 at 2 leaves the gain controller null.
// SettingsObject checks this against the dump.
const apm::ApmConfig kAllOff = apm::ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, N, N});

// Fills every sample of a default AudioBlock with uniform noise of the given amplitude, seeded by
// seed.
AudioBlock noise_block(uint32_t seed, float amplitude = 0.5f) {
  AudioBlock block;
  const std::vector<float> noise = lumo::testing::uniform_noise(block.samples().size(), seed, amplitude);
  std::copy(noise.begin(), noise.end(), block.samples().begin());
  return block;
}

// Takes a copy so the samples can be compared after the pipeline has processed the block in place.
std::vector<float> copy_of(const AudioBlock& block) { return {block.samples().begin(), block.samples().end()}; }

// Runs `fn` on the APM effect with `id`.
template <typename F>
void with_effect(Pipeline& pipeline, uint32_t id, F&& fn) {
  // A fatal assertion here ends only this helper, not the calling test. Later checks in the caller
  // still run after a failed lookup.
  ASSERT_TRUE(pipeline.configure_effect<ApmEffect>(id, EffectType::Apm, fn));
}

TEST(ApmEffectDump, SettingsObject) {
  auto pipeline = Pipeline::create();
  auto id = insert_apm(*pipeline, 0, 44100, false, kAllOff);
  ASSERT_TRUE(id);
  EXPECT_EQ(*pipeline->get_effect_type(*id), EffectType::Apm);
  // The dump is a JSON array with one object per effect. Its keys appear in alphabetical order in
  // the expected text.
  EXPECT_EQ(pipeline->dump(),
            "[{\"config\":{\"capture_level_adjustment_enabled\":false,\"echo_canceller_enabled\":false,"
            "\"gain_controller_version\":null,\"high_pass_filter_enabled\":false,\"noise_suppression_level\":null,"
            "\"pre_amplifier_enabled\":false,\"transient_suppression_enabled\":false,"
            "\"voice_activity_detection_mode\":null},\"sample_rate\":44100,\"stereo\":false,\"type\":\"apm\"}]");
}

TEST(ApmEffectDump, ConfigObjectTable) {
  struct Case {
    std::array<uint8_t, 8> bytes;
    std::string json;
  };
  const Case cases[] = {
      {{1, 1, 1, 1, 1, 0, 0, 0},
       "{\"capture_level_adjustment_enabled\":true,\"echo_canceller_enabled\":true,\"gain_controller_version\":\"V1\","
       "\"high_pass_filter_enabled\":true,\"noise_suppression_level\":\"Low\",\"pre_amplifier_enabled\":true,"
       "\"transient_suppression_enabled\":true,\"voice_activity_detection_mode\":\"Normal\"}"},
      {{0, 1, 0, 0, 0, 1, 1, 1},
       "{\"capture_level_adjustment_enabled\":false,\"echo_canceller_enabled\":false,\"gain_controller_version\":\"V2\","
       "\"high_pass_filter_enabled\":true,\"noise_suppression_level\":\"Moderate\",\"pre_amplifier_enabled\":false,"
       "\"transient_suppression_enabled\":false,\"voice_activity_detection_mode\":\"LowBitrate\"}"},
      {{0, 0, 0, 0, 0, 3, 2, 2},
       "{\"capture_level_adjustment_enabled\":false,\"echo_canceller_enabled\":false,\"gain_controller_version\":\"V2\","
       "\"high_pass_filter_enabled\":false,\"noise_suppression_level\":\"High\",\"pre_amplifier_enabled\":false,"
       "\"transient_suppression_enabled\":false,\"voice_activity_detection_mode\":\"Aggressive\"}"},
      {{0, 0, 0, 0, 0, 4, 3, 3},
       "{\"capture_level_adjustment_enabled\":false,\"echo_canceller_enabled\":false,\"gain_controller_version\":\"V1\","
       "\"high_pass_filter_enabled\":false,\"noise_suppression_level\":\"VeryHigh\",\"pre_amplifier_enabled\":false,"
       "\"transient_suppression_enabled\":false,\"voice_activity_detection_mode\":\"VeryAggressive\"}"},
      {{0, 0, 0, 0, 0, 2, 9, 200},
       "{\"capture_level_adjustment_enabled\":false,\"echo_canceller_enabled\":false,\"gain_controller_version\":null,"
       "\"high_pass_filter_enabled\":false,\"noise_suppression_level\":\"VeryHigh\",\"pre_amplifier_enabled\":false,"
       "\"transient_suppression_enabled\":false,\"voice_activity_detection_mode\":\"VeryAggressive\"}"},
  };
  // The table shows the byte meanings. Byte 1 is the high-pass filter. Byte 5 gives V1 for 0 and
  // 4, V2 for 1 and 3, and null for 2. Bytes 6 and 7 give the VAD mode and noise level from 0
  // upward. Values past the last level (9, 200) show as the last level.
  for (const Case& c : cases) EXPECT_EQ(apm_config_json(apm::ApmConfig::from_bytes(c.bytes)), c.json);
}

TEST(ApmEffectSettings, PackTable) {
  using G = GainControllerVersion;
  using L = NoiseSuppressionLevel;
  struct Case {
    ApmSettings settings;
    std::array<uint8_t, 8> bytes;
  };
  const Case cases[] = {
      {{}, {0, 0, 0, 0, 0, 2, N, N}},
      {{true, true, false, std::optional<G>(G::V2), std::optional<L>(L::High)}, {0, 1, 0, 1, 0, 1, N, 2}},
      {{false, false, true, std::optional<G>(G::V1), std::optional<L>(L::Low)}, {0, 0, 1, 0, 0, 0, N, 0}},
      {{false, false, false, std::nullopt, std::optional<L>(L::Moderate)}, {0, 0, 0, 0, 0, 2, N, 1}},
      {{false, false, false, std::nullopt, std::optional<L>(L::VeryHigh)}, {0, 0, 0, 0, 0, 2, N, 3}},
  };
  // Default settings pack to the kAllOff bytes, and byte 6 stays N in every case. No gain
  // controller packs to 2. Levels Low to VeryHigh pack to 0 to 3 in byte 7.
  for (const Case& c : cases) EXPECT_EQ(pack_apm_settings(c.settings).bytes(), c.bytes);
}

TEST(ApmEffectSettings, SetConfigReachesTheEffectAndTheDump) {
  auto pipeline = Pipeline::create();
  const uint32_t id = *insert_apm(*pipeline, 0, 48000, true, kAllOff);
  const apm::ApmProcessor* processor = nullptr;
  // The processor's address is kept to prove below that a new config updates it in place instead
  // of replacing it.
  with_effect(*pipeline, id, [&](ApmEffect& e) { processor = &e.processor(); });

  ApmSettings settings;
  settings.noise_suppression_level = NoiseSuppressionLevel::VeryHigh;
  ASSERT_TRUE(set_apm_config(*pipeline, id, settings));
  with_effect(*pipeline, id, [&](ApmEffect& e) {
    EXPECT_EQ(e.apm_config().bytes(), (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 2, N, 3}));
    EXPECT_EQ(&e.processor(), processor);
  });
  EXPECT_NE(pipeline->dump().find("\"noise_suppression_level\":\"VeryHigh\""), std::string::npos);

  // The next block is processed with noise suppression on: it no longer passes unchanged.
  BlockSlot slot(noise_block(9, 0.05f));
  const std::vector<float> before = copy_of(*slot);
  ASSERT_TRUE(pipeline->process(slot));
  ASSERT_TRUE(slot);
  EXPECT_NE(copy_of(*slot), before);
}

TEST(ApmEffectSettings, WrongKindAndMissingEffect) {
  auto pipeline = Pipeline::create();
  const uint32_t vad = *insert_vad(*pipeline, 0, VadProcessorConfig{});
  const uint32_t apm_id = *insert_apm(*pipeline, 1, 48000, true, kAllOff);
  const float samples[4] = {0, 0, 0, 0};

  auto wrong = set_apm_config(*pipeline, vad, ApmSettings{});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "effect is not of type Apm");
  auto wrong_playback = update_apm_playback(*pipeline, vad, samples, 10);
  ASSERT_FALSE(wrong_playback);
  EXPECT_EQ(wrong_playback.error().message(), "effect is not of type Apm");
  auto not_vad = set_vad_config(*pipeline, apm_id, VadProcessorConfig{});
  ASSERT_FALSE(not_vad);
  EXPECT_EQ(not_vad.error().message(), "effect is not of type Vad");

  // Chooses 3 if either inserted id is 1 and 1 otherwise. The test expects that id to be absent.
  const uint32_t missing = vad == 1 || apm_id == 1 ? 3 : 1;
  auto absent = set_apm_config(*pipeline, missing, ApmSettings{});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "effect with id " + std::to_string(missing) + " not found");
  auto absent_playback = update_apm_playback(*pipeline, missing, samples, 10);
  ASSERT_FALSE(absent_playback);
  EXPECT_EQ(absent_playback.error().message(), "effect with id " + std::to_string(missing) + " not found");

  // With two effects present, index 2 is the highest accepted position, so index 3 is refused.
  auto out_of_bounds = insert_apm(*pipeline, 3, 48000, true, kAllOff);
  ASSERT_FALSE(out_of_bounds);
  EXPECT_EQ(out_of_bounds.error().message(), "index 3 out of bounds for index (max: 2)");
}

TEST(ApmEffectErrors, Messages) {
  EXPECT_EQ(ApmError::initialization_failed(apm::ApmProcessorError::CreationFailed).message(),
            "failed to initialize apm (Creation failed)");
  // Error value 1 is expected to carry the chunk-size message.
  EXPECT_EQ(ApmError::initialization_failed(static_cast<apm::ApmProcessorError>(1)).message(),
            "failed to initialize apm (The given chunk size is not valid)");
  EXPECT_EQ(ApmError::unknown().message(), "unknown apm error");
  const auto wrapped = PipelineError::audio_processing_failed(
      ApmError::initialization_failed(apm::ApmProcessorError::BadSampleRate).message());
  // Wrapping in a pipeline error keeps the APM message unchanged.
  EXPECT_EQ(wrapped.message(), "failed to initialize apm (The given sample rate is not valid)");
  EXPECT_EQ(EffectConfigError::apm(ApmError::unknown().message()).message(), "unknown apm error");
}

TEST(ApmEffectPlayback, TwoAndAHalfBlocksRenderTwoAndKeepTheRest) {
  for (const bool stereo : {true, false}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    auto pipeline = Pipeline::create();
    // Byte 3 set turns the echo canceller on, which gives playback a render path to feed.
    const uint32_t id = *insert_apm(*pipeline, 0, 48000, stereo, apm::ApmConfig::from_bytes({0, 0, 0, 1, 0, 2, N, N}));
    const size_t block = stereo ? kBlockSamples : kMonoHalf;  // 20 ms of playback samples
    const std::vector<float> samples(block * 5 / 2, 0.1f);

    // 2.5 blocks render two and keep the half block buffered for the next update.
    ASSERT_TRUE(update_apm_playback(*pipeline, id, samples, 30));
    with_effect(*pipeline, id, [&](ApmEffect& e) { EXPECT_EQ(e.rendered_blocks(), 2u); });
    // The kept half block plus half a block more completes the third, and no more.
    const std::vector<float> rest(block / 2, 0.1f);
    ASSERT_TRUE(update_apm_playback(*pipeline, id, rest, 30));
    with_effect(*pipeline, id, [&](ApmEffect& e) { EXPECT_EQ(e.rendered_blocks(), 3u); });
    const std::vector<float> one_less(block - 1, 0.1f);
    // One sample short of a block completes nothing, so the count stays at 3.
    ASSERT_TRUE(update_apm_playback(*pipeline, id, one_less, 30));
    with_effect(*pipeline, id, [&](ApmEffect& e) { EXPECT_EQ(e.rendered_blocks(), 3u); });
  }
}

// A playback rate the converter cannot take (a ratio to 48 kHz beyond 256 either way) is refused
// when the effect is made, naming the accepted range, and nothing is inserted; the rates at the
// edges are taken and their playback reaches the render path.
TEST(ApmEffectPlayback, UnconvertibleRatesAreRefusedWhenMade) {
  struct Case {
    uint32_t rate;
    bool accepted;
  };
  for (const Case c : {Case{0, false}, Case{7, false}, Case{100, false}, Case{187, false}, Case{188, true},
                       Case{48000, true}, Case{12288000, true}, Case{12288001, false}, Case{UINT32_MAX, false}}) {
    for (const bool stereo : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.rate << (stereo ? " stereo" : " mono"));
      auto pipeline = Pipeline::create();
      auto id = insert_apm(*pipeline, 0, c.rate, stereo, kAllOff);
      if (!c.accepted) {
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().message(), "sample rate " + std::to_string(c.rate) +
                                            " Hz cannot be converted; rates from 188 to 12288000 Hz are accepted");
        // The effect count shows the pipeline stayed empty after the refusal.
        EXPECT_EQ(pipeline->effect_count(), 0u);
        continue;
      }
      ASSERT_TRUE(id);
      // One second of playback at the lowest rate (the converter holds back about a quarter of a
      // second there), else 100 ms, in 20 ms updates: at least half of its blocks are rendered.
      const size_t frames = c.rate < 1000 ? c.rate : c.rate / 10;
      // At 188 Hz this gives 188 frames and 188 × 50 / 188 = 50 blocks. At 48000 Hz it gives 4800
      // frames and 5 blocks.
      const uint64_t blocks = frames * 50 / c.rate;
      const std::vector<float> samples(frames * (stereo ? 2 : 1), 0.1f);
      // rate / 50 frames is about 20 ms, rounded down by integer division. For example, 188 / 50 =
      // 3 frames (6 samples in stereo).
      const size_t step = c.rate / 50 * (stereo ? 2 : 1);
      for (size_t at = 0; at < samples.size(); at += step) {
        // The last part is cut to what remains, so no update reads past the samples.
        const auto part = std::span<const float>(samples).subspan(at, std::min(step, samples.size() - at));
        ASSERT_TRUE(update_apm_playback(*pipeline, *id, part, 20));
      }
      with_effect(*pipeline, *id, [&](ApmEffect& e) {
        // The lower bound allows for what the converter still holds back. The upper bound says no
        // more blocks are rendered than the playback holds.
        EXPECT_GE(e.rendered_blocks(), blocks / 2);
        EXPECT_LE(e.rendered_blocks(), blocks);
      });
    }
  }
}

TEST(ApmEffectPlayback, LessThanABlockOnlySetsTheDelay) {
  auto pipeline = Pipeline::create();
  const uint32_t id = *insert_apm(*pipeline, 0, 48000, true, kAllOff);
  // No stream delay is set before any playback update.
  with_effect(*pipeline, id, [&](ApmEffect& e) { EXPECT_FALSE(e.processor().stream_delay_ms().has_value()); });

  std::vector<float> samples(kBlockSamples - 2, 0.2f);
  // Two samples short of a block render nothing, yet the delay passed with the update still
  // reaches the processor.
  ASSERT_TRUE(update_apm_playback(*pipeline, id, samples, 45));
  with_effect(*pipeline, id, [&](ApmEffect& e) {
    EXPECT_EQ(e.rendered_blocks(), 0u);
    EXPECT_EQ(e.processor().stream_delay_ms(), 45);
  });
  std::vector<float> two(2, 0.2f);
  // The two samples complete the buffered block, and the newer delay replaces the old one.
  ASSERT_TRUE(update_apm_playback(*pipeline, id, two, 50));
  with_effect(*pipeline, id, [&](ApmEffect& e) {
    EXPECT_EQ(e.rendered_blocks(), 1u);
    EXPECT_EQ(e.processor().stream_delay_ms(), 50);
  });
}

TEST(ApmEffectPlayback, DelayConversions) {
  auto pipeline = Pipeline::create();
  const uint32_t id = *insert_apm(*pipeline, 0, 48000, true, kAllOff);
  struct Case {
    uint64_t ms;
    int module_ms;
  };
  // Delays up to INT32_MAX pass through unchanged. 2^31 and above, up to UINT64_MAX, become 0.
  for (const Case c : {Case{0, 0}, Case{1500, 1500}, Case{2147483647, 2147483647}, Case{uint64_t{1} << 31, 0},
                       Case{UINT64_MAX, 0}}) {
    // An update with no samples still sets the delay.
    ASSERT_TRUE(update_apm_playback(*pipeline, id, {}, c.ms));
    with_effect(*pipeline, id, [&](ApmEffect& e) { EXPECT_EQ(e.processor().stream_delay_ms(), c.module_ms) << c.ms; });
  }
}

TEST(ApmEffectCapture, AllOffPassesBlocksThroughUnchanged) {
  auto pipeline = Pipeline::create();
  const uint32_t id = *insert_apm(*pipeline, 0, 48000, true, kAllOff);
  for (uint32_t k = 0; k < 25; ++k) {
    AudioBlock playback = noise_block(100 + k);
    ASSERT_TRUE(update_apm_playback(*pipeline, id, copy_of(playback), 20));
    BlockSlot slot(noise_block(200 + k));
    // Alternates the silent flag to check that processing keeps it as it came in.
    slot->is_silent = k % 2 == 0;
    const std::vector<float> before = copy_of(*slot);
    ASSERT_TRUE(pipeline->process(slot));
    ASSERT_TRUE(slot);
    ASSERT_EQ(copy_of(*slot), before) << k;
    EXPECT_EQ(slot->is_silent, k % 2 == 0);
  }
  // An empty slot is processed without error and stays empty.
  BlockSlot empty;
  ASSERT_TRUE(pipeline->process(empty));
  EXPECT_FALSE(empty);
}

TEST(ApmEffectCapture, ProcessesBothHalves) {
  // The high-pass filter and noise suppression change every 10 ms frame of quiet noise.
  auto pipeline = Pipeline::create();
  // This config turns on the high-pass filter (byte 1) with noise suppression at VeryHigh (byte 7
  // at 3).
  ASSERT_TRUE(insert_apm(*pipeline, 0, 48000, true, apm::ApmConfig::from_bytes({0, 1, 0, 0, 0, 2, N, 3})));
  bool first_changed = false;
  bool second_changed = false;
  for (uint32_t k = 0; k < 10; ++k) {
    BlockSlot slot(noise_block(300 + k, 0.02f));
    const std::vector<float> before = copy_of(*slot);
    ASSERT_TRUE(pipeline->process(slot));
    const std::vector<float> after = copy_of(*slot);
    // 960 interleaved stereo samples are 10 ms at 48 kHz. Splitting there checks that both 10 ms
    // frames of the 20 ms block were processed.
    first_changed = first_changed || !std::equal(before.begin(), before.begin() + 960, after.begin());
    second_changed = second_changed || !std::equal(before.begin() + 960, before.end(), after.begin() + 960);
  }
  EXPECT_TRUE(first_changed);
  EXPECT_TRUE(second_changed);
}

TEST(ApmEffectCapture, NoWarningsOnHealthyProcessing) {
  log::CaptureSink sink;
  auto pipeline = Pipeline::create();
  // Every switch is on, with gain controller V2 and noise suppression High, so the most paths run.
  const uint32_t id = *insert_apm(*pipeline, 0, 48000, true, apm::ApmConfig::from_bytes({1, 1, 1, 1, 1, 1, N, 2}));
  for (uint32_t k = 0; k < 5; ++k) {
    ASSERT_TRUE(update_apm_playback(*pipeline, id, copy_of(noise_block(k)), 10));
    BlockSlot slot(noise_block(50 + k));
    ASSERT_TRUE(pipeline->process(slot));
  }
  // The sink gathers log records while it lives. No record may be at Warn level.
  for (const auto& r : sink.records()) EXPECT_NE(r.level, log::Level::Warn) << r.target << ": " << r.message;
}

}  // namespace
}  // namespace lumo::audio
