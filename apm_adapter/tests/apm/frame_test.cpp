// Frames, result codes, stream delay and the echo-canceller rebuild.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lumo/apm_adapter/processor.hpp"
#include "lumo/testing/audio.hpp"
#include "module.hpp"

namespace lumo::apm {
namespace {

using lumo::testing::uniform_noise;

// The off value of bytes 6 and 7.
constexpr uint8_t N = 0xff;
// A byte 5 of 2 selects no gain controller, so every module component is off.
const ApmConfig kAllOff = ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, N, N});
// Only byte 3 is set, so the echo canceller is the one component on and the module is built with
// its factory.
const ApmConfig kEchoOnly = ApmConfig::from_bytes({0, 0, 0, 1, 0, 2, N, N});
// Every on/off byte is set, gain byte 1 selects the second controller, detection mode is 0 and
// noise level is 2.
const ApmConfig kEverything = ApmConfig::from_bytes({1, 1, 1, 1, 1, 1, 0, 2});

TEST(ApmFrames, WrongLengthIsBadDataLengthAndLeavesSliceUnchanged) {
  auto processor = ApmProcessor::create(kEverything);
  // One sample short, one sample long, empty, and double length; each must fail the length check
  // before the module is touched.
  for (size_t length : {size_t{959}, size_t{961}, size_t{0}, size_t{1920}}) {
    SCOPED_TRACE(length);
    const std::vector<float> original = uniform_noise(length, 7);
    std::vector<float> capture = original;
    auto c = processor->process_capture(capture);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ApmProcessorError::BadDataLength);
    // The slice still equals its original, because the length check returns before any copy.
    EXPECT_EQ(capture, original);

    std::vector<float> render = original;
    auto r = processor->process_render(render);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApmProcessorError::BadDataLength);
    EXPECT_EQ(render, original);
  }
}

// The mended behaviour: with every component off no echo canceller is injected, so both paths
// hand the audio back bit for bit.
TEST(ApmFrames, AllOffPassesAudioThroughBitIdentical) {
  auto processor = ApmProcessor::create(kAllOff);
  EXPECT_FALSE(processor->impl().has_echo_canceller);
  // A stream delay is set even though no echo canceller is present to use it.
  processor->set_stream_delay(stream_delay_from_ms(40));
  // 100 frames per path, with separate seeds for render and capture on every frame.
  for (uint32_t frame = 0; frame < 100; ++frame) {
    const std::vector<float> render_in = uniform_noise(kFrameSamples, 1000 + frame);
    const std::vector<float> capture_in = uniform_noise(kFrameSamples, 5000 + frame, 0.9f);
    std::vector<float> render = render_in;
    std::vector<float> capture = capture_in;
    ASSERT_TRUE(processor->process_render(render));
    ASSERT_TRUE(processor->process_capture(capture));
    ASSERT_EQ(render, render_in) << "frame " << frame;
    ASSERT_EQ(capture, capture_in) << "frame " << frame;
  }
}

TEST(ApmFrames, ChannelsStayApart) {
  // Left carries a signal, right silence: the right channel must come back silent.
  auto processor = ApmProcessor::create(ApmConfig::from_bytes({0, 1, 0, 0, 0, 2, N, 1}));
  std::vector<float> frame(kFrameSamples);
  for (int k = 0; k < 50; ++k) {
    for (size_t i = 0; i < kFrameSamples / 2; ++i) {
      // A 440 Hz sine at amplitude 0.3; the index k*480+i keeps the phase continuous across the 50
      // frames.
      frame[2 * i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(k * 480 + i) / 48000.0f);
      frame[2 * i + 1] = 0.0f;
    }
    ASSERT_TRUE(processor->process_capture(frame));
  }
  // Energies of the last processed frame only. A 0.3 sine over 480 samples sums to about 480 ×
  // 0.045 = 21.6, well above the bound of 1.
  float left = 0.0f;
  float right = 0.0f;
  for (size_t i = 0; i < kFrameSamples / 2; ++i) {
    left += frame[2 * i] * frame[2 * i];
    right += frame[2 * i + 1] * frame[2 * i + 1];
  }
  EXPECT_GT(left, 1.0f);
  // Any signal leaking from left into right would raise this sum above the tiny bound.
  EXPECT_LT(right, 1e-6f);
}

TEST(ApmErrors, NamesAndTexts) {
  struct Case {
    int code;
    std::string_view name;
    std::string_view text;
  };
  // Codes 14 and 255 lie outside the tables and must read as code 1.
  const Case cases[] = {
      {0, "NoError", "Ok"},
      {1, "Unspecified", "The given chunk size is not valid"},
      {2, "CreationFailed", "Creation failed"},
      {3, "UnsupportedComponent", "This component is not supported"},
      {4, "UnsupportedFunction", "This function is not supported"},
      {5, "NullPointer", "Null pointer in one of the buffers encountered"},
      {6, "BadParameter", "The given parameter is invalid"},
      {7, "BadSampleRate", "The given sample rate is not valid"},
      {8, "BadDataLength", "The data length is invalid"},
      {9, "BadNumberChannels", "Invalid number of channels"},
      {10, "File", "File error"},
      {11, "StreamParameterNotSet", "The parameter on the stream is not set"},
      {12, "NotEnabled", "Not enabled"},
      {13, "BadStreamParameter", "The given stream parameter is invalid"},
      {14, "Unspecified", "The given chunk size is not valid"},
      {255, "Unspecified", "The given chunk size is not valid"},
  };
  for (const Case& c : cases) {
    const auto code = static_cast<ApmProcessorError>(c.code);
    EXPECT_EQ(name(code), c.name) << c.code;
    EXPECT_EQ(message(code), c.text) << c.code;
  }
}

TEST(ApmErrors, ModuleResultsMapToCodes) {
  EXPECT_EQ(code_from_module_result(0), ApmProcessorError::NoError);
  EXPECT_EQ(code_from_module_result(-8), ApmProcessorError::BadDataLength);
  // The module's only warning still counts as a failure.
  EXPECT_EQ(code_from_module_result(-13), ApmProcessorError::BadStreamParameter);
  EXPECT_EQ(code_from_module_result(-14), ApmProcessorError::Unspecified);
  EXPECT_EQ(code_from_module_result(1), ApmProcessorError::Unspecified);
  // INT32_MIN exercises the range check that runs before the negation.
  EXPECT_EQ(code_from_module_result(INT32_MIN), ApmProcessorError::Unspecified);
}

TEST(ApmStreamDelay, Conversions) {
  struct Case {
    StreamDelay delay;
    int ms;
  };
  // Rows at the 2^31 ms boundary and far beyond it; the UINT64_MAX rows hit the seconds guard
  // before any multiplication.
  const Case cases[] = {
      {{0, 0}, 0},
      {{1, 500000000}, 1500},
      {{0, 999999}, 0},  // whole milliseconds, rounded down
      {{0, 1999999}, 1},
      {{2147483, 647000000}, 2147483647},  // 2^31 - 1 ms
      {{2147483, 648000000}, 0},           // 2^31 ms
      {{2147484, 0}, 0},
      {{UINT64_MAX, 999999999}, 0},
      {{UINT64_MAX / 1000, 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_delay_ms(c.delay), c.ms) << c.delay.seconds << " s " << c.delay.nanoseconds << " ns";
  }
}

TEST(ApmStreamDelay, FromMilliseconds) {
  struct Case {
    uint64_t ms;
    uint64_t seconds;
    uint32_t nanoseconds;
    int module_ms;
  };
  // UINT64_MAX ends in 615 ms, hence 615000000 ns; its seconds part alone is over the limit, so
  // the module value is 0.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1500, 1, 500000000, 1500},
      {999, 0, 999000000, 999},
      {2147483647, 2147483, 647000000, 2147483647},
      {2147483648, 2147483, 648000000, 0},
      {UINT64_MAX, UINT64_MAX / 1000, 615000000, 0},
  };
  for (const Case& c : cases) {
    const StreamDelay d = stream_delay_from_ms(c.ms);
    EXPECT_EQ(d.seconds, c.seconds) << c.ms;
    EXPECT_EQ(d.nanoseconds, c.nanoseconds) << c.ms;
    EXPECT_EQ(stream_delay_ms(d), c.module_ms) << c.ms;
  }
}

TEST(ApmStreamDelay, ReachesTheModule) {
  auto processor = ApmProcessor::create(kEchoOnly);
  // The test reads the module's own stored delay to confirm that the value arrived.
  processor->set_stream_delay(stream_delay_from_ms(120));
  EXPECT_EQ(processor->impl().module->stream_delay_ms(), 120);
  EXPECT_EQ(processor->impl().stream_delay_ms, 120);
  // Exactly 2^31 ms is out of range: it arrives at the module as 0, and the processor records 0
  // too.
  processor->set_stream_delay(stream_delay_from_ms(uint64_t{1} << 31));
  EXPECT_EQ(processor->impl().module->stream_delay_ms(), 0);
  EXPECT_EQ(processor->impl().stream_delay_ms, 0);
}

// Switching the echo canceller rebuilds the module (with the last delay); other changes apply in
// place.
TEST(ApmEchoCanceller, SwitchingRebuildsWithLastDelay) {
  auto processor = ApmProcessor::create(kAllOff);
  processor->set_stream_delay(stream_delay_from_ms(80));
  auto* first = processor->impl().module.get();

  // Noise suppression alone leaves the echo byte off, so the configuration is applied in place and
  // the module pointer stays.
  processor->apply_config(ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, N, 2}));  // noise suppression only
  EXPECT_EQ(processor->impl().module.get(), first);

  processor->apply_config(kEchoOnly);
  auto* second = processor->impl().module.get();
  EXPECT_NE(second, first);
  EXPECT_TRUE(processor->impl().has_echo_canceller);
  // The new module received the 80 ms recorded before the rebuild.
  EXPECT_EQ(second->stream_delay_ms(), 80);
  std::vector<float> frame = uniform_noise(kFrameSamples, 3);
  // Both paths still accept frames after the rebuild.
  EXPECT_TRUE(processor->process_render(frame));
  EXPECT_TRUE(processor->process_capture(frame));

  // Other bytes change but echo stays on, so there is no rebuild.
  processor->apply_config(ApmConfig::from_bytes({0, 1, 0, 1, 0, 1, N, 3}));  // echo stays on
  EXPECT_EQ(processor->impl().module.get(), second);

  // Switching echo off rebuilds once more, again restoring the 80 ms.
  processor->apply_config(kAllOff);
  EXPECT_NE(processor->impl().module.get(), second);
  EXPECT_FALSE(processor->impl().has_echo_canceller);
  EXPECT_EQ(processor->impl().module->stream_delay_ms(), 80);
  // With the canceller gone the audio passes bit for bit again.
  for (uint32_t k = 0; k < 20; ++k) {
    const std::vector<float> in = uniform_noise(kFrameSamples, 50 + k);
    std::vector<float> render = in;
    std::vector<float> capture = in;
    ASSERT_TRUE(processor->process_render(render));
    ASSERT_TRUE(processor->process_capture(capture));
    // Only the capture output is compared here; render is processed but not checked.
    ASSERT_EQ(capture, in);
  }
}

TEST(ApmEchoCanceller, RebuildWithoutDelaySetLeavesModuleDefault) {
  auto processor = ApmProcessor::create(kAllOff);
  processor->apply_config(kEchoOnly);
  // No delay was ever set, so nothing is restored and the module reports 0.
  EXPECT_FALSE(processor->impl().stream_delay_ms.has_value());
  EXPECT_EQ(processor->impl().module->stream_delay_ms(), 0);
}

TEST(ApmDetectionStage, DecidesOnCapturedChannelZero) {
  // Detection mode 0, with every module component off.
  auto processor = ApmProcessor::create(ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, 0, N}));
  std::vector<float> frame(kFrameSamples, 0.0f);
  for (int k = 0; k < 20; ++k) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    ASSERT_TRUE(processor->process_capture(frame));
  }
  // After 20 silent frames the detector must not report voice.
  EXPECT_FALSE(processor->impl().detection->last_decision());

  // A loud voiced sound: harmonics of 150 Hz.
  bool voiced = false;
  for (int k = 0; k < 50; ++k) {
    for (size_t i = 0; i < kFrameSamples / 2; ++i) {
      const float t = static_cast<float>(k * 480 + i) / 48000.0f;
      float v = 0.0f;
      // Twelve harmonics of 150 Hz at 0.06 each, so the peak is at most 0.72; the same signal goes
      // to both channels.
      for (int h = 1; h <= 12; ++h) v += 0.06f * std::sin(2.0f * 3.14159265f * 150.0f * static_cast<float>(h) * t);
      frame[2 * i] = v;
      frame[2 * i + 1] = v;
    }
    ASSERT_TRUE(processor->process_capture(frame));
    // One frame judged as voice among the 50 is enough for the test to pass.
    voiced = voiced || processor->impl().detection->last_decision();
  }
  EXPECT_TRUE(voiced);
}

}  // namespace
}  // namespace lumo::apm
