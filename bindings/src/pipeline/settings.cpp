// The effect settings: LumoVadSensitivity, LumoVadConfig, LumoApmConfig, LumoViConfig.
// Plain mutable values; the pipeline copies their fields when it inserts or reconfigures an
// effect.
#include "pipeline/settings.hpp"

#include "classes.hpp"
#include "pyobject/declarations.hpp"
#include "pyobject/fields.hpp"

namespace lumo::py {
namespace {

// Used by both sensitivity_new and vad_config_new; they must agree with the "0.9" and "0.8"
// defaults and the voice_activity text in the declarations below.
constexpr float kDefaultAttack = 0.9f;
constexpr float kDefaultRelease = 0.8f;

// ---------------------------------------------------------------------------------------
// LumoVadSensitivity

using Sensitivity = audio::SensitivityRange;

// Declared ahead so sensitivity_arg and sensitivity_object can use it together with the cache.
extern ClassDef sensitivity_def;
PyTypeObject* sensitivity_cache = nullptr;

// Starts from the defaults, and assign_fields then overwrites only the arguments given, in the
// order attack, release, matching constructor_args.
Ref sensitivity_new(PyTypeObject* type, const Args& a) {
  Sensitivity s{kDefaultAttack, kDefaultRelease};
  assign_fields<&Sensitivity::attack_threshold, &Sensitivity::release_threshold>(s, a);
  return make_object(type, s);
}

constexpr decl::Class sensitivity_decl{
    .name = "LumoVadSensitivity",
    .doc = "Voice activity threshold configuration.",
    .constructor = "Create a new pair of thresholds.",
    .construct = sensitivity_new,
    .constructor_args = {{"attack_threshold", "builtins.float", "0.9",
                          "Threshold for triggering voice activity detection"},
                         {"release_threshold", "builtins.float", "0.8",
                          "Threshold for releasing voice activity detection"}},
    .properties = {field<&Sensitivity::attack_threshold>("attack_threshold", "builtins.float",
                                                         "Threshold for triggering voice activity detection"),
                   field<&Sensitivity::release_threshold>("release_threshold", "builtins.float",
                                                          "Threshold for releasing voice activity detection")},
};

ClassDef sensitivity_def = decl::class_table<sensitivity_decl, Sensitivity>();
const decl::Listed sensitivity_listed(sensitivity_decl, sensitivity_def);

Sensitivity sensitivity_arg(PyObject* o, const char* param) {
  // Checks that o is a LumoVadSensitivity and raises, with the note naming param, if it is not.
  auto& s = instance_arg<Sensitivity>(o, sensitivity_def, sensitivity_cache, param);
  // The borrow is held while the return statement copies s, so the caller gets a copy detached
  // from the Python object.
  SharedBorrow borrow(head_of(o));
  return s;
}

// None, or a copy of the given sensitivity.
std::optional<Sensitivity> optional_sensitivity_arg(PyObject* o, const char* param) {
  if (o == Py_None) return std::nullopt;
  // Any object other than None must be a LumoVadSensitivity, or sensitivity_arg raises.
  return sensitivity_arg(o, param);
}

Ref sensitivity_object(const std::optional<Sensitivity>& s) {
  if (!s) return none();
  // Makes a new Python object holding a copy, so changing it does not change the config it came
  // from.
  return make_object(type_object(sensitivity_def, sensitivity_cache), *s);
}

// ---------------------------------------------------------------------------------------
// LumoVadConfig

using VadConfig = audio::VadProcessorConfig;

extern ClassDef vad_config_def;
PyTypeObject* vad_config_cache = nullptr;

// voice_activity gets the default thresholds whether the argument is left out or given as None.
// volume_gate keeps VadConfig's default unless the argument is given, and None then clears it.
Ref vad_config_new(PyTypeObject* type, const Args& a) {
  VadConfig c;
  c.voice_activity = Sensitivity{kDefaultAttack, kDefaultRelease};
  if (a.has(0) && a[0] != Py_None) c.voice_activity = sensitivity_arg(a[0], "voice_activity");
  if (a.has(1)) c.volume_gate = optional_sensitivity_arg(a[1], "volume_gate");
  return make_object(type, c);
}

// Unlike vad_config_new, this leaves every field at VadConfig's default, including voice_activity,
// instead of filling in the thresholds.
Ref vad_disabled(PyObject*, const Args&) {
  return make_object(vad_config_type(), VadConfig{});
}

// None, or a new LumoVadSensitivity with a copy of the pair; set from None or a copy.
struct SensitivityCodec {
  static std::optional<Sensitivity> from_python(PyObject* o, const char* name) {
    // Reading and writing both copy, so a sensitivity taken from a config and then changed leaves
    // the config as it was until it is assigned back.
    return optional_sensitivity_arg(o, name);
  }
  static Ref to_python(const std::optional<Sensitivity>& s) { return sensitivity_object(s); }
};

constexpr decl::Class vad_config_decl{
    .name = "LumoVadConfig",
    .doc = "Configuration for Voice Activity Detection effect.\n"
           "\n"
           "Create a new VAD configuration.",
    .constructor = "Create a new VAD configuration.",
    .construct = vad_config_new,
    .constructor_args = {{"voice_activity", "typing.Optional[LumoVadSensitivity]", "None",
                          "Voice-probability thresholds; None gives the defaults\n(attack 0.9, release 0.8)"},
                         {"volume_gate", "typing.Optional[LumoVadSensitivity]", "None",
                          "Level thresholds of the volume gate; None leaves the gate off"}},
    .properties = {field<&VadConfig::voice_activity, SensitivityCodec>(
                       "voice_activity", "typing.Optional[LumoVadSensitivity]",
                       "Voice-probability thresholds, or None to switch this detector off."),
                   field<&VadConfig::volume_gate, SensitivityCodec>(
                       "volume_gate", "typing.Optional[LumoVadSensitivity]",
                       "Level thresholds of the volume gate, or None to switch it off.")},
    .methods = {{.name = "disabled",
                 .returns = "LumoVadConfig",
                 .is_static = true,
                 .doc = "Create a configuration that disables VAD entirely.",
                 .body = vad_disabled}},
};

ClassDef vad_config_def = decl::class_table<vad_config_decl, VadConfig>();
const decl::Listed vad_config_listed(vad_config_decl, vad_config_def);

// ---------------------------------------------------------------------------------------
// LumoApmConfig

// The two enumerations as their Python integer values, 0 being the `None` member.
struct ApmSettingsValue {
  // Every field is false or 0 by default, so an object with no arguments has every processor off.
  bool echo_canceller = false;
  bool high_pass_filter = false;
  bool transient_suppressor = false;
  int8_t noise_suppression_level = 0;  // None, Low, Moderate, High, VeryHigh
  int8_t gain_controller_version = 0;  // None, V1, V2
};

// Converts Python enumeration values to engine settings. For example, noise_suppression_level High
// (3) becomes engine level 2 and gain_controller_version V2 (2) becomes version 1. A value of 0
// (`None`) leaves the field at ApmSettings' default.
audio::ApmSettings engine_settings(const ApmSettingsValue& v) {
  audio::ApmSettings s;
  s.echo_canceller = v.echo_canceller;
  s.high_pass_filter = v.high_pass_filter;
  s.transient_suppressor = v.transient_suppressor;
  if (v.noise_suppression_level > 0) {
    s.noise_suppression_level = static_cast<audio::NoiseSuppressionLevel>(v.noise_suppression_level - 1);
  }
  if (v.gain_controller_version > 0) {
    s.gain_controller_version = static_cast<audio::GainControllerVersion>(v.gain_controller_version - 1);
  }
  return s;
}

extern ClassDef apm_config_def;
PyTypeObject* apm_config_cache = nullptr;

Ref apm_config_new(PyTypeObject* type, const Args& a) {
  ApmSettingsValue s;
  // The three booleans take positions 0 to 2, and the enumerations are read by index 3 and 4
  // below.
  assign_fields<&ApmSettingsValue::echo_canceller, &ApmSettingsValue::high_pass_filter,
                &ApmSettingsValue::transient_suppressor>(s, a);
  // value_of accepts only a LumoNoiseSuppressionLevel member and raises, with the note naming the
  // argument, for anything else.
  if (a.has(3)) s.noise_suppression_level = noise_suppression_enum().value_of(a[3], "noise_suppression_level");
  if (a.has(4)) s.gain_controller_version = gain_controller_enum().value_of(a[4], "gain_controller_version");
  return make_object(type, s);
}

Ref with_noise_suppression(PyObject*, const Args& a) {
  // Only the noise suppression level is set; every other processor stays off.
  ApmSettingsValue s;
  s.noise_suppression_level = noise_suppression_enum().value_of(a[0], "level");
  return make_object(apm_config_type(), s);
}

// The two enumeration properties: member objects out, members only in.
template <Enumeration& (*Enum)()>
struct EnumCodec {
  // Out, the stored integer becomes its member object; in, only a member of the enumeration is
  // accepted.
  static int8_t from_python(PyObject* o, const char* name) { return Enum().value_of(o, name); }
  static Ref to_python(int8_t v) { return Enum().member(v); }
};

// The class docstring words the two enumeration arguments otherwise than the stub's
// constructor does, so it describes its arguments itself.
constexpr decl::Class apm_config_decl{
    .name = "LumoApmConfig",
    .doc = "Configuration for Audio Processing Module effect.\n"
           "\n"
           "Create a new APM configuration.\n"
           "\n"
           "Args:\n"
           "    echo_canceller: Enable echo cancellation\n"
           "    high_pass_filter: Enable high-pass filter\n"
           "    transient_suppressor: Enable transient suppression\n"
           "    noise_suppression_level: A `LumoNoiseSuppressionLevel` (default `None`: off)\n"
           "    gain_controller_version: A `LumoGainControllerVersion` (default `None`: off)",
    .doc_words_arguments = true,
    .constructor = "Create a new APM configuration.",
    .construct = apm_config_new,
    .constructor_args = {{"echo_canceller", "builtins.bool", "False", "Enable echo cancellation"},
                         {"high_pass_filter", "builtins.bool", "False", "Enable high-pass filter"},
                         {"transient_suppressor", "builtins.bool", "False", "Enable transient suppression"},
                         {"noise_suppression_level", "LumoNoiseSuppressionLevel", "...",
                          "Noise suppression strength (default: `None`, off)"},
                         {"gain_controller_version", "LumoGainControllerVersion", "...",
                          "Automatic gain control variant (default: `None`, off)"}},
    .properties = {field<&ApmSettingsValue::echo_canceller>("echo_canceller", "builtins.bool",
                                                            "Enable echo cancellation"),
                   field<&ApmSettingsValue::high_pass_filter>("high_pass_filter", "builtins.bool",
                                                              "Enable high-pass filter"),
                   field<&ApmSettingsValue::transient_suppressor>("transient_suppressor", "builtins.bool",
                                                                  "Enable transient suppression"),
                   field<&ApmSettingsValue::noise_suppression_level, EnumCodec<noise_suppression_enum>>(
                       "noise_suppression_level", "LumoNoiseSuppressionLevel", "Noise suppression strength."),
                   field<&ApmSettingsValue::gain_controller_version, EnumCodec<gain_controller_enum>>(
                       "gain_controller_version", "LumoGainControllerVersion", "Automatic gain control variant.")},
    .methods = {{.name = "with_noise_suppression",
                 .params = {{"level", "LumoNoiseSuppressionLevel", nullptr, "A `LumoNoiseSuppressionLevel`"}},
                 .returns = "LumoApmConfig",
                 .is_static = true,
                 .doc = "Create a configuration with noise suppression enabled.",
                 .body = with_noise_suppression}},
};

// The payload is ApmSettingsValue, which holds the Python numbering; the engine form is made only
// in apm_config_arg.
ClassDef apm_config_def = decl::class_table<apm_config_decl, ApmSettingsValue>();
const decl::Listed apm_config_listed(apm_config_decl, apm_config_def);

// ---------------------------------------------------------------------------------------
// LumoViConfig

using ViConfig = audio::ViConfig;

extern ClassDef vi_config_def;
PyTypeObject* vi_config_cache = nullptr;

constexpr decl::Class vi_config_decl{
    .name = "LumoViConfig",
    .doc = "Configuration for the Voice Isolation effect.\n"
           "\n"
           "The first voice isolation effect loads the inference model; later ones share it\n"
           "while any of them is alive.",
    .constructor = "Create a new voice isolation configuration.",
    .construct = fields_new<ViConfig, &ViConfig::enabled, &ViConfig::attenuation_limit_db>,
    .constructor_args = {{"enabled", "builtins.bool", "True", "Whether the effect is active"},
                         {"attenuation_limit_db", "builtins.float", "100.0",
                          "Upper bound for how much background sound is attenuated, in dB"}},
    .properties = {field<&ViConfig::enabled>("enabled", "builtins.bool", "Whether the effect is active"),
                   field<&ViConfig::attenuation_limit_db>(
                       "attenuation_limit_db", "builtins.float",
                       "Upper bound for how much background sound is attenuated, in dB")},
};

ClassDef vi_config_def = decl::class_table<vi_config_decl, ViConfig>();
const decl::Listed vi_config_listed(vi_config_decl, vi_config_def);

}  // namespace

// Each type object is created on first use and then cached in its matching cache pointer.
PyTypeObject* vad_sensitivity_type() { return type_object(sensitivity_def, sensitivity_cache); }
PyTypeObject* vad_config_type() { return type_object(vad_config_def, vad_config_cache); }
PyTypeObject* apm_config_type() { return type_object(apm_config_def, apm_config_cache); }
PyTypeObject* vi_config_type() { return type_object(vi_config_def, vi_config_cache); }

// Like sensitivity_arg, this checks the type and returns a copy made under a shared borrow.
audio::VadProcessorConfig vad_config_arg(PyObject* o, const char* param) {
  auto& c = instance_arg<VadConfig>(o, vad_config_def, vad_config_cache, param);
  SharedBorrow borrow(head_of(o));
  return c;
}

audio::ApmSettings apm_config_arg(PyObject* o, const char* param) {
  auto& c = instance_arg<ApmSettingsValue>(o, apm_config_def, apm_config_cache, param);
  SharedBorrow borrow(head_of(o));
  // engine_settings runs while the borrow is held, so the shift to engine numbering reads a
  // consistent set of fields.
  return engine_settings(c);
}

audio::ViConfig vi_config_arg(PyObject* o, const char* param) {
  // The caller gets its own ViConfig, so the effect is unaffected by later edits to the Python
  // object.
  auto& c = instance_arg<ViConfig>(o, vi_config_def, vi_config_cache, param);
  SharedBorrow borrow(head_of(o));
  return c;
}

}  // namespace lumo::py
