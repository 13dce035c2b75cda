#pragma once
// What every effect of an effect pipeline implements.
//
// An effect sees each 20 ms block in pipeline order through a block slot that holds one block
// or none. It may change the block in place, take it out (hold it back), or put a block it held
// earlier into an empty slot, so one block in does not always mean one block out.
//
// Kinds: the built-in voice-activity (Vad), echo/noise/gain (Apm) and voice-isolation (Vi)
// effects, and Custom for application-supplied effects. The pipeline calls `process` of Vad and
// Custom effects for every slot, empty or not; Apm and Vi effects are called only when the slot
// holds a block (they may rely on `slot.has_value()`).
//
// Failures inside an effect's own processing never stop the audio: the effect logs a warning
// with the cause after "; " and passes the block on unchanged. An exception that escapes
// `process` or `config` is a broken invariant: the pipeline marks itself poisoned (see
// pipeline.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumo/media/audio/block.hpp"

namespace lumo::audio {

enum class EffectType : uint8_t { Vad = 0, Apm = 1, Vi = 2, Custom = 3 };

// "Vad", "Apm", "Vi", "Custom".
std::string_view effect_type_name(EffectType type);

using BlockSlot = std::optional<AudioBlock>;

class Effect {
 public:
  virtual ~Effect() = default;

  // The kind, fixed for the effect's life.
  virtual EffectType type() const noexcept = 0;

  // Runs the effect on the slot, in place. Called under the pipeline's lock.
  virtual void process(BlockSlot& slot) = 0;

  // The effect's settings as one compact JSON object text with keys in ascending byte order
  // (build it with json::Object, lumo/media/audio/json.hpp), for the pipeline's dump.
  virtual std::string config() const = 0;
};

// Base of application-supplied effects.
class CustomEffect : public Effect {
 public:
  EffectType type() const noexcept final { return EffectType::Custom; }
};

}  // namespace lumo::audio
