/*
 * Gates an audio stream on voice probability, block loudness or both, with a short pre-roll and a
 * hold period. process takes the block out of the slot, scores it, queues it, and then hands back
 * the oldest queued block, marked silent or not by the state at that moment. While inactive with
 * voice detection configured, kPreRollBlocks blocks stay queued, so the blocks just before speech
 * come out marked active. Attack thresholds apply while inactive and release thresholds while
 * active, and kHoldBlocks below-threshold blocks are tolerated before turning inactive.
 */
#include "lumo/media/audio/vad.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>

#include "lumo/common/log.hpp"
#include "lumo/media/audio/json.hpp"
#include "lumo/common/log_targets.hpp"

namespace lumo::audio {

namespace {

constexpr std::string_view kTarget = log::target::kAudioVad;
constexpr float kSampleScale = 32768.0f;  // the estimator works on a 16-bit scale
constexpr std::size_t kInitialQueueCapacity = 4;

// Shortest text that reads back as the same f32, with ".0" on whole numbers ("NaN", "inf",
// "-inf" for the others).
std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value);
  std::string text(buf, result.ptr);
  // to_chars writes 3.0f as "3", which becomes "3.0"; "1e+20" already holds an 'e' and is left as
  // it is.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string describe(const std::optional<SensitivityRange>& range) {
  if (!range) return "None";
  return "SensitivityRange { attack_threshold: " + float_text(range->attack_threshold) +
         ", release_threshold: " + float_text(range->release_threshold) + " }";
}

std::string range_json(const std::optional<SensitivityRange>& range) {
  // An absent range is serialised as JSON null rather than as an empty object.
  if (!range) return json::null();
  return json::Object()
      .set("attack_threshold", json::number(range->attack_threshold))
      .set("release_threshold", json::number(range->release_threshold))
      .str();
}

// Stops a single NaN or infinite sample or probability from spreading into the sum or the max.
float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace

std::string describe(const VadProcessorConfig& config) {
  return "VadProcessorConfig { voice_activity: " + describe(config.voice_activity) +
         ", volume_gate: " + describe(config.volume_gate) + " }";
}

float block_level_dbfs(const AudioBlock& block) {
  float sum = 0.0f;
  for (float x : block.samples()) {
    const float v = finite_or_zero(x);
    sum += v * v;
  }
  // Divides by every interleaved sample of both channels; a constant 0.5 on both gives rms 0.5, so
  // about -6.02 dBFS.
  float rms = std::sqrt(sum / static_cast<float>(kBlockSamples));
  // Written as a negated comparison so that NaN is also clamped; an all-zero block gives
  // 20*log10(FLT_MIN), about -758.6 dBFS, never -inf.
  if (!(rms >= std::numeric_limits<float>::min())) rms = std::numeric_limits<float>::min();
  return 20.0f * std::log10(rms);
}

VadEffect::VadEffect(const VadProcessorConfig& config) : VadEffect(config, nullptr) {}

VadEffect::VadEffect(const VadProcessorConfig& config, std::unique_ptr<vad::FrameEstimator> estimator)
    : config_(config), estimator_(std::move(estimator)) {
  log::debug(kTarget, "initializing vad; {}", describe(config_));
  if (!estimator_) estimator_ = vad::VadEstimator::create();
  // queue_ is a ring of optional blocks, read through queue_head_ and queue_size_; push grows it
  // when it is full.
  queue_.resize(kInitialQueueCapacity);
}

void VadEffect::set_config(const VadProcessorConfig& config) {
  log::debug(kTarget, "applying vad config; {}", describe(config));
  config_ = config;
}

void VadEffect::process(BlockSlot& slot) {
  if (slot) {
    AudioBlock block = std::move(*slot);
    // The slot stays empty when the new block has to wait in the pre-roll.
    slot.reset();
    score(std::move(block));
  }
  // With only a volume gate, nothing is held back, so the output lags by no block.
  const std::size_t keep = (!active_ && config_.voice_activity) ? kPreRollBlocks : 0;
  if (queue_size_ > keep) {
    AudioBlock out = pop();
    // Flagged by the state at output time, so pre-roll blocks queued before an attack come out as
    // active.
    out.is_silent = !active_;
    slot.emplace(std::move(out));
  }
}

void VadEffect::score(AudioBlock block) {
  bool below = false;
  if (config_.voice_activity) {
    // Hysteresis: speech must pass the attack threshold to start and only has to pass the release
    // threshold to continue.
    const float threshold = active_ ? config_.voice_activity->release_threshold : config_.voice_activity->attack_threshold;
    std::array<float, kMonoHalf> mono;
    const auto samples = block.samples();
    // Averages each interleaved stereo pair and scales it to the 16-bit range; L=0.5 and R=0.25
    // give 0.375*32768 = 12288.
    for (std::size_t i = 0; i < kMonoHalf; ++i) mono[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f * kSampleScale;
    const std::span<const float> frames(mono);
    const float p1 = estimator_->process_frame(frames.subspan(0, vad::kFrameSize));
    const float p2 = estimator_->process_frame(frames.subspan(vad::kFrameSize, vad::kFrameSize));
    // Takes the larger of the two frame probabilities, never below 0.
    const float p = std::max({0.0f, finite_or_zero(p1), finite_or_zero(p2)});
    below = below || p < threshold;
  }
  if (config_.volume_gate) {
    const float threshold = active_ ? config_.volume_gate->release_threshold : config_.volume_gate->attack_threshold;
    // With both checks configured, a block must pass both; with neither, below stays false and the
    // effect stays active.
    below = below || block_level_dbfs(block) < threshold;
  }
  push(std::move(block));

  if (!below) {
    if (!active_) log::debug(kTarget, "vad processor state changed to {}", "active");
    active_ = true;
    // Every passing block refills the hold, so with kHoldBlocks = N the (N+1)th consecutive
    // failing block turns the effect inactive.
    hold_ = kHoldBlocks;
  } else if (active_ && hold_ > 0) {
    --hold_;
  } else if (active_) {
    active_ = false;
    log::debug(kTarget, "vad processor state changed to {}", "inactive");
  }
}

void VadEffect::push(AudioBlock block) {
  if (queue_size_ == queue_.size()) {
    // Grow, keeping the oldest block first.
    std::vector<std::optional<AudioBlock>> grown(std::max<std::size_t>(2 * queue_.size(), kInitialQueueCapacity));
    // Copies the blocks out in ring order, from head to tail, so that head becomes index 0 in the
    // new vector.
    for (std::size_t i = 0; i < queue_size_; ++i) grown[i] = std::move(queue_[(queue_head_ + i) % queue_.size()]);
    queue_ = std::move(grown);
    queue_head_ = 0;
  }
  queue_[(queue_head_ + queue_size_) % queue_.size()].emplace(std::move(block));
  ++queue_size_;
}

AudioBlock VadEffect::pop() {
  // Needs a non-empty queue; process calls this only when queue_size_ exceeds keep.
  AudioBlock out = std::move(*queue_[queue_head_]);
  queue_[queue_head_].reset();
  queue_head_ = (queue_head_ + 1) % queue_.size();
  --queue_size_;
  return out;
}

std::string VadEffect::config() const {
  return json::Object()
      .set("type", json::string("vad"))
      .set("voice_activity", range_json(config_.voice_activity))
      .set("volume_gate", range_json(config_.volume_gate))
      .set("buffer_size", json::unsigned_integer(queue_size_))
      .str();
}

Expected<uint32_t, PipelineError> insert_vad(Pipeline& pipeline, std::size_t index, const VadProcessorConfig& config) {
  return pipeline.insert_effect(index, std::make_unique<VadEffect>(config));
}

Expected<void, EffectConfigError> set_vad_config(Pipeline& pipeline, uint32_t id, const VadProcessorConfig& config) {
  return pipeline.configure_effect<VadEffect>(id, EffectType::Vad, [&](VadEffect& effect) { effect.set_config(config); });
}

}  // namespace lumo::audio
