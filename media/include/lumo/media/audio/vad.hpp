#pragma once
// The voice-activity effect. For every 20 ms block it decides whether the speaker is active,
// from the recurrent estimator's voice probability and an RMS volume gate (each optional), and
// stamps every block it releases with is_silent = not active. It keeps the two blocks before an
// onset queued while inactive (a 40 ms pre-roll sent along with the speech) and stays active for
// 15 blocks after the last voiced one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/media/audio/block.hpp"
#include "lumo/media/audio/pipeline/effect.hpp"
#include "lumo/media/audio/pipeline/pipeline.hpp"
#include "lumo/vad_network/estimator.hpp"

namespace lumo::audio {

// A threshold pair: the level to reach to become active, and the level below which an active
// block counts towards release.
struct SensitivityRange {
  float attack_threshold = 0.0f;
  float release_threshold = 0.0f;
};

struct VadProcessorConfig {
  std::optional<SensitivityRange> voice_activity;  // on the voice probability (0..1); absent = off
  std::optional<SensitivityRange> volume_gate;     // on the block's RMS level in dBFS; absent = off
};

// Structure-dump form for logs: "VadProcessorConfig { voice_activity: SensitivityRange {
// attack_threshold: 0.9, release_threshold: 0.8 }, volume_gate: None }".
std::string describe(const VadProcessorConfig& config);

class VadEffect final : public Effect {
 public:
  static constexpr uint64_t kHoldBlocks = 15;
  static constexpr std::size_t kPreRollBlocks = 2;

  // With the built-in estimator.
  explicit VadEffect(const VadProcessorConfig& config);
  // With any estimator (tests use a scripted one).
  VadEffect(const VadProcessorConfig& config, std::unique_ptr<vad::FrameEstimator> estimator);

  EffectType type() const noexcept override { return EffectType::Vad; }
  // Scores the slot's block, if any, and releases at most one queued block into the slot.
  void process(BlockSlot& slot) override;
  // {"buffer_size": queued blocks, "type": "vad", "voice_activity": pair or null,
  //  "volume_gate": pair or null}
  std::string config() const override;

  // Replaces the settings; state, queue and estimator stay.
  void set_config(const VadProcessorConfig& config);

  const VadProcessorConfig& settings() const { return config_; }
  bool is_active() const { return active_; }
  uint64_t hold() const { return hold_; }
  std::size_t queued() const { return queue_size_; }

 private:
  void score(AudioBlock block);
  void push(AudioBlock block);
  AudioBlock pop();

  VadProcessorConfig config_;
  std::unique_ptr<vad::FrameEstimator> estimator_;
  bool active_ = false;
  uint64_t hold_ = 0;
  // Ring of queued blocks, oldest at queue_head_; grows only beyond its capacity.
  std::vector<std::optional<AudioBlock>> queue_;
  std::size_t queue_head_ = 0;
  std::size_t queue_size_ = 0;
};

// RMS level of a block in dBFS over both channels, never below that of the smallest normal
// f32 (about -758.6 dBFS). Samples that are not finite count as 0.
float block_level_dbfs(const AudioBlock& block);

// Builds a VAD effect and inserts it at `index`.
Expected<uint32_t, PipelineError> insert_vad(Pipeline& pipeline, std::size_t index, const VadProcessorConfig& config);
// Reconfigures the VAD effect with `id`: EffectNotFound, or WrongEffectType(Vad) for another kind.
Expected<void, EffectConfigError> set_vad_config(Pipeline& pipeline, uint32_t id, const VadProcessorConfig& config);

}  // namespace lumo::audio
