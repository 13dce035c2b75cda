/*
 * Keeps an ordered list of audio effects, each under a random nonzero id, and runs them in list
 * order over one block slot. Every access goes through one mutex. An exception thrown while the
 * mutex is held marks the pipeline poisoned. From then on every call returns a LockPoisoned error
 * or an empty result, and process clears the slot. Failures come back as PipelineError or, for
 * configuration, EffectConfigError, whose text is built when message is called.
 */
#include "lumo/media/audio/pipeline/pipeline.hpp"

#include <optional>

#include "lumo/common/format.hpp"
#include "lumo/common/random.hpp"
#include "lumo/media/audio/json.hpp"

namespace lumo::audio {

// Values outside the listed ones fall back to Custom.
std::string_view effect_type_name(EffectType type) {
  switch (type) {
    case EffectType::Vad: return "Vad";
    case EffectType::Apm: return "Apm";
    case EffectType::Vi: return "Vi";
    case EffectType::Custom: return "Custom";
  }
  return "Custom";
}

// ---- errors ----

PipelineError PipelineError::index_out_of_bounds(std::string name, size_t index, size_t max) {
  PipelineError e(Kind::IndexOutOfBounds);
  e.name_ = std::move(name);
  e.index_ = index;
  e.max_ = max;
  return e;
}

PipelineError PipelineError::effect_not_found(uint32_t id) {
  PipelineError e(Kind::EffectNotFound);
  e.id_ = id;
  return e;
}

std::string PipelineError::message() const {
  switch (kind_) {
    case Kind::IndexOutOfBounds: return lumo::format("index {} out of bounds for {} (max: {})", index_, name_, max_);
    case Kind::EffectNotFound: return lumo::format("effect with id {} not found", id_);
    case Kind::LockPoisoned: return "lock poisoned";
    case Kind::AudioProcessingFailed:
    case Kind::VoiceIsolationFailed:
    case Kind::Resampler: return inner_;
  }
  return "lock poisoned";
}

std::string EffectConfigError::message() const {
  switch (kind_) {
    case Kind::Pipeline: return pipeline_.message();
    case Kind::WrongEffectType: return lumo::format("effect is not of type {}", effect_type_name(expected_));
    case Kind::Apm: return apm_message_;
  }
  return pipeline_.message();
}

// ---- effect ids ----

uint32_t next_effect_id() {
  // One generator serves all callers. It is created from system randomness on first use and
  // guarded by the mutex, and zero is redrawn so that no id is ever 0.
  static std::mutex mutex;
  static std::optional<random::IdRng> rng;
  std::lock_guard lock(mutex);
  if (!rng) rng = random::IdRng::from_system();
  uint32_t id;
  do {
    id = rng->next();
  } while (id == 0);
  return id;
}

// ---- pipeline ----

std::shared_ptr<Pipeline> Pipeline::create() { return std::shared_ptr<Pipeline>(new Pipeline()); }

// If fn throws, poisoned_ is set before the exception moves on, so every later call sees it and
// refuses its work.
template <typename F>
auto Pipeline::locked(F&& fn) const {
  std::lock_guard lock(mutex_);
  try {
    return fn();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

// Searches in list order and returns −1 when no entry has the id.
ptrdiff_t Pipeline::find(uint32_t id) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id == id) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

bool Pipeline::is_poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

// index may equal the current count, which appends; an id is drawn only after the index check
// passes.
Expected<uint32_t, PipelineError> Pipeline::insert_effect(size_t index, std::unique_ptr<Effect> effect) {
  return locked([&]() -> Expected<uint32_t, PipelineError> {
    if (poisoned_) return unexpected(PipelineError::lock_poisoned());
    if (index > entries_.size()) return unexpected(PipelineError::index_out_of_bounds("index", index, entries_.size()));
    uint32_t id = next_effect_id();
    entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(index), Entry{id, std::move(effect)});
    return id;
  });
}

size_t Pipeline::effect_count() const {
  std::lock_guard lock(mutex_);
  return poisoned_ ? 0 : entries_.size();
}

// Each effect's config() text goes raw into the JSON array, in processing order.
std::string Pipeline::dump() const {
  return locked([&]() -> std::string {
    if (poisoned_) return "[]";
    std::vector<std::string> items;
    items.reserve(entries_.size());
    for (const auto& entry : entries_) items.push_back(entry.effect->config());
    return json::array(items);
  });
}

// new_index counts positions before the effect is removed. From [A, B, C, D], moving A to 3 gives
// [B, C, A, D], and moving it to 4 gives [B, C, D, A].
Expected<void, PipelineError> Pipeline::move_effect(uint32_t id, size_t new_index) {
  return locked([&]() -> Expected<void, PipelineError> {
    if (poisoned_) return unexpected(PipelineError::lock_poisoned());
    if (new_index > entries_.size()) {
      return unexpected(PipelineError::index_out_of_bounds("new_index", new_index, entries_.size()));
    }
    ptrdiff_t at = find(id);
    if (at < 0) return unexpected(PipelineError::effect_not_found(id));
    auto i = static_cast<size_t>(at);
    if (i == new_index) return {};
    Entry entry = std::move(entries_[i]);
    entries_.erase(entries_.begin() + at);
    size_t target = i < new_index ? new_index - 1 : new_index;
    entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(target), std::move(entry));
    return {};
  });
}

Expected<uint32_t, PipelineError> Pipeline::get_effect_id(size_t index) const {
  return locked([&]() -> Expected<uint32_t, PipelineError> {
    if (poisoned_) return unexpected(PipelineError::lock_poisoned());
    if (index >= entries_.size()) return unexpected(PipelineError::index_out_of_bounds("index", index, entries_.size()));
    return entries_[index].id;
  });
}

Expected<void, PipelineError> Pipeline::remove_effect(uint32_t id) {
  return locked([&]() -> Expected<void, PipelineError> {
    if (poisoned_) return unexpected(PipelineError::lock_poisoned());
    ptrdiff_t at = find(id);
    if (at < 0) return unexpected(PipelineError::effect_not_found(id));
    entries_.erase(entries_.begin() + at);  // releases the effect under the lock
    return {};
  });
}

Expected<size_t, PipelineError> Pipeline::get_effect_index(uint32_t id) const {
  return locked([&]() -> Expected<size_t, PipelineError> {
    if (poisoned_) return unexpected(PipelineError::lock_poisoned());
    ptrdiff_t at = find(id);
    if (at < 0) return unexpected(PipelineError::effect_not_found(id));
    return static_cast<size_t>(at);
  });
}

Expected<EffectType, PipelineError> Pipeline::get_effect_type(uint32_t id) const {
  return locked([&]() -> Expected<EffectType, PipelineError> {
    if (poisoned_) return unexpected(PipelineError::lock_poisoned());
    ptrdiff_t at = find(id);
    if (at < 0) return unexpected(PipelineError::effect_not_found(id));
    return entries_[static_cast<size_t>(at)].effect->type();
  });
}

// The type is checked before fn runs, so fn only sees an effect of the expected type. fn runs
// under the lock, and if it throws, the pipeline is poisoned.
Expected<void, EffectConfigError> Pipeline::configure_effect(uint32_t id, EffectType expected,
                                                             FunctionRef<void(Effect&)> fn) {
  return locked([&]() -> Expected<void, EffectConfigError> {
    if (poisoned_) return unexpected(EffectConfigError(PipelineError::lock_poisoned()));
    ptrdiff_t at = find(id);
    if (at < 0) return unexpected(EffectConfigError(PipelineError::effect_not_found(id)));
    Effect& effect = *entries_[static_cast<size_t>(at)].effect;
    if (effect.type() != expected) return unexpected(EffectConfigError::wrong_effect_type(expected));
    fn(effect);
    return {};
  });
}

// Effects run in list order on the same slot, each seeing what the previous one left. While the
// slot is empty, Apm and Vi effects are skipped but the others are still called.
Expected<void, PipelineError> Pipeline::process(BlockSlot& slot) {
  return locked([&]() -> Expected<void, PipelineError> {
    if (poisoned_) {
      slot.reset();
      return unexpected(PipelineError::lock_poisoned());
    }
    for (auto& entry : entries_) {
      EffectType type = entry.effect->type();
      if ((type == EffectType::Apm || type == EffectType::Vi) && !slot) continue;
      entry.effect->process(slot);
    }
    return {};
  });
}

}  // namespace lumo::audio
