#pragma once
// The voice-isolation effect: separates speech from background sound in every 20 ms block with
// the DeepFilterNet3 model, as two mono hops of 480 samples (the stereo pair mixed down, the
// result spread back to both channels). The processed audio lags the input by 1440 samples.
//
// The model is loaded once per process and shared: the first effect loads the embedded model
// as a template; effects created while any effect still holds it copy it (the optimised
// networks are shared, every copy owns its processing state), and the template is released
// with the last effect that holds it. A later effect loads it again.
//
// Processing never fails towards the caller: an error is logged as a warning on target
// "kilu::audio::voice_isolation" with the cause after "; ", and the effect then passes audio
// through unchanged until it is re-enabled.

#include <cstdint>
#include <memory>
#include <string>

#include "lumo/common/expected.hpp"
#include "lumo/denoiser/model.hpp"
#include "lumo/media/audio/block.hpp"
#include "lumo/media/audio/pipeline/effect.hpp"
#include "lumo/media/audio/pipeline/pipeline.hpp"

namespace lumo::audio {

struct ViConfig {
  bool enabled = true;
  float attenuation_limit_db = 100.0f;  // >= 100: no limit
};

class VoiceIsolationError {
 public:
  enum class Kind { InitializationFailed, UnexpectedFrameSize };

  static VoiceIsolationError initialization_failed(std::string cause_message) {
    return VoiceIsolationError(Kind::InitializationFailed, std::move(cause_message), 0, 0);
  }
  static VoiceIsolationError unexpected_frame_size(uint32_t model_hop_size, uint32_t pipeline_hop_size) {
    return VoiceIsolationError(Kind::UnexpectedFrameSize, {}, model_hop_size, pipeline_hop_size);
  }

  Kind kind() const { return kind_; }
  // "failed to initialize voice isolation ({cause})" or
  // "voice isolation model expects {} samples per frame, pipeline delivers {}".
  std::string message() const;

 private:
  VoiceIsolationError(Kind kind, std::string cause, uint32_t model_hop, uint32_t pipeline_hop)
      : kind_(kind), cause_(std::move(cause)), model_hop_(model_hop), pipeline_hop_(pipeline_hop) {}
  Kind kind_ = Kind::InitializationFailed;
  std::string cause_;
  uint32_t model_hop_ = 0, pipeline_hop_ = 0;
};

// The loaded template model with the mutex under which effects copy it.
struct SharedVoiceIsolationModel;

class VoiceIsolationEffect final : public Effect {
 public:
  static constexpr uint32_t kHopSize = 480;

  // Finds the live template or loads the embedded model, then copies it.
  static Expected<std::unique_ptr<VoiceIsolationEffect>, VoiceIsolationError> create(const ViConfig& config);
  ~VoiceIsolationEffect() override;

  EffectType type() const noexcept override { return EffectType::Vi; }
  // Processes the slot's block in place; an empty slot is left alone.
  void process(BlockSlot& slot) override;
  // {"attenuation_limit_db": number or null, "enabled": bool, "failed": bool, "type": "vi"}
  std::string config() const override;

  // Processes one block in place (both hops).
  void process_block(AudioBlock& block);
  // New settings. Enabling a disabled effect starts from a reset model and clears `failed`.
  void configure(const ViConfig& config);

  bool enabled() const { return enabled_; }
  float attenuation_limit_db() const { return attenuation_limit_db_; }
  bool failed() const { return failed_; }
  // This effect's own copy of the model.
  const denoiser::VoiceIsolationModel& model() const { return model_; }
  denoiser::VoiceIsolationModel& model() { return model_; }
  // The template this effect keeps alive.
  std::shared_ptr<const SharedVoiceIsolationModel> shared_model() const;

 private:
  VoiceIsolationEffect(denoiser::VoiceIsolationModel model, std::shared_ptr<SharedVoiceIsolationModel> shared,
                       const ViConfig& config);
  // One hop of frames [first, first + 480) of the block; false after a failure.
  bool process_hop(AudioBlock& block, size_t first);

  denoiser::VoiceIsolationModel model_;
  float attenuation_limit_db_;
  bool enabled_;
  std::shared_ptr<SharedVoiceIsolationModel> shared_model_;
  float input_[kHopSize] = {};
  float output_[kHopSize] = {};
  bool failed_ = false;
};

// How many times the process has loaded the model (for tests and diagnostics).
uint64_t voice_isolation_model_loads();

// Builds a voice-isolation effect and inserts it at `index`; a creation failure is
// VoiceIsolationFailed with the effect's error message, and nothing is inserted.
Expected<uint32_t, PipelineError> insert_vi(Pipeline& pipeline, std::size_t index, const ViConfig& config);
// Reconfigures the voice-isolation effect with `id`: EffectNotFound, or WrongEffectType(Vi).
Expected<void, EffectConfigError> set_vi_config(Pipeline& pipeline, uint32_t id, const ViConfig& config);

}  // namespace lumo::audio
