/*
 * Runs the VAD effect inside a Pipeline, addressed by index on insert and by effect id afterwards.
 * dump() lists each effect's settings JSON in pipeline order. The tests check the messages for a
 * wrong type, an unknown id and an out-of-range index. Two cases send blocks through
 * pipeline->process: one with all-zero blocks, one with speech through the real estimator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lumo/common/format.hpp"
#include "lumo/media/audio/vad.hpp"
#include "lumo/testing/audio.hpp"

namespace lumo::audio {
namespace {

// A second effect of another type, so set_vad_config can be aimed at something that is not a VAD.
class PassThrough : public CustomEffect {
 public:
  void process(BlockSlot&) override {}
  std::string config() const override { return R"({"type":"custom"})"; }
};

const VadProcessorConfig kDefaultish{SensitivityRange{0.7f, 0.5f}, SensitivityRange{-50.0f, -60.0f}};

TEST(VadInPipeline, InsertReconfigureAndDump) {
  auto pipeline = Pipeline::create();
  auto id = insert_vad(*pipeline, 0, kDefaultish);
  ASSERT_TRUE(id);
  auto other = pipeline->insert_effect(1, std::make_unique<PassThrough>());
  ASSERT_TRUE(other);
  EXPECT_EQ(*pipeline->get_effect_type(*id), EffectType::Vad);
  // buffer_size is 0 because no block has been processed yet; 0.7f prints as its double value.
  EXPECT_EQ(pipeline->dump(),
            R"([{"buffer_size":0,"type":"vad","voice_activity":{"attack_threshold":0.699999988079071,)"
            R"("release_threshold":0.5},"volume_gate":{"attack_threshold":-50.0,"release_threshold":-60.0}},)"
            R"({"type":"custom"}])");

  ASSERT_TRUE(set_vad_config(*pipeline, *id, VadProcessorConfig{}));
  EXPECT_EQ(pipeline->dump(),
            R"([{"buffer_size":0,"type":"vad","voice_activity":null,"volume_gate":null},{"type":"custom"}])");

  auto wrong = set_vad_config(*pipeline, *other, VadProcessorConfig{});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "effect is not of type Vad");
  // Flipping one bit of a valid id gives an id no effect here has, and the message echoes it.
  auto missing = set_vad_config(*pipeline, *id ^ 0x40000000u, VadProcessorConfig{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), lumo::format("effect with id {} not found", *id ^ 0x40000000u));

  auto out_of_range = insert_vad(*pipeline, 5, kDefaultish);
  ASSERT_FALSE(out_of_range);
  // With two effects, the largest accepted index is 2, which appends; 5 is refused.
  EXPECT_EQ(out_of_range.error().message(), "index 5 out of bounds for index (max: 2)");
}

TEST(VadInPipeline, HoldsBackThePreRollAndStampsSilence) {
  auto pipeline = Pipeline::create();
  ASSERT_TRUE(insert_vad(*pipeline, 0, kDefaultish));
  // All-zero blocks score as silence. The first two stay in the pre-roll, later ones come out
  // stamped silent, and two remain queued at the end.
  for (int i = 0; i < 6; ++i) {
    BlockSlot slot{AudioBlock()};
    ASSERT_TRUE(pipeline->process(slot));
    if (i < 2) {
      EXPECT_FALSE(slot.has_value()) << i;
    } else {
      ASSERT_TRUE(slot.has_value()) << i;
      EXPECT_TRUE(slot->is_silent);
    }
  }
  EXPECT_NE(pipeline->dump().find(R"("buffer_size":2)"), std::string::npos);
}

// Speech between stretches of digital silence, through the real estimator: the silence before
// is stamped silent, speech switches the effect on, and it falls silent again after the hold.
TEST(VadInPipeline, SpeechBetweenSilencesWithTheRealEstimator) {
  const std::vector<float>& speech = lumo::testing::speech_sample();
  ASSERT_FALSE(speech.empty());
  // 48000 zeros are 50 blocks of kMonoHalf frames on each side of the speech. Each mono sample
  // goes to both channels, and a trailing partial block is never sent.
  std::vector<float> mono(48000, 0.0f);
  mono.insert(mono.end(), speech.begin(), speech.end());
  mono.resize(mono.size() + 48000, 0.0f);
  // A NaN burst inside the leading silence must not upset anything that follows.
  for (std::size_t i = 10000; i < 10100; ++i) mono[i] = NAN;

  auto pipeline = Pipeline::create();
  ASSERT_TRUE(insert_vad(*pipeline, 0, VadProcessorConfig{SensitivityRange{0.7f, 0.5f}, std::nullopt}));
  std::vector<bool> silent;  // per released block
  for (std::size_t start = 0; start + kMonoHalf <= mono.size(); start += kMonoHalf) {
    AudioBlock block;
    for (std::size_t i = 0; i < kMonoHalf; ++i) {
      block.samples()[2 * i] = mono[start + i];
      block.samples()[2 * i + 1] = mono[start + i];
    }
    BlockSlot slot{std::move(block)};
    ASSERT_TRUE(pipeline->process(slot));
    if (slot) silent.push_back(slot->is_silent);
  }
  const std::size_t lead_blocks = 48000 / kMonoHalf;  // 50 blocks of silence
  const std::size_t speech_blocks = speech.size() / kMonoHalf;
  // Releases come out in block order, so silent[i] is block i. The last three leading blocks may
  // leave voiced as pre-roll of the onset, so they are not checked.
  for (std::size_t i = 0; i + 3 < lead_blocks; ++i) EXPECT_TRUE(silent[i]) << "leading block " << i;
  std::size_t voiced = 0;
  for (std::size_t i = lead_blocks; i < lead_blocks + speech_blocks; ++i) voiced += silent[i] ? 0 : 1;
  EXPECT_GT(voiced, speech_blocks / 2);
  // The trailing silence is 50 blocks, of which the last two stay queued, so the last 20 released
  // blocks lie well past the 15-block hold.
  for (std::size_t i = silent.size() - 20; i < silent.size(); ++i) EXPECT_TRUE(silent[i]) << "trailing block " << i;
}

}  // namespace
}  // namespace lumo::audio
