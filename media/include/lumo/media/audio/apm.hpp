#pragma once
// The echo, noise and gain effect: runs the capture path of the audio processing module on every
// block that passes, and takes the audio the application plays out (with its delay), which the
// echo canceller needs as its far end. Processing failures never stop the audio: the half block
// that failed passes on unchanged and a warning is logged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lumo/apm_adapter/processor.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/media/audio/block.hpp"
#include "lumo/media/audio/pipeline/effect.hpp"
#include "lumo/media/audio/pipeline/pipeline.hpp"
#include "lumo/media/audio/resampler.hpp"

namespace lumo::audio {

enum class GainControllerVersion : uint8_t { V1, V2 };
enum class NoiseSuppressionLevel : uint8_t { Low, Moderate, High, VeryHigh };

// An APM failure as the pipeline reports it (PipelineError::audio_processing_failed and
// EffectConfigError::apm take its message). Creating and reconfiguring the effect cannot fail
// today; the type keeps the adapter's codes reportable.
class ApmError {
 public:
  enum class Kind { InitializationFailed, Unknown };

  static ApmError initialization_failed(apm::ApmProcessorError code) { return ApmError(Kind::InitializationFailed, code); }
  static ApmError unknown() { return ApmError(Kind::Unknown, apm::ApmProcessorError::Unspecified); }

  Kind kind() const { return kind_; }
  apm::ApmProcessorError code() const { return code_; }
  // "failed to initialize apm (The data length is invalid)" or "unknown apm error".
  std::string message() const;

 private:
  ApmError(Kind kind, apm::ApmProcessorError code) : kind_(kind), code_(code) {}
  Kind kind_;
  apm::ApmProcessorError code_;
};

// What the Python layer can set; absent gain controller or noise suppression means off.
struct ApmSettings {
  bool echo_canceller = false;
  bool high_pass_filter = false;
  bool transient_suppressor = false;
  std::optional<GainControllerVersion> gain_controller_version;
  std::optional<NoiseSuppressionLevel> noise_suppression_level;
};

// Packs the settings, byte 0 first: capture level adjustment 0, high-pass filter, transient
// suppression, echo canceller, pre-amplifier 0, gain controller (none 2, V1 0, V2 1), detection
// stage off (0xff), noise suppression (none 0xff, Low..VeryHigh 0..3).
apm::ApmConfig pack_apm_settings(const ApmSettings& settings);

// The configuration as a JSON object (keys in byte order): eight fields named after the packed
// bytes, booleans for the on/off bytes, "V1"/"V2"/null for the gain controller, level names or
// null for the detection mode and the noise suppression.
std::string apm_config_json(apm::ApmConfig config);

class ApmEffect final : public Effect {
 public:
  // Fails when the playback rate cannot be converted.
  static Expected<std::unique_ptr<ApmEffect>, ResamplerError> create(uint32_t playback_sample_rate,
                                                                     bool playback_stereo, apm::ApmConfig config);

  EffectType type() const noexcept override { return EffectType::Apm; }
  // Capture processing of the slot's block (called only with a block).
  void process(BlockSlot& slot) override;
  // {"config": {...}, "sample_rate": playback rate, "stereo": playback flag, "type": "apm"}
  std::string config() const override;

  // Both 10 ms halves through the capture path; a failed half stays as it was.
  void process_capture(AudioBlock& block);
  // Both halves of a playback block through the render path.
  void process_render(AudioBlock& block);
  // Applies a new configuration; state and playback resampler stay.
  void apply_config(apm::ApmConfig config);
  // The delay between playing a sample out and capturing its echo, in milliseconds.
  void set_stream_delay(uint64_t delay_ms);
  // Sets the delay, then renders every playback block that `samples` completes; the rest waits
  // in the playback resampler for the next update.
  void update_playback(std::span<const float> samples, uint64_t delay_ms);

  apm::ApmConfig apm_config() const { return config_; }
  uint32_t playback_sample_rate() const { return playback_.sample_rate(); }
  bool playback_stereo() const { return playback_.stereo(); }
  // Playback blocks rendered so far.
  uint64_t rendered_blocks() const { return rendered_blocks_; }
  const apm::ApmProcessor& processor() const { return *processor_; }

 private:
  ApmEffect(IngressResampler playback, apm::ApmConfig config);

  apm::ApmConfig config_;
  std::unique_ptr<apm::ApmProcessor> processor_;
  IngressResampler playback_;
  uint64_t rendered_blocks_ = 0;
};

// Builds an APM effect and inserts it at `index`; a playback rate that cannot be converted is
// refused (Resampler) and nothing is inserted.
Expected<uint32_t, PipelineError> insert_apm(Pipeline& pipeline, std::size_t index, uint32_t playback_sample_rate,
                                             bool playback_stereo, apm::ApmConfig config);
// Packs `settings` and applies them to the APM effect with `id`: EffectNotFound, or
// WrongEffectType(Apm) for another kind.
Expected<void, EffectConfigError> set_apm_config(Pipeline& pipeline, uint32_t id, const ApmSettings& settings);
// Feeds playback samples (interleaved, at the effect's playback rate and layout) and the delay to
// the APM effect with `id`: EffectNotFound, or WrongEffectType(Apm) for another kind.
Expected<void, EffectConfigError> update_apm_playback(Pipeline& pipeline, uint32_t id, std::span<const float> samples,
                                                      uint64_t delay_ms);

}  // namespace lumo::audio
