/*
 * Tests the audio effect pipeline: an ordered list of effects that process() runs in turn over one
 * block slot, where each effect may change, hold back or release a block. Effects are added at a
 * list index and then found, moved, removed and configured through the nonzero id that insertion
 * returns. The test effects scale samples, queue blocks, pose as built-in kinds while counting
 * calls, or throw. The tests cover run order, index and id errors, which kinds still run once a
 * block is held back, an exception leaving the pipeline poisoned and emptied, and configuration
 * from another thread landing between blocks.
 */
#include "lumo/media/audio/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "lumo/media/audio/json.hpp"

namespace lumo::audio {
namespace {

// Multiplies every sample by a gain and records how often it saw a block.
class GainEffect : public CustomEffect {
 public:
  // calls may be null; when given, it is bumped on every process call, including calls with an
  // empty slot, before the gain is applied.
  explicit GainEffect(float gain, int* calls = nullptr) : gain_(gain), calls_(calls) {}
  void process(BlockSlot& slot) override {
    if (calls_) ++*calls_;
    if (!slot) return;
    for (float& s : slot->samples()) s *= gain_;
  }
  std::string config() const override {
    return json::Object().set("type", json::string("gain")).set("gain", json::number(gain_)).str();
  }
  float gain_;
  int* calls_;
};

// Holds back `depth` blocks, like a pre-roll queue.
class DelayEffect : public CustomEffect {
 public:
  explicit DelayEffect(size_t depth) : depth_(depth) {}
  // Queues an incoming block, empties the slot, and releases the oldest block once more than
  // depth_ are queued. With depth 2, the first two calls return empty and the third returns the
  // first block.
  void process(BlockSlot& slot) override {
    if (slot) queue_.push_back(std::move(*slot));
    slot.reset();
    if (queue_.size() > depth_) {
      slot.emplace(std::move(queue_.front()));
      queue_.erase(queue_.begin());
    }
  }
  std::string config() const override {
    // buffer_size reports how many blocks are queued, not depth_.
    return json::Object().set("type", json::string("delay")).set("buffer_size", json::unsigned_integer(queue_.size())).str();
  }
  size_t depth_;
  std::vector<AudioBlock> queue_;
};

// Pretends to be a built-in kind, counting its calls.
class FakeKindEffect : public Effect {
 public:
  FakeKindEffect(EffectType type, int* calls) : type_(type), calls_(calls) {}
  EffectType type() const noexcept override { return type_; }
  void process(BlockSlot& slot) override {
    // Any kind other than Vad must be called only with a block present; the assertion fails the
    // test if the pipeline hands it an empty slot.
    ASSERT_TRUE(type_ == EffectType::Vad || slot.has_value());
    ++*calls_;
  }
  std::string config() const override { return json::Object().set("type", json::string("fake")).str(); }
  EffectType type_;
  int* calls_;
};

class ThrowingEffect : public CustomEffect {
 public:
  // Throws on every call, to drive the pipeline into its poisoned state.
  void process(BlockSlot&) override { throw std::runtime_error("broken effect"); }
  std::string config() const override { return "{}"; }
};

// Fills every sample of a default block with value; the tests read index 1919 as its last sample.
AudioBlock block_of(float value) {
  AudioBlock b;
  for (float& s : b.samples()) s = value;
  return b;
}

TEST(Pipeline, EmptyPipelinePassesBlocksAndDumpsEmptyArray) {
  auto p = Pipeline::create();
  BlockSlot slot = block_of(0.25f);
  slot->is_silent = true;
  // With no effects, the block comes back untouched, silent flag included.
  ASSERT_TRUE(p->process(slot));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->samples()[1919], 0.25f);
  EXPECT_TRUE(slot->is_silent);
  EXPECT_EQ(p->dump(), "[]");
  EXPECT_EQ(p->effect_count(), 0u);
}

TEST(Pipeline, EffectsRunInListOrder) {
  auto p = Pipeline::create();
  auto a = p->insert_effect(0, std::make_unique<GainEffect>(2.0f));
  auto b = p->insert_effect(1, std::make_unique<GainEffect>(3.0f));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, 0u);
  EXPECT_NE(*b, 0u);
  // The dump is a JSON array of each effect's config() in list order.
  EXPECT_EQ(p->dump(), R"([{"gain":2.0,"type":"gain"},{"gain":3.0,"type":"gain"}])");
  BlockSlot slot = block_of(1.0f);
  ASSERT_TRUE(p->process(slot));
  // 1.0 × 2 × 3 = 6, with the effect at index 0 running first.
  EXPECT_EQ(slot->samples()[0], 6.0f);
}

TEST(Pipeline, InsertBoundsAndIdsAreNeverZero) {
  auto p = Pipeline::create();
  ASSERT_TRUE(p->insert_effect(0, std::make_unique<GainEffect>(1.0f)));
  // Index 2 is past the end of a one-effect list. Insertion accepts indexes up to the count (here
  // 1), which the message reports as max.
  auto bad = p->insert_effect(2, std::make_unique<GainEffect>(1.0f));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), PipelineError::Kind::IndexOutOfBounds);
  EXPECT_EQ(bad.error().message(), "index 2 out of bounds for index (max: 1)");
  for (int i = 0; i < 1000; ++i) {
    // A thousand draws all fall in 1 to 2^31 − 1.
    uint32_t id = next_effect_id();
    EXPECT_NE(id, 0u);
    EXPECT_LT(id, 1u << 31);
  }
}

TEST(Pipeline, MoveEffectTable) {
  struct Case {
    int moved;  // 0 = A, 1 = B, 2 = C
    size_t new_index;
    const char* expected;
  };
  // new_index counts positions in the list before removal, and the moved effect lands just before
  // the effect that held that index, or at the end for 3. So moving A to 2 puts it before C,
  // giving BAC, while moving A to 1 leaves ABC.
  const Case cases[] = {
      {0, 0, "ABC"}, {0, 1, "ABC"}, {0, 2, "BAC"}, {0, 3, "BCA"}, {2, 0, "CAB"}, {2, 3, "ABC"}, {1, 0, "BAC"}, {1, 3, "ACB"},
  };
  for (const auto& c : cases) {
    auto p = Pipeline::create();
    uint32_t ids[3];
    for (int i = 0; i < 3; ++i) ids[i] = *p->insert_effect(static_cast<size_t>(i), std::make_unique<GainEffect>(static_cast<float>(i)));
    ASSERT_TRUE(p->move_effect(ids[c.moved], c.new_index));
    std::string order;
    for (size_t i = 0; i < 3; ++i) {
      // The order is rebuilt by mapping each index's id back to its letter, and get_effect_index
      // must agree for every id.
      uint32_t id = *p->get_effect_id(i);
      for (int k = 0; k < 3; ++k) {
        if (ids[k] == id) order += static_cast<char>('A' + k);
      }
      EXPECT_EQ(*p->get_effect_index(id), i);
    }
    EXPECT_EQ(order, c.expected) << "move " << c.moved << " to " << c.new_index;
  }
}

TEST(Pipeline, LookupErrors) {
  auto p = Pipeline::create();
  // On an empty list, new_index 0 is in range, so the call fails on the id. new_index 1 exceeds
  // the count of 0, and that bounds error is reported before the id lookup.
  auto m0 = p->move_effect(7, 0);
  ASSERT_FALSE(m0);
  EXPECT_EQ(m0.error().message(), "effect with id 7 not found");
  auto m1 = p->move_effect(7, 1);
  ASSERT_FALSE(m1);
  EXPECT_EQ(m1.error().message(), "index 1 out of bounds for new_index (max: 0)");
  auto g = p->get_effect_id(0);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "index 0 out of bounds for index (max: 0)");
  EXPECT_FALSE(p->remove_effect(7));
  EXPECT_FALSE(p->get_effect_index(7));
  EXPECT_FALSE(p->get_effect_type(7));
}

TEST(Pipeline, RemoveAndTypes) {
  auto p = Pipeline::create();
  int calls = 0;
  uint32_t vad = *p->insert_effect(0, std::make_unique<FakeKindEffect>(EffectType::Vad, &calls));
  uint32_t custom = *p->insert_effect(1, std::make_unique<GainEffect>(1.0f));
  EXPECT_EQ(*p->get_effect_type(vad), EffectType::Vad);
  EXPECT_EQ(*p->get_effect_type(custom), EffectType::Custom);
  // Removal shifts later effects down one index; removing the same id again fails.
  ASSERT_TRUE(p->remove_effect(vad));
  EXPECT_EQ(p->effect_count(), 1u);
  EXPECT_EQ(*p->get_effect_index(custom), 0u);
  EXPECT_FALSE(p->remove_effect(vad));
}

TEST(Pipeline, ConfigureChecksKind) {
  auto p = Pipeline::create();
  int calls = 0;
  uint32_t vad = *p->insert_effect(0, std::make_unique<FakeKindEffect>(EffectType::Vad, &calls));
  uint32_t gain = *p->insert_effect(1, std::make_unique<GainEffect>(1.0f));
  // The kind mismatch is caught before the callback runs, as the FAIL inside the callback shows.
  auto wrong = p->configure_effect<GainEffect>(vad, EffectType::Vi, [](GainEffect&) { FAIL(); });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), EffectConfigError::Kind::WrongEffectType);
  EXPECT_EQ(wrong.error().message(), "effect is not of type Vi");
  // An unknown id reports not found, whatever kind is requested.
  auto missing = p->configure_effect<GainEffect>(12345, EffectType::Vi, [](GainEffect&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "effect with id 12345 not found");
  // The callback edits the live effect in place, so the next process uses gain 4.
  ASSERT_TRUE(p->configure_effect<GainEffect>(gain, EffectType::Custom, [](GainEffect& g) { g.gain_ = 4.0f; }));
  BlockSlot slot = block_of(1.0f);
  ASSERT_TRUE(p->process(slot));
  EXPECT_EQ(slot->samples()[5], 4.0f);
}

TEST(Pipeline, HeldBackBlockSkipsLaterApmAndViButNotCustomOrVad) {
  auto p = Pipeline::create();
  int vi_calls = 0, apm_calls = 0, vad_calls = 0, custom_calls = 0;
  // After the delay, Vi and Apm run only when a block is present, while Vad and custom effects run
  // on every call. The delay holds the first two blocks, so the fake Vi and Apm effects each see
  // only the third call.
  ASSERT_TRUE(p->insert_effect(0, std::make_unique<DelayEffect>(2)));
  ASSERT_TRUE(p->insert_effect(1, std::make_unique<FakeKindEffect>(EffectType::Vi, &vi_calls)));
  ASSERT_TRUE(p->insert_effect(2, std::make_unique<FakeKindEffect>(EffectType::Apm, &apm_calls)));
  ASSERT_TRUE(p->insert_effect(3, std::make_unique<FakeKindEffect>(EffectType::Vad, &vad_calls)));
  ASSERT_TRUE(p->insert_effect(4, std::make_unique<GainEffect>(1.0f, &custom_calls)));
  for (int i = 0; i < 3; ++i) {
    BlockSlot slot = block_of(static_cast<float>(i));
    ASSERT_TRUE(p->process(slot));
    // Only the third call yields a block, and it is the first block, valued 0.
    EXPECT_EQ(slot.has_value(), i == 2);
    if (slot) {
      EXPECT_EQ(slot->samples()[0], 0.0f);  // the first block comes out first
    }
  }
  EXPECT_EQ(vi_calls, 1);
  EXPECT_EQ(apm_calls, 1);
  EXPECT_EQ(vad_calls, 3);
  EXPECT_EQ(custom_calls, 3);
}

TEST(Pipeline, ExceptionPoisonsForGood) {
  auto p = Pipeline::create();
  ASSERT_TRUE(p->insert_effect(0, std::make_unique<GainEffect>(1.0f)));
  uint32_t bad = *p->insert_effect(1, std::make_unique<ThrowingEffect>());
  BlockSlot slot = block_of(1.0f);
  // The exception propagates out of process, and the pipeline is left poisoned with no effects.
  EXPECT_THROW((void)p->process(slot), std::runtime_error);
  EXPECT_TRUE(p->is_poisoned());
  EXPECT_EQ(p->effect_count(), 0u);
  EXPECT_EQ(p->dump(), "[]");
  BlockSlot again = block_of(1.0f);
  auto r = p->process(again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lock poisoned");
  // Once poisoned, process fails and also empties the slot it was given.
  EXPECT_FALSE(again);
  // Every later operation, even one using an id from before, reports LockPoisoned.
  EXPECT_EQ(p->remove_effect(bad).error().kind(), PipelineError::Kind::LockPoisoned);
  EXPECT_EQ(p->get_effect_id(0).error().message(), "lock poisoned");
  EXPECT_EQ(p->insert_effect(0, std::make_unique<GainEffect>(1.0f)).error().message(), "lock poisoned");
  EXPECT_EQ(p->configure_effect<GainEffect>(bad, EffectType::Custom, [](GainEffect&) {}).error().message(),
            "lock poisoned");
}

TEST(Pipeline, ReconfigurationFromAnotherThreadIsSerialised) {
  auto p = Pipeline::create();
  uint32_t id = *p->insert_effect(0, std::make_unique<GainEffect>(1.0f));
  // The other thread flips the gain between -1 and 1 200 times while this thread processes 200
  // blocks.
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(p->configure_effect<GainEffect>(id, EffectType::Custom, [&](GainEffect& g) { g.gain_ = (i % 2) ? 1.0f : -1.0f; }));
    }
  });
  for (int i = 0; i < 200; ++i) {
    BlockSlot slot = block_of(1.0f);
    ASSERT_TRUE(p->process(slot));
    float first = slot->samples()[0];
    // Every sample equals the first, so a reconfiguration never lands in the middle of a block.
    for (float s : slot->samples()) ASSERT_EQ(s, first);  // one gain for the whole block
  }
  t.join();
}

}  // namespace
}  // namespace lumo::audio
