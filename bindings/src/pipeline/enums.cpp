#include "classes.hpp"
#include "pyobject/declarations.hpp"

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

namespace {

constinit const decl::Class noise_suppression_decl{
    .name = "LumoNoiseSuppressionLevel",
    .members = {{"None", "Noise suppression is off"},
                {"Low", "Light suppression, keeps the most of the signal"},
                {"Moderate", "Moderate suppression"},
                {"High", "Strong suppression"},
                {"VeryHigh", "Strongest suppression"}},
};
const decl::Listed noise_suppression_listed(noise_suppression_decl, noise_suppression_enum);

constinit const decl::Class gain_controller_decl{
    .name = "LumoGainControllerVersion",
    .members = {{"None", "Automatic gain control is off"},
                {"V1", "The first-generation adaptive gain controller"},
                {"V2", "The second-generation gain controller"}},
};
const decl::Listed gain_controller_listed(gain_controller_decl, gain_controller_enum);

constinit const decl::Class effect_type_decl{
    .name = "LumoEffectType",
    .members = {{"Vad", "Voice activity detection"},
                {"Apm", "Audio processing module: echo cancellation, noise suppression, gain control"},
                {"Vi", "Voice isolation"},
                {"Custom", "An effect inserted by native code"}},
};
const decl::Listed effect_type_listed(effect_type_decl, effect_type_enum);

}  // namespace

}  // namespace lumo::py
