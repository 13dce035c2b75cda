/*
 * Exercises VadEffect with a scripted frame estimator, so every probability the effect sees is
 * chosen by the test. feed() moves one block, or nothing, into a slot, runs process once and
 * reports which tagged block came out and whether it was stamped silent. The tests then read
 * is_active, hold and queued to follow the state. The cases cover the two-block pre-roll kept
 * while inactive, the 15-block hold after the last voiced block, attack and release thresholds,
 * the volume gate level, reconfiguration, the settings JSON, the debug log and allocation in
 * steady state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lumo/common/log.hpp"
#include "lumo/media/audio/vad.hpp"
#include "lumo/testing/allocation_counter.hpp"

namespace lumo::audio {
namespace {

// Log target the CaptureSink checks look for; it must match the target the effect logs under, or
// the contains() checks fail.
constexpr std::string_view kTarget = "kilu::audio::vad";

// Answers each frame with the next scripted probability (0 once the script runs out) and
// remembers what it was given.
class ScriptedEstimator : public vad::FrameEstimator {
 public:
  // Holds copies of every frame the effect handed over. It lives outside the estimator because the
  // effect takes ownership of the estimator itself.
  struct Log {
    std::vector<std::vector<float>> frames;
  };
  // The script is consumed from the front, one value per frame. log may be null, and then nothing
  // is recorded.
  ScriptedEstimator(std::deque<float> script, Log* log) : script_(std::move(script)), log_(log) {}
  float process_frame(std::span<const float> samples) override {
    // The samples are copied, so the log still holds them after this call returns.
    if (log_) log_->frames.emplace_back(samples.begin(), samples.end());
    // An exhausted script scores each further frame 0, which is below every attack threshold these
    // tests use.
    if (script_.empty()) return 0.0f;
    const float p = script_.front();
    script_.pop_front();
    return p;
  }

 private:
  std::deque<float> script_;
  Log* log_;
};

// Per block one probability, given to both halves.
std::deque<float> per_block(const std::vector<float>& probabilities) {
  // The effect scores a block as two frames (see the downmix test), so each value is pushed twice.
  // For example, {0, 0, 1} becomes {0, 0, 0, 0, 1, 1}, which makes block 2 the first voiced one.
  std::deque<float> script;
  for (float p : probabilities) {
    script.push_back(p);
    script.push_back(p);
  }
  return script;
}

// Sets every sample to level, then overwrites sample 0 with the tag so the block can be recognised
// on release; small integer tags are exact in float. At the default level, block 0 is wholly zero.
AudioBlock tagged_block(int tag, float level = 0.0f) {
  AudioBlock block;
  for (float& s : block.samples()) s = level;
  block.samples()[0] = static_cast<float>(tag);  // which block this is
  return block;
}

// Only meaningful for blocks made by tagged_block, whose first sample holds an exact integer.
int tag_of(const AudioBlock& block) { return static_cast<int>(block.samples()[0]); }

// One process call's output as the tests compare it; operator<< lets gtest print it when an
// expectation fails.
struct Released {
  int tag;
  bool silent;
  bool operator==(const Released&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Released& r) { return os << "{" << r.tag << (r.silent ? " silent}" : " voiced}"); }

// Passing std::nullopt gives the effect an empty slot. The result is nullopt when the slot is
// empty after process, that is, the effect kept the block or had nothing to release.
std::optional<Released> feed(VadEffect& effect, std::optional<AudioBlock> block) {
  BlockSlot slot = std::move(block);
  effect.process(slot);
  if (!slot) return std::nullopt;
  return Released{tag_of(*slot), slot->is_silent};
}

// Voice detector only, with attack and release both 0.5; the volume gate is off. With the voice
// detector on, the effect keeps a pre-roll of two blocks.
const VadProcessorConfig kVoiceOnly{SensitivityRange{0.5f, 0.5f}, std::nullopt};

// With an empty script every frame scores 0, so the effect never activates. The first two calls
// return nothing; after that, call i hands back block i - 2 stamped silent. No state change is
// logged.
TEST(VadEffect, DigitalSilenceKeepsTwoBlocksAndReleasesTheRestSilent) {
  log::CaptureSink capture;
  VadEffect effect(kVoiceOnly, std::make_unique<ScriptedEstimator>(std::deque<float>{}, nullptr));
  EXPECT_EQ(feed(effect, tagged_block(0)), std::nullopt);
  EXPECT_EQ(feed(effect, tagged_block(1)), std::nullopt);
  for (int i = 2; i < 40; ++i) {
    EXPECT_EQ(feed(effect, tagged_block(i)), (Released{i - 2, true}));
    EXPECT_FALSE(effect.is_active());
    EXPECT_EQ(effect.queued(), 2u);
  }
  EXPECT_FALSE(capture.contains(log::Level::Debug, kTarget, "state changed"));
}

TEST(VadEffect, HoldsFifteenBlocksAfterTheLastVoicedOneWithPreRoll) {
  log::CaptureSink capture;
  // Blocks 0, 1 silent; block 2 voiced; then silence.
  VadEffect effect(kVoiceOnly, std::make_unique<ScriptedEstimator>(per_block({0, 0, 1}), nullptr));
  std::vector<std::optional<Released>> out;
  // Trace: call 2 scores block 2 voiced, turns active and releases block 0 voiced. Blocks 3 to 17
  // are the 15 hold blocks, and block 18 runs the hold out. A release is stamped by the state
  // after scoring the block just given, which is why blocks 16 and 17 leave silent although they
  // arrived during the hold.
  for (int i = 0; i < 24; ++i) out.push_back(feed(effect, tagged_block(i)));
  EXPECT_EQ(out[0], std::nullopt);
  EXPECT_EQ(out[1], std::nullopt);
  // The two blocks before the onset leave marked voiced, then the voiced block and the 15
  // silent blocks of the hold (calls 2..17 release blocks 0..15).
  for (int call = 2; call <= 17; ++call) EXPECT_EQ(out[call], (Released{call - 2, false})) << call;
  // The 16th silent block (block 18) switches to inactive: from then on releases are silent
  // and two blocks stay queued.
  for (int call = 18; call < 24; ++call) EXPECT_EQ(out[call], (Released{call - 2, true})) << call;
  EXPECT_FALSE(effect.is_active());
  EXPECT_EQ(effect.queued(), 2u);
  EXPECT_TRUE(capture.contains(log::Level::Debug, kTarget, "vad processor state changed to active"));
  EXPECT_TRUE(capture.contains(log::Level::Debug, kTarget, "vad processor state changed to inactive"));
}

TEST(VadEffect, HoldCountsDownAndRestartsOnEveryVoicedBlock) {
  // Only the scripted probabilities matter here. The hold resets to 15 on each voiced block and
  // drops by one per unvoiced block while active, so 1, 0, 0, 1, 0 gives 15, 14, 13, 15, 14.
  VadEffect effect(kVoiceOnly, std::make_unique<ScriptedEstimator>(per_block({1, 0, 0, 1, 0}), nullptr));
  const uint64_t expected_hold[] = {15, 14, 13, 15, 14};
  for (uint64_t hold : expected_hold) {
    feed(effect, tagged_block(0));
    EXPECT_TRUE(effect.is_active());
    EXPECT_EQ(effect.hold(), hold);
  }
}

TEST(VadEffect, ThresholdsDependOnTheStateBeforeTheBlock) {
  struct Case {
    std::vector<float> probabilities;
    std::vector<bool> active_after;
  };
  // attack 0.9, release 0.8
  const Case cases[] = {
      {{0.85f, 0.85f, 0.85f}, {false, false, false}},           // not enough to activate
      {{0.9f}, {true}},                                        // equal to attack counts as voice
      {{0.95f, 0.85f, 0.8f}, {true, true, true}},              // kept alive at and above release
      {{0.95f, 0.79f}, {true, true}},                          // below release: hold starts running
  };
  // While inactive, a block counts as voiced only at or above attack; while active, reaching
  // release is enough. Each case gets a fresh effect, so no state leaks between cases.
  for (const Case& c : cases) {
    VadEffect effect(VadProcessorConfig{SensitivityRange{0.9f, 0.8f}, std::nullopt},
                     std::make_unique<ScriptedEstimator>(per_block(c.probabilities), nullptr));
    for (std::size_t i = 0; i < c.probabilities.size(); ++i) {
      feed(effect, tagged_block(0));
      EXPECT_EQ(effect.is_active(), c.active_after[i]) << "p = " << c.probabilities[i];
    }
    // At or above release while active, the hold restarts at 15; one block below release takes it
    // to 14. The never-active 0.85 case enters neither branch.
    if (c.probabilities.back() >= 0.8f && effect.is_active()) {
      EXPECT_EQ(effect.hold(), 15u);
    }
    if (c.probabilities.back() < 0.8f) {
      EXPECT_EQ(effect.hold(), 14u);
    }
  }
}

TEST(VadEffect, ProbabilityIsTheLargerOfTheTwoHalvesOnADownmixAtSixteenBitScale) {
  ScriptedEstimator::Log log;
  // The first block's halves score 0.2 and 0.7. The second block's halves score -3.0 and 0.1, so
  // their maximum of 0.1 is below 0.5.
  VadEffect effect(kVoiceOnly, std::make_unique<ScriptedEstimator>(std::deque<float>{0.2f, 0.7f, -3.0f, 0.1f}, &log));
  AudioBlock block;
  auto samples = block.samples();
  // Interleaved stereo: left is a constant 0.25 and right is a ramp i / 1024 over the kMonoHalf
  // frames.
  for (std::size_t i = 0; i < kMonoHalf; ++i) {
    samples[2 * i] = 0.25f;
    samples[2 * i + 1] = static_cast<float>(i) / 1024.0f;
  }
  feed(effect, std::move(block));
  EXPECT_TRUE(effect.is_active());  // max(0.2, 0.7) >= 0.5
  ASSERT_EQ(log.frames.size(), 2u);
  for (std::size_t half = 0; half < 2; ++half) {
    ASSERT_EQ(log.frames[half].size(), 480u);
    for (std::size_t i = 0; i < 480; ++i) {
      // Each frame reaches the estimator as (L + R) * 0.5 at 16-bit scale. Frame 0 gives 0.125 *
      // 32768 = 4096; frame 480, the first of the second half, gives (0.25 + 0.46875) * 0.5 *
      // 32768 = 11776.
      const std::size_t n = half * 480 + i;
      EXPECT_EQ(log.frames[half][i], (0.25f + static_cast<float>(n) / 1024.0f) * 0.5f * 32768.0f) << n;
    }
  }
  feed(effect, tagged_block(1));  // max(0, -3, 0.1) < 0.5: hold runs
  EXPECT_EQ(effect.hold(), 14u);
}

// The gate level is 20 * log10 of the RMS over all samples. All 0.5 gives about -6.02 dBFS;
// alternating 0.3 and -0.4 gives RMS sqrt(0.125) ≈ 0.354, about -9.03 dBFS.
TEST(VadEffect, VolumeGateLevelIsTheBlocksRmsInDbfs) {
  AudioBlock half_scale;
  for (float& s : half_scale.samples()) s = 0.5f;
  EXPECT_NEAR(block_level_dbfs(half_scale), 20.0 * std::log10(0.5), 1e-5);
  AudioBlock mixed;
  for (std::size_t i = 0; i < kBlockSamples; ++i) mixed.samples()[i] = i % 2 ? 0.3f : -0.4f;
  EXPECT_NEAR(block_level_dbfs(mixed), 20.0 * std::log10(std::sqrt((0.09 + 0.16) / 2)), 1e-5);
  // All zero: the smallest normal f32, never -infinity.
  const float floor = block_level_dbfs(AudioBlock());
  // All zero means RMS 0, which is clamped to the smallest normal float, giving about -758.6. The
  // exact comparison pins that formula.
  EXPECT_EQ(floor, 20.0f * std::log10(std::numeric_limits<float>::min()));
  EXPECT_NEAR(floor, -758.6, 0.05);
  // Samples that are not finite count as zero.
  AudioBlock poisoned;
  for (float& s : poisoned.samples()) s = 0.5f;
  poisoned.samples()[7] = NAN;
  poisoned.samples()[8] = INFINITY;
  AudioBlock zeroed;
  for (float& s : zeroed.samples()) s = 0.5f;
  zeroed.samples()[7] = 0.0f;
  zeroed.samples()[8] = 0.0f;
  // NaN and infinity at samples 7 and 8 give the same level as zeros there, so the level stays
  // finite.
  EXPECT_EQ(block_level_dbfs(poisoned), block_level_dbfs(zeroed));
}

TEST(VadEffect, VolumeGatePassesAtItsThresholdWithoutDelay) {
  AudioBlock probe = tagged_block(0, 0.1f);
  const float level = block_level_dbfs(probe);
  struct Case {
    float attack;
    bool voiced;
  };
  // Sample 0 of the probe holds tag 0, so its level is a little below -20 dBFS. An attack equal to
  // the level passes, because the comparison is inclusive; one float step toward 0 fails; -60
  // passes and 0 fails. Release never matters, since each effect is fresh and sees one block.
  const Case cases[] = {{level, true}, {std::nextafter(level, 0.0f), false}, {-60.0f, true}, {0.0f, false}};
  for (const Case& c : cases) {
    VadEffect effect(VadProcessorConfig{std::nullopt, SensitivityRange{c.attack, -100.0f}},
                     std::make_unique<ScriptedEstimator>(std::deque<float>{}, nullptr));
    // Only the gate on: no pre-roll, the block leaves at once.
    EXPECT_EQ(feed(effect, tagged_block(0, 0.1f)), (Released{0, !c.voiced})) << c.attack;
    EXPECT_EQ(effect.is_active(), c.voiced);
  }
}

TEST(VadEffect, OneFailingDetectorIsEnoughForSilence) {
  struct Case {
    float probability;
    float level;
    bool voiced;
  };
  // Voiced needs both probability >= 0.5 and level >= -40 dBFS. Amplitude 0.1 is near -20 dBFS and
  // 0.0001 near -80 dBFS, so only the first case is voiced.
  const Case cases[] = {{0.9f, 0.1f, true}, {0.9f, 0.0001f, false}, {0.1f, 0.1f, false}, {0.1f, 0.0001f, false}};
  for (const Case& c : cases) {
    VadEffect effect(VadProcessorConfig{SensitivityRange{0.5f, 0.5f}, SensitivityRange{-40.0f, -40.0f}},
                     std::make_unique<ScriptedEstimator>(per_block({c.probability}), nullptr));
    feed(effect, tagged_block(0, c.level));
    EXPECT_EQ(effect.is_active(), c.voiced) << c.probability << " " << c.level;
  }
}

TEST(VadEffect, BothDetectorsOffPassesEveryBlockVoiced) {
  ScriptedEstimator::Log log;
  // The empty config turns both detectors off: the estimator is never asked, nothing is queued,
  // and each block comes straight back stamped voiced.
  VadEffect effect(VadProcessorConfig{}, std::make_unique<ScriptedEstimator>(std::deque<float>{}, &log));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(feed(effect, tagged_block(i)), (Released{i, false}));
  EXPECT_TRUE(log.frames.empty());
  EXPECT_EQ(effect.queued(), 0u);
}

TEST(VadEffect, EmptySlotReleasesQueuedBlocksBeyondThePreRoll) {
  VadEffect effect(kVoiceOnly, std::make_unique<ScriptedEstimator>(per_block({0, 0, 1}), nullptr));
  EXPECT_EQ(feed(effect, tagged_block(0)), std::nullopt);
  EXPECT_EQ(feed(effect, tagged_block(1)), std::nullopt);
  // While inactive, an empty call releases nothing and both queued blocks stay.
  EXPECT_EQ(feed(effect, std::nullopt), std::nullopt);  // inactive: two stay
  // Block 2 scores 1, 1, turns the effect active and releases block 0.
  EXPECT_EQ(feed(effect, tagged_block(2)), (Released{0, false}));
  // Active: the queue may run dry.
  EXPECT_EQ(feed(effect, std::nullopt), (Released{1, false}));
  EXPECT_EQ(feed(effect, std::nullopt), (Released{2, false}));
  // While active, each empty call releases one queued block until none is left.
  EXPECT_EQ(feed(effect, std::nullopt), std::nullopt);
  EXPECT_TRUE(effect.is_active());
  EXPECT_EQ(effect.hold(), 15u);  // empty calls score nothing
}

TEST(VadEffect, TurningTheVoiceDetectorOffKeepsTheDelay) {
  log::CaptureSink capture;
  VadEffect effect(kVoiceOnly, std::make_unique<ScriptedEstimator>(std::deque<float>{}, nullptr));
  feed(effect, tagged_block(0));
  feed(effect, tagged_block(1));
  // The new config is logged, but the state and the two queued blocks are left alone.
  effect.set_config(VadProcessorConfig{});
  EXPECT_TRUE(capture.contains(log::Level::Debug, kTarget,
                               "applying vad config; VadProcessorConfig { voice_activity: None, volume_gate: None }"));
  EXPECT_FALSE(effect.is_active());  // state stays until a block is scored
  // Under the empty config each block scores voiced, so the effect turns active. The queue still
  // holds two, so call i returns block i - 2.
  for (int i = 2; i < 6; ++i) {
    // The first block scored switches to active; every release is marked voiced.
    EXPECT_EQ(feed(effect, tagged_block(i)), (Released{i - 2, false}));
    EXPECT_EQ(effect.queued(), 2u);
  }
}

// buffer_size counts queued blocks (1 after one block fed while inactive), and keys appear in
// alphabetical order. Floats print as their double value, so 0.9f becomes 0.8999999761581421, and
// NaN prints as null. set_config keeps the queue, so buffer_size stays 1.
TEST(VadEffect, SettingsAsJson) {
  VadEffect effect(VadProcessorConfig{SensitivityRange{0.5f, 0.25f}, std::nullopt},
                   std::make_unique<ScriptedEstimator>(std::deque<float>{}, nullptr));
  feed(effect, tagged_block(0));
  EXPECT_EQ(effect.config(),
            R"({"buffer_size":1,"type":"vad","voice_activity":{"attack_threshold":0.5,"release_threshold":0.25},)"
            R"("volume_gate":null})");
  effect.set_config(VadProcessorConfig{std::nullopt, SensitivityRange{-40.0f, NAN}});
  EXPECT_EQ(effect.config(),
            R"({"buffer_size":1,"type":"vad","voice_activity":null,)"
            R"("volume_gate":{"attack_threshold":-40.0,"release_threshold":null}})");
  effect.set_config(VadProcessorConfig{SensitivityRange{0.9f, 0.8f}, std::nullopt});
  EXPECT_EQ(effect.config(),
            R"({"buffer_size":1,"type":"vad","voice_activity":{"attack_threshold":0.8999999761581421,)"
            R"("release_threshold":0.800000011920929},"volume_gate":null})");
}

// The debug log uses its own format: shortest floats such as 0.9, None for a detector that is off,
// and NaN and -inf spelled out.
TEST(VadEffect, LogsItsConfigurationAtCreation) {
  log::CaptureSink capture;
  VadEffect effect(VadProcessorConfig{SensitivityRange{0.9f, 0.8f}, SensitivityRange{-40.0f, -45.5f}},
                   std::make_unique<ScriptedEstimator>(std::deque<float>{}, nullptr));
  EXPECT_TRUE(capture.contains(
      log::Level::Debug, kTarget,
      "initializing vad; VadProcessorConfig { voice_activity: SensitivityRange { attack_threshold: 0.9, "
      "release_threshold: 0.8 }, volume_gate: SensitivityRange { attack_threshold: -40.0, release_threshold: -45.5 } }"));
  effect.set_config(VadProcessorConfig{SensitivityRange{NAN, -INFINITY}, std::nullopt});
  EXPECT_TRUE(capture.contains(log::Level::Debug, kTarget,
                               "applying vad config; VadProcessorConfig { voice_activity: SensitivityRange { "
                               "attack_threshold: NaN, release_threshold: -inf }, volume_gate: None }"));
}

// Built without an estimator, VadEffect uses its real one. The slots are filled and the first 10
// calls run before the scope opens. The remaining 30 calls must not reach the replaced operator
// new at all.
TEST(VadEffect, SteadyStateAllocatesNothingButItsBlocks) {
  VadEffect effect(kVoiceOnly);  // the real estimator
  std::vector<BlockSlot> slots;
  for (int i = 0; i < 40; ++i) slots.emplace_back(tagged_block(i, 0.01f * static_cast<float>(i % 7)));
  for (int i = 0; i < 10; ++i) effect.process(slots[static_cast<std::size_t>(i)]);
  const lumo::testing::AllocationScope scope;
  for (int i = 10; i < 40; ++i) effect.process(slots[static_cast<std::size_t>(i)]);
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace lumo::audio
