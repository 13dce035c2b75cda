/*
 * Voice isolation effect in which each instance runs its own copy of a denoiser model, taken from
 * one process-wide template that is loaded from the embedded archive. find_or_load_template
 * returns the template still held by some effect, or loads a new one; create copies it under the
 * template's mutex and sets the attenuation limit on the copy. Each effect keeps a shared handle
 * to the template, so the template lives while any effect lives. process downmixes each stereo
 * block into two mono hops, runs them through the model and writes the result to both channels; a
 * model failure latches failed_, and the audio then passes through untouched.
 */
#include "lumo/media/audio/voice_isolation.hpp"

#include <atomic>
#include <mutex>
#include <span>
#include <utility>

#include "lumo/common/format.hpp"
#include "lumo/common/log.hpp"
#include "lumo/media/audio/json.hpp"
#include "lumo/common/log_targets.hpp"

namespace lumo::audio {

// The template that effects copy from, owned jointly by every effect created from it.
struct SharedVoiceIsolationModel {
  explicit SharedVoiceIsolationModel(denoiser::VoiceIsolationModel m) : model(std::move(m)) {}
  std::mutex mutex;  // held only while a new effect copies the template
  denoiser::VoiceIsolationModel model;
};

namespace {

constexpr std::string_view kTarget = log::target::kAudioVoiceIsolation;

// The process-wide slot: finds a template that some effect still holds, without keeping it
// alive itself.
struct SharedModelSlot {
  std::mutex mutex;
  // Held weakly: once the last effect is gone the template is freed, and the next create loads it
  // again and counts another load.
  std::weak_ptr<SharedVoiceIsolationModel> model;
};

SharedModelSlot& shared_model_slot() {
  static SharedModelSlot slot;
  return slot;
}

// Counts every successful model creation, including one then rejected for its hop size.
std::atomic<uint64_t> g_model_loads{0};

denoiser::RuntimeParams effect_runtime_params() {
  denoiser::RuntimeParams p;
  p.channels = 1;
  p.post_filter = false;
  p.post_filter_beta = 0.02f;
  p.attenuation_limit_db = 100.0f;  // each effect sets its own limit on its copy
  p.lsnr_floor_db = -10.0f;
  p.lsnr_stage1_max_db = 30.0f;
  p.lsnr_stage2_max_db = 20.0f;
  p.reduce_mask = denoiser::ReduceMask::MEAN;
  return p;
}

Expected<std::shared_ptr<SharedVoiceIsolationModel>, VoiceIsolationError> find_or_load_template() {
  SharedModelSlot& slot = shared_model_slot();
  std::lock_guard lock(slot.mutex);
  // A live template is reused without touching the archive.
  if (auto live = slot.model.lock()) return live;
  // Loading happens under the slot lock: effects created at the same moment load only once.
  auto archive = denoiser::ModelArchive::embedded_default();
  if (!archive) return unexpected(VoiceIsolationError::initialization_failed(archive.error().message()));
  auto model = denoiser::VoiceIsolationModel::create(*archive, effect_runtime_params());
  if (!model) return unexpected(VoiceIsolationError::initialization_failed(model.error().message()));
  g_model_loads.fetch_add(1, std::memory_order_relaxed);
  // On a hop mismatch the slot is left unset, so every later create loads the model again and
  // fails in the same way.
  if (model->hop_size != VoiceIsolationEffect::kHopSize) {
    return unexpected(VoiceIsolationError::unexpected_frame_size(model->hop_size, VoiceIsolationEffect::kHopSize));
  }
  auto shared = std::make_shared<SharedVoiceIsolationModel>(std::move(*model));
  slot.model = shared;
  return shared;
}

}  // namespace

std::string VoiceIsolationError::message() const {
  switch (kind_) {
    case Kind::InitializationFailed: return lumo::format("failed to initialize voice isolation ({})", cause_);
    case Kind::UnexpectedFrameSize:
      return lumo::format("voice isolation model expects {} samples per frame, pipeline delivers {}", model_hop_,
                          pipeline_hop_);
  }
  // Reached only for a kind value outside the enum; the message is then empty.
  return {};
}

uint64_t voice_isolation_model_loads() { return g_model_loads.load(std::memory_order_relaxed); }

Expected<std::unique_ptr<VoiceIsolationEffect>, VoiceIsolationError> VoiceIsolationEffect::create(
    const ViConfig& config) {
  auto shared = find_or_load_template();
  if (!shared) return unexpected(std::move(shared).error());
  // The slot lock is released before the template's own lock is taken.
  std::shared_ptr<SharedVoiceIsolationModel> handle = std::move(*shared);
  // Copies inside the lambda so that the template lock is released before the copy is configured.
  denoiser::VoiceIsolationModel copy = [&] {
    std::lock_guard lock(handle->mutex);
    return handle->model;
  }();
  copy.set_attenuation_limit(config.attenuation_limit_db);
  return std::unique_ptr<VoiceIsolationEffect>(new VoiceIsolationEffect(std::move(copy), std::move(handle), config));
}

VoiceIsolationEffect::VoiceIsolationEffect(denoiser::VoiceIsolationModel model,
                                           std::shared_ptr<SharedVoiceIsolationModel> shared, const ViConfig& config)
    : model_(std::move(model)),
      attenuation_limit_db_(config.attenuation_limit_db),
      enabled_(config.enabled),
      shared_model_(std::move(shared)) {}

VoiceIsolationEffect::~VoiceIsolationEffect() = default;

std::shared_ptr<const SharedVoiceIsolationModel> VoiceIsolationEffect::shared_model() const { return shared_model_; }

void VoiceIsolationEffect::process(BlockSlot& slot) {
  // An empty slot is left empty.
  if (slot) process_block(*slot);
}

void VoiceIsolationEffect::process_block(AudioBlock& block) {
  if (!enabled_ || failed_) return;
  // A failed first hop returns before anything is written back, so the whole block stays as it
  // came; the second hop is skipped.
  if (!process_hop(block, 0)) return;
  process_hop(block, kHopSize);
}

bool VoiceIsolationEffect::process_hop(AudioBlock& block, size_t first) {
  const std::span<float, kBlockSamples> samples = block.samples();
  for (size_t i = 0; i < kHopSize; ++i) {
    const size_t frame = first + i;
    // Applies kDownmixGain to each channel and then averages them into one mono sample per stereo
    // frame.
    input_[i] = (samples[2 * frame] * kDownmixGain + samples[2 * frame + 1] * kDownmixGain) * 0.5f;
  }
  // model_ keeps state from one hop to the next, so the hops must reach it in stream order.
  auto lsnr = model_.process_frame(input_, output_);
  if (!lsnr) {
    log::warn(kTarget, "voice isolation failed, passing audio through; {}", lsnr.error().message());
    failed_ = true;
    return false;
  }
  for (size_t i = 0; i < kHopSize; ++i) {
    const size_t frame = first + i;
    // The same mono result goes to both channels.
    const float v = output_[i] * kSpreadGain;
    samples[2 * frame] = v;
    samples[2 * frame + 1] = v;
  }
  return true;
}

void VoiceIsolationEffect::configure(const ViConfig& config) {
  // Only the switch from disabled to enabled resets the model and clears failed_; an effect that
  // failed while enabled stays failed until it is disabled and then enabled again.
  if (config.enabled && !enabled_) {
    if (auto reset = model_.reset(); !reset) {
      log::warn(kTarget, "voice isolation reset failed, passing audio through; {}", reset.error().message());
      failed_ = true;
    } else {
      failed_ = false;
    }
  }
  // The limit is applied even while the effect is disabled, so it holds again at the next enable.
  model_.set_attenuation_limit(config.attenuation_limit_db);
  attenuation_limit_db_ = config.attenuation_limit_db;
  enabled_ = config.enabled;
}

std::string VoiceIsolationEffect::config() const {
  return json::Object()
      .set("type", json::string("vi"))
      .set("enabled", json::boolean(enabled_))
      .set("attenuation_limit_db", json::number(attenuation_limit_db_))
      .set("failed", json::boolean(failed_))
      .str();
}

Expected<uint32_t, PipelineError> insert_vi(Pipeline& pipeline, std::size_t index, const ViConfig& config) {
  auto effect = VoiceIsolationEffect::create(config);
  // A failed load or hop mismatch becomes a pipeline error carrying the effect error's message.
  if (!effect) return unexpected(PipelineError::voice_isolation_failed(effect.error().message()));
  return pipeline.insert_effect(index, std::move(*effect));
}

Expected<void, EffectConfigError> set_vi_config(Pipeline& pipeline, uint32_t id, const ViConfig& config) {
  return pipeline.configure_effect<VoiceIsolationEffect>(id, EffectType::Vi,
                                                         [&](VoiceIsolationEffect& effect) { effect.configure(config); });
}

}  // namespace lumo::audio
