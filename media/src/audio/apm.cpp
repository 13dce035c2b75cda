/*
 * Wraps an audio processing module as a pipeline effect. Capture blocks that pass through the
 * pipeline are processed in place. Playback samples fed to update_playback are resampled into
 * blocks and given to the processor as the render stream, under the current stream delay.
 * ApmSettings are packed into an apm::ApmConfig byte form, and apm_config_json turns such a config
 * back into JSON for config(). The free functions reach the effect inside a Pipeline by its id.
 */
#include "lumo/media/audio/apm.hpp"

#include <array>
#include <string_view>

#include "lumo/common/log.hpp"
#include "lumo/media/audio/json.hpp"
#include "lumo/common/log_targets.hpp"

namespace lumo::audio {

namespace {

constexpr std::string_view kTarget = log::target::kAudioApm;

// Gives null for kNone; any other value of 3 or more gives names[3], so an out-of-range level
// still prints as the last name.
std::string level_name_json(uint8_t value, const std::array<std::string_view, 4>& names) {
  if (value == apm::kNone) return json::null();
  return json::string(names[value < 3 ? value : 3]);
}

}  // namespace

std::string ApmError::message() const {
  // Only the Unknown kind has no code; every other kind reports the initialisation failure with
  // the processor's text for code_.
  if (kind_ == Kind::Unknown) return "unknown apm error";
  return "failed to initialize apm (" + std::string(apm::message(code_)) + ")";
}

apm::ApmConfig pack_apm_settings(const ApmSettings& s) {
  uint8_t gain = apm::kGainControllerNone;
  // Gain control is off when no version is set; V1 maps to kGainControllerV1 and every other
  // version to kGainControllerV2.
  if (s.gain_controller_version) {
    gain = *s.gain_controller_version == GainControllerVersion::V1 ? apm::kGainControllerV1 : apm::kGainControllerV2;
  }
  const uint8_t noise = s.noise_suppression_level ? static_cast<uint8_t>(*s.noise_suppression_level) : apm::kNone;
  // The first and fifth bytes are always 0 and the seventh always kNone, so ApmSettings can never
  // turn those settings on; an absent noise level is kNone too.
  return apm::ApmConfig::from_bytes({0, static_cast<uint8_t>(s.high_pass_filter),
                                     static_cast<uint8_t>(s.transient_suppressor),
                                     static_cast<uint8_t>(s.echo_canceller), 0, gain, apm::kNone, noise});
}

std::string apm_config_json(apm::ApmConfig c) {
  const uint8_t gain = c.gain_controller_version();
  // Any value other than kGainControllerNone is read by parity: odd values are reported as V2 and
  // even ones as V1.
  std::string gain_json = gain == apm::kGainControllerNone ? json::null() : json::string(gain % 2 == 1 ? "V2" : "V1");
  return json::Object()
      .set("capture_level_adjustment_enabled", json::boolean(c.capture_level_adjustment_enabled() != 0))
      .set("high_pass_filter_enabled", json::boolean(c.high_pass_filter_enabled() != 0))
      .set("transient_suppression_enabled", json::boolean(c.transient_suppression_enabled() != 0))
      .set("echo_canceller_enabled", json::boolean(c.echo_canceller_enabled() != 0))
      .set("pre_amplifier_enabled", json::boolean(c.pre_amplifier_enabled() != 0))
      .set("gain_controller_version", gain_json)
      .set("voice_activity_detection_mode",
           level_name_json(c.voice_activity_detection_mode(), {"Normal", "LowBitrate", "Aggressive", "VeryAggressive"}))
      .set("noise_suppression_level",
           level_name_json(c.noise_suppression_level(), {"Low", "Moderate", "High", "VeryHigh"}))
      .str();
}

Expected<std::unique_ptr<ApmEffect>, ResamplerError> ApmEffect::create(uint32_t playback_sample_rate,
                                                                       bool playback_stereo, apm::ApmConfig config) {
  // The playback resampler is built first and its failure is returned as is; the processor itself
  // is created only in the constructor.
  auto playback = IngressResampler::create(playback_sample_rate, playback_stereo);
  if (!playback) return unexpected(std::move(playback).error());
  return std::unique_ptr<ApmEffect>(new ApmEffect(std::move(playback).value(), config));
}

ApmEffect::ApmEffect(IngressResampler playback, apm::ApmConfig config)
    : config_(config), processor_(apm::ApmProcessor::create(config)), playback_(std::move(playback)) {}

void ApmEffect::process(BlockSlot& slot) {
  // An empty slot, a block held back earlier in the pipeline, is passed on untouched.
  if (slot) process_capture(*slot);
}

void ApmEffect::process_capture(AudioBlock& block) {
  auto samples = block.samples();
  // A block is processed as two consecutive frames of apm::kFrameSamples. A failing frame is only
  // logged, so the block continues down the pipeline either way.
  for (std::size_t half = 0; half < 2; ++half) {
    auto result = processor_->process_capture(samples.subspan(half * apm::kFrameSamples, apm::kFrameSamples));
    if (!result) log::warn(kTarget, "processing capture stream failed; {}", apm::name(result.error()));
  }
}

void ApmEffect::process_render(AudioBlock& block) {
  auto samples = block.samples();
  for (std::size_t half = 0; half < 2; ++half) {
    auto result = processor_->process_render(samples.subspan(half * apm::kFrameSamples, apm::kFrameSamples));
    if (!result) log::warn(kTarget, "processing loopback stream failed; {}", apm::name(result.error()));
  }
}

void ApmEffect::apply_config(apm::ApmConfig config) {
  // The processor is reconfigured first; config_ then mirrors it, so config() reports the settings
  // in use.
  processor_->apply_config(config);
  config_ = config;
}

void ApmEffect::set_stream_delay(uint64_t delay_ms) {
  processor_->set_stream_delay(apm::stream_delay_from_ms(delay_ms));
}

void ApmEffect::update_playback(std::span<const float> samples, uint64_t delay_ms) {
  // The delay is set before any of the new playback is rendered, so every block of this call is
  // processed under it.
  set_stream_delay(delay_ms);
  // Only whole blocks come out of the resampler. Each one is fed to the processor as the render
  // (loopback) stream and counted.
  while (auto block = playback_.next_block(samples)) {
    process_render(*block);
    ++rendered_blocks_;
  }
}

std::string ApmEffect::config() const {
  return json::Object()
      .set("type", json::string("apm"))
      .set("sample_rate", json::unsigned_integer(playback_.sample_rate()))
      .set("stereo", json::boolean(playback_.stereo()))
      .set("config", apm_config_json(config_))
      .str();
}

Expected<uint32_t, PipelineError> insert_apm(Pipeline& pipeline, std::size_t index, uint32_t playback_sample_rate,
                                             bool playback_stereo, apm::ApmConfig config) {
  auto effect = ApmEffect::create(playback_sample_rate, playback_stereo, config);
  // A resampler failure becomes a pipeline error carrying its message; on success the pipeline's
  // id for the new effect is returned.
  if (!effect) return unexpected(PipelineError::resampler(effect.error().message()));
  return pipeline.insert_effect(index, std::move(*effect));
}

Expected<void, EffectConfigError> set_apm_config(Pipeline& pipeline, uint32_t id, const ApmSettings& settings) {
  // The settings are packed before the lookup; configure_effect is given the id and
  // EffectType::Apm and runs the lambda on the ApmEffect it finds.
  const apm::ApmConfig config = pack_apm_settings(settings);
  return pipeline.configure_effect<ApmEffect>(id, EffectType::Apm, [&](ApmEffect& effect) { effect.apply_config(config); });
}

Expected<void, EffectConfigError> update_apm_playback(Pipeline& pipeline, uint32_t id, std::span<const float> samples,
                                                      uint64_t delay_ms) {
  return pipeline.configure_effect<ApmEffect>(
      id, EffectType::Apm, [&](ApmEffect& effect) { effect.update_playback(samples, delay_ms); });
}

}  // namespace lumo::audio
