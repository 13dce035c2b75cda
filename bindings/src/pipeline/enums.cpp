// The enumerations of the pipeline: LumoNoiseSuppressionLevel, LumoGainControllerVersion and
// LumoEffectType.
#include "classes.hpp"
#include "pyobject/declarations.hpp"

namespace lumo::py {
namespace {

constexpr decl::Class noise_suppression_decl{
    .name = "LumoNoiseSuppressionLevel",
    .doc = "Noise suppression level for APM. `None` disables noise suppression.",
    .members = {{"None", 0, "Noise suppression is off"},
                {"Low", 1, "Light suppression, keeps the most of the signal"},
                {"Moderate", 2, "Moderate suppression"},
                {"High", 3, "Strong suppression"},
                {"VeryHigh", 4, "Strongest suppression"}},
};

// The same shift applies here: V1 (1) becomes engine version 0 and V2 (2) becomes version 1.
constexpr decl::Class gain_controller_decl{
    .name = "LumoGainControllerVersion",
    .doc = "Gain controller version for APM. `None` disables automatic gain control.",
    .members = {{"None", 0, "Automatic gain control is off"},
                {"V1", 1, "The first-generation adaptive gain controller"},
                {"V2", 2, "The second-generation gain controller"}},
};

// get_effect_type casts the engine's effect type straight to int8_t to choose the member, so these
// values must equal the engine's numbering.
constexpr decl::Class effect_type_decl{
    .name = "LumoEffectType",
    .doc = "Type of an effect in the pipeline.",
    .members = {{"Vad", 0, "Voice activity detection"},
                {"Apm", 1, "Audio processing module: echo cancellation, noise suppression, gain control"},
                {"Vi", 2, "Voice isolation"},
                {"Custom", 3, "An effect inserted by native code"}},
};

// Each declaration is paired with its enumeration accessor in a namespace-scope object built
// during static initialization.
const decl::Listed noise_suppression_listed(noise_suppression_decl, enumeration<noise_suppression_decl>);
const decl::Listed gain_controller_listed(gain_controller_decl, enumeration<gain_controller_decl>);
const decl::Listed effect_type_listed(effect_type_decl, enumeration<effect_type_decl>);

}  // namespace

// settings.cpp and pipeline.cpp reach the enumerations only through these three accessors.
Enumeration& noise_suppression_enum() { return enumeration<noise_suppression_decl>(); }

Enumeration& gain_controller_enum() { return enumeration<gain_controller_decl>(); }

Enumeration& effect_type_enum() { return enumeration<effect_type_decl>(); }

}  // namespace lumo::py
