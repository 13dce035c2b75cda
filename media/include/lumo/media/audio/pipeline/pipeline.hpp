#pragma once
// The effect pipeline: a lock-protected ordered list of effects through which every 20 ms block
// of an encoder or decoder passes, first to last. One per encoder or decoder, shared (by
// std::shared_ptr) with the Python pipeline handles, which insert, move, reconfigure and remove
// effects while audio flows.
//
// Every entry has an id drawn when it is inserted from the process-wide effect-id generator:
// non-zero and below 2^31 (uniqueness is not enforced).
//
// Every operation holds the pipeline's lock for its whole duration, so a reconfiguration waits
// for the block in progress. Effects are built before the lock is taken. Lock order: the
// pipeline lock, then the effect-id mutex.
//
// Poisoning: an exception escaping an effect (or any work done under the lock) marks the
// pipeline poisoned for good and propagates to the caller. Every later operation then fails with
// LockPoisoned, except effect_count (0) and dump (an empty array).
//
// The built-in kinds plug in through insert_effect and configure_effect: each kind's own typed
// operations (insert_vad / set_vad_config, insert_apm / set_apm_config / update_apm_playback,
// insert_vi / set_vi_config) build their effect first, then call insert_effect; reconfiguring
// calls configure_effect<TheEffect>(id, EffectType::X, [&](TheEffect& e) { ... }), which reports
// EffectNotFound and WrongEffectType(X) itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/media/audio/function_ref.hpp"
#include "lumo/media/audio/pipeline/effect.hpp"

namespace lumo::audio {

class PipelineError {
 public:
  enum class Kind {
    IndexOutOfBounds,
    EffectNotFound,
    LockPoisoned,
    AudioProcessingFailed,
    VoiceIsolationFailed,
    Resampler,
  };

  PipelineError() = default;
  static PipelineError index_out_of_bounds(std::string name, size_t index, size_t max);
  static PipelineError effect_not_found(uint32_t id);
  static PipelineError lock_poisoned() { return PipelineError(Kind::LockPoisoned); }
  // Wrap an APM or voice-isolation error; `inner_message` is that error's message.
  static PipelineError audio_processing_failed(std::string inner_message) {
    return PipelineError(Kind::AudioProcessingFailed, std::move(inner_message));
  }
  static PipelineError voice_isolation_failed(std::string inner_message) {
    return PipelineError(Kind::VoiceIsolationFailed, std::move(inner_message));
  }
  // An effect's resampler was refused (a rate that cannot be converted); `inner_message` is the
  // resampler error's message.
  static PipelineError resampler(std::string inner_message) {
    return PipelineError(Kind::Resampler, std::move(inner_message));
  }

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  size_t index() const { return index_; }
  size_t max() const { return max_; }
  uint32_t id() const { return id_; }
  std::string message() const;

 private:
  explicit PipelineError(Kind kind, std::string inner = {}) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_ = Kind::LockPoisoned;
  std::string name_;
  size_t index_ = 0;
  size_t max_ = 0;
  uint32_t id_ = 0;
  std::string inner_;
};

// The result of the reconfiguration operations.
class EffectConfigError {
 public:
  enum class Kind { Pipeline, WrongEffectType, Apm };

  EffectConfigError() = default;
  EffectConfigError(PipelineError e) : kind_(Kind::Pipeline), pipeline_(std::move(e)) {}  // NOLINT
  static EffectConfigError wrong_effect_type(EffectType expected) {
    EffectConfigError e(Kind::WrongEffectType);
    e.expected_ = expected;
    return e;
  }
  static EffectConfigError apm(std::string apm_message) {
    EffectConfigError e(Kind::Apm);
    e.apm_message_ = std::move(apm_message);
    return e;
  }

  Kind kind() const { return kind_; }
  const PipelineError& pipeline_error() const { return pipeline_; }
  EffectType expected() const { return expected_; }
  // "effect is not of type Vi" and the like; the other kinds carry their inner message.
  std::string message() const;

 private:
  explicit EffectConfigError(Kind kind) : kind_(kind) {}
  Kind kind_ = Kind::Pipeline;
  PipelineError pipeline_;
  EffectType expected_ = EffectType::Custom;
  std::string apm_message_;
};

// Draws the next effect id from the process-wide generator: never 0, below 2^31.
uint32_t next_effect_id();

class Pipeline {
 public:
  static std::shared_ptr<Pipeline> create();

  // Inserts `effect` at `index` (index == effect_count() appends) and returns its new id.
  // An effect that is refused is released.
  Expected<uint32_t, PipelineError> insert_effect(size_t index, std::unique_ptr<Effect> effect);

  // Number of entries (0 when poisoned).
  size_t effect_count() const;
  // Compact JSON array text of the entries' settings in list order ("[]" when poisoned).
  std::string dump() const;

  Expected<void, PipelineError> move_effect(uint32_t id, size_t new_index);
  Expected<uint32_t, PipelineError> get_effect_id(size_t index) const;
  Expected<void, PipelineError> remove_effect(uint32_t id);
  Expected<size_t, PipelineError> get_effect_index(uint32_t id) const;
  Expected<EffectType, PipelineError> get_effect_type(uint32_t id) const;

  // Finds the entry by id under the lock, checks its kind and hands it to `fn`.
  Expected<void, EffectConfigError> configure_effect(uint32_t id, EffectType expected, FunctionRef<void(Effect&)> fn);

  template <typename T, typename F>
  Expected<void, EffectConfigError> configure_effect(uint32_t id, EffectType expected, F&& fn) {
    return configure_effect(id, expected, FunctionRef<void(Effect&)>([&](Effect& e) { fn(static_cast<T&>(e)); }));
  }

  // Runs the slot through every effect in order. When poisoned the block is released and the
  // result is LockPoisoned.
  Expected<void, PipelineError> process(BlockSlot& slot);

  bool is_poisoned() const;

 private:
  Pipeline() = default;

  struct Entry {
    uint32_t id;
    std::unique_ptr<Effect> effect;
  };

  // Runs fn with the lock held; an escaping exception poisons the pipeline and propagates.
  template <typename F>
  auto locked(F&& fn) const;

  ptrdiff_t find(uint32_t id) const;

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::vector<Entry> entries_;
};

}  // namespace lumo::audio
