// The packed configuration reaches the module exactly: for every row the module's own report
// (GetConfig) equals the module's defaults with the row's expected settings written over them.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "lumo/apm_adapter/processor.hpp"
#include "module.hpp"

// Rows name only the fields that differ from "off".
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lumo::apm {
namespace {

using Config = webrtc::AudioProcessing::Config;
using Level = Config::NoiseSuppression::Level;

// Which gain controller a row expects to be on; None means both are off.
enum class Gain { None, V1, V2 };

// One case: the eight packed bytes and the module settings they should produce. Fields a row
// leaves out default to off, with no noise suppression.
struct Row {
  std::array<uint8_t, 8> bytes;
  bool capture_level = false;
  bool high_pass = false;
  bool transient = false;
  bool echo = false;
  bool pre_amplifier = false;
  Gain gain = Gain::None;
  std::optional<Level> noise;
};

// Short for 0xff, the off value of bytes 6 and 7.
constexpr uint8_t N = 0xff;

// Written from the configuration table, independently of the adapter's own mapping.
Config expected_config(const Row& row) {
  // Starts from the module's defaults, so fields the adapter never touches must still match what
  // the module reports.
  Config c;  // the module's defaults
  c.pipeline.multi_channel_render = true;
  c.pipeline.multi_channel_capture = true;
  c.capture_level_adjustment.enabled = row.capture_level;
  c.capture_level_adjustment.pre_gain_factor = 1.0f;
  c.capture_level_adjustment.post_gain_factor = 1.0f;
  c.high_pass_filter.enabled = row.high_pass;
  c.high_pass_filter.apply_in_full_band = true;
  c.transient_suppression.enabled = row.transient;
  c.echo_canceller.enabled = row.echo;
  c.echo_canceller.mobile_mode = false;
  c.echo_canceller.enforce_high_pass_filtering = false;
  c.pre_amplifier.enabled = row.pre_amplifier;
  c.pre_amplifier.fixed_gain_factor = 1.0f;
  if (row.gain == Gain::V1) {
    c.gain_controller1.enabled = true;
    c.gain_controller1.mode = Config::GainController1::kAdaptiveDigital;
    c.gain_controller1.target_level_dbfs = 16;
    c.gain_controller1.compression_gain_db = 3;
    c.gain_controller1.enable_limiter = true;
  } else if (row.gain == Gain::V2) {
    c.gain_controller2.enabled = true;
    c.gain_controller2.adaptive_digital.enabled = true;
    c.gain_controller2.adaptive_digital.headroom_db = 5;
    c.gain_controller2.adaptive_digital.max_gain_db = 50;
    c.gain_controller2.adaptive_digital.initial_gain_db = 15;
    c.gain_controller2.adaptive_digital.max_gain_change_db_per_second = 6;
    c.gain_controller2.adaptive_digital.max_output_noise_level_dbfs = -50;
  }
  // An empty noise level means suppression is off and the default level stays untouched.
  c.noise_suppression.enabled = row.noise.has_value();
  if (row.noise) c.noise_suppression.level = *row.noise;
  return c;
}

// Covers each byte on its own and the even/odd gain rule (3 gives V2, 4 gives V1). Also covers a
// noise level of 7 clamping to kVeryHigh, two detection-only rows, and two rows with everything
// on.
const Row kRows[] = {
    {.bytes = {0, 0, 0, 0, 0, 2, N, N}},
    {.bytes = {1, 0, 0, 0, 0, 2, N, N}, .capture_level = true},
    {.bytes = {0, 1, 0, 0, 0, 2, N, N}, .high_pass = true},
    {.bytes = {0, 0, 1, 0, 0, 2, N, N}, .transient = true},
    {.bytes = {0, 0, 0, 1, 0, 2, N, N}, .echo = true},
    {.bytes = {0, 0, 0, 0, 1, 2, N, N}, .pre_amplifier = true},
    {.bytes = {0, 0, 0, 0, 0, 0, N, N}, .gain = Gain::V1},
    {.bytes = {0, 0, 0, 0, 0, 1, N, N}, .gain = Gain::V2},
    {.bytes = {0, 0, 0, 0, 0, 3, N, N}, .gain = Gain::V2},
    {.bytes = {0, 0, 0, 0, 0, 4, N, N}, .gain = Gain::V1},
    {.bytes = {0, 0, 0, 0, 0, 2, N, 0}, .noise = Level::kLow},
    {.bytes = {0, 0, 0, 0, 0, 2, N, 1}, .noise = Level::kModerate},
    {.bytes = {0, 0, 0, 0, 0, 2, N, 2}, .noise = Level::kHigh},
    {.bytes = {0, 0, 0, 0, 0, 2, N, 3}, .noise = Level::kVeryHigh},
    {.bytes = {0, 0, 0, 0, 0, 2, N, 7}, .noise = Level::kVeryHigh},
    // The detection-stage byte leaves the module alone.
    {.bytes = {0, 0, 0, 0, 0, 2, 0, N}},
    {.bytes = {0, 0, 0, 0, 0, 2, 3, N}},
    {.bytes = {1, 1, 1, 1, 1, 1, 2, 2},
     .capture_level = true, .high_pass = true, .transient = true, .echo = true, .pre_amplifier = true,
     .gain = Gain::V2, .noise = Level::kHigh},
    {.bytes = {1, 1, 1, 1, 1, 0, 0, 3},
     .capture_level = true, .high_pass = true, .transient = true, .echo = true, .pre_amplifier = true,
     .gain = Gain::V1, .noise = Level::kVeryHigh},
};

// Builds a trace label such as "0 0 0 0 0 2 255 255 ", so a failing row can be identified from its
// bytes.
std::string row_name(const Row& row) {
  std::string out;
  for (uint8_t b : row.bytes) out += std::to_string(b) + " ";
  return out;
}

void expect_reported(ApmProcessor& processor, const Row& row) {
  // Reads the configuration back from the module itself rather than from the adapter's stored
  // copy.
  const Config got = processor.impl().module->GetConfig();
  const Config want = expected_config(row);
  // ToString covers every field; the spot checks make a failure readable.
  EXPECT_EQ(got.ToString(), want.ToString());
  EXPECT_EQ(got.echo_canceller.enabled, row.echo);
  EXPECT_EQ(got.gain_controller1.enabled, row.gain == Gain::V1);
  EXPECT_EQ(got.gain_controller2.enabled, row.gain == Gain::V2);
  EXPECT_EQ(got.noise_suppression.enabled, row.noise.has_value());
  if (row.noise) {
    EXPECT_EQ(got.noise_suppression.level, *row.noise);
  }
  // Fields the text form leaves out.
  EXPECT_EQ(got.high_pass_filter.apply_in_full_band, want.high_pass_filter.apply_in_full_band);
  EXPECT_EQ(got.echo_canceller.export_linear_aec_output, want.echo_canceller.export_linear_aec_output);
  EXPECT_EQ(got.noise_suppression.analyze_linear_aec_output_when_available,
            want.noise_suppression.analyze_linear_aec_output_when_available);
  // Also checks that the injected factory follows the echo byte, since that flag decides later
  // rebuilds.
  EXPECT_EQ(processor.impl().has_echo_canceller, row.echo);
}

TEST(ApmConfigReachesModule, AtCreation) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row_name(row));
    // Each row gets a fresh processor, so this test covers creation alone.
    auto processor = ApmProcessor::create(ApmConfig::from_bytes(row.bytes));
    ASSERT_TRUE(processor->impl().module);
    expect_reported(*processor, row);
    // The packed value round-trips to the same eight bytes.
    EXPECT_EQ(processor->config().bytes(), row.bytes);
  }
}

TEST(ApmConfigReachesModule, WhenApplied) {
  // Apply every row to one running processor in turn, then again in reverse order.
  auto processor = ApmProcessor::create(ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, N, N}));
  // The reverse pass walks every neighbouring pair of rows the other way. This way the echo
  // canceller is switched both on and off through rebuilds, and in-place application is reached
  // from both directions.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < std::size(kRows); ++k) {
      const Row& row = kRows[pass == 0 ? k : std::size(kRows) - 1 - k];
      SCOPED_TRACE(row_name(row));
      processor->apply_config(ApmConfig::from_bytes(row.bytes));
      expect_reported(*processor, row);
    }
  }
}

// Reapplying an identical configuration keeps the echo state, so no rebuild happens: the same
// module instance stays and its report is unchanged.
TEST(ApmConfigReachesModule, SameConfigTwiceKeepsModuleAndConfig) {
  const auto config = ApmConfig::from_bytes({0, 1, 0, 1, 0, 1, N, 2});
  auto processor = ApmProcessor::create(config);
  auto* module = processor->impl().module.get();
  const std::string before = module->GetConfig().ToString();
  processor->apply_config(config);
  processor->apply_config(config);
  EXPECT_EQ(processor->impl().module.get(), module);
  EXPECT_EQ(module->GetConfig().ToString(), before);
}

TEST(ApmConfigReachesModule, PackedBytesReadBack) {
  const auto config = ApmConfig::from_bytes({1, 2, 3, 4, 5, 6, 7, 8});
  // Byte 0 sits in the lowest bits, so the bytes 1 to 8 read as 0x0807060504030201.
  EXPECT_EQ(config.packed, 0x0807060504030201u);
  EXPECT_EQ(config.capture_level_adjustment_enabled(), 1);
  EXPECT_EQ(config.high_pass_filter_enabled(), 2);
  EXPECT_EQ(config.transient_suppression_enabled(), 3);
  EXPECT_EQ(config.echo_canceller_enabled(), 4);
  EXPECT_EQ(config.pre_amplifier_enabled(), 5);
  EXPECT_EQ(config.gain_controller_version(), 6);
  EXPECT_EQ(config.voice_activity_detection_mode(), 7);
  EXPECT_EQ(config.noise_suppression_level(), 8);
}

TEST(ApmDetectionStage, FollowsByteSix) {
  auto processor = ApmProcessor::create(ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, N, N}));
  // A byte 6 of 0xff at creation leaves detection off.
  EXPECT_FALSE(processor->impl().detection_on);

  processor->apply_config(ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, 2, N}));
  ASSERT_TRUE(processor->impl().detection_on);
  EXPECT_EQ(processor->impl().detection->mode(), 2);
  // A mode the detector refuses is not recorded.
  processor->apply_config(ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, 9, N}));
  // The stage stays on even though the detector refused the mode.
  EXPECT_TRUE(processor->impl().detection_on);
  EXPECT_EQ(processor->impl().detection->mode(), 2);

  processor->apply_config(ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, N, N}));
  // Switching off only clears the flag; the built stage is kept.
  EXPECT_FALSE(processor->impl().detection_on);

  // A mode in the creation bytes turns the stage on without any apply_config call.
  auto created_on = ApmProcessor::create(ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, 3, N}));
  ASSERT_TRUE(created_on->impl().detection_on);
  EXPECT_EQ(created_on->impl().detection->mode(), 3);
}

}  // namespace
}  // namespace lumo::apm
