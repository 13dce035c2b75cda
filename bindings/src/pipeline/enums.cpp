#include "classes.hpp"

namespace lumo::py {

Enumeration& noise_suppression_enum() {
  static Enumeration e("LumoNoiseSuppressionLevel",
                       "Noise suppression level for APM. `None` disables noise suppression.",
                       {{"None", 0}, {"Low", 1}, {"Moderate", 2}, {"High", 3}, {"VeryHigh", 4}});
  return e;
}

Enumeration& gain_controller_enum() {
  static Enumeration e("LumoGainControllerVersion",
                       "Gain controller version for APM. `None` disables automatic gain control.",
                       {{"None", 0}, {"V1", 1}, {"V2", 2}});
  return e;
}

Enumeration& effect_type_enum() {
  static Enumeration e("LumoEffectType", "Type of an effect in the pipeline.",
                       {{"Vad", 0}, {"Apm", 1}, {"Vi", 2}, {"Custom", 3}});
  return e;
}

}  // namespace lumo::py
