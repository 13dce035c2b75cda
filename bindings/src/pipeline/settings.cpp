// The effect settings: LumoVadSensitivity, LumoVadConfig, LumoApmConfig, LumoViConfig.
// Plain mutable values; the pipeline copies their fields when it inserts or reconfigures an
// effect.
#include "pipeline/settings.hpp"

#include "classes.hpp"
#include "pyobject/fields.hpp"
#include "pyobject/declarations.hpp"

namespace lumo::py {
namespace {

constexpr float kDefaultAttack = 0.9f;
constexpr float kDefaultRelease = 0.8f;

// ---------------------------------------------------------------------------------------
// LumoVadSensitivity

using Sensitivity = audio::SensitivityRange;

extern ClassDef sensitivity_def;
PyTypeObject* sensitivity_cache = nullptr;

PyObject* sensitivity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const LegacySignature sig("LumoVadSensitivity.__new__()",
                               {{"attack_threshold", false}, {"release_threshold", false}});
    Args a = sig.parse_tuple(args, kwargs);
    Sensitivity s{kDefaultAttack, kDefaultRelease};
    assign_fields<&Sensitivity::attack_threshold, &Sensitivity::release_threshold>(s, a);
    return make_object(type, s);
  });
}

ClassDef sensitivity_def = [] {
  ClassDef d;
  d.name = "LumoVadSensitivity";
  d.doc =
      "LumoVadSensitivity(attack_threshold=0.9, release_threshold=0.8)\n"
      "--\n"
      "\n"
      "Voice activity threshold configuration.\n"
      "\n"
      "Args:\n"
      "    attack_threshold: Threshold for triggering voice activity detection\n"
      "    release_threshold: Threshold for releasing voice activity detection";
  d.basicsize = sizeof(Object<Sensitivity>);
  d.destroy = destroy_value<Sensitivity>;
  d.tp_new = sensitivity_new;
  d.getset = {
      field_property<&Sensitivity::attack_threshold>("attack_threshold",
                                                     "Threshold for triggering voice activity detection"),
      field_property<&Sensitivity::release_threshold>("release_threshold",
                                                      "Threshold for releasing voice activity detection"),
  };
  return d;
}();

constinit const decl::Class sensitivity_decl{
    .name = "LumoVadSensitivity",
    .constructor = "Create a new pair of thresholds.",
    .constructor_args = {{"attack_threshold", "builtins.float", "0.9",
                          "Threshold for triggering voice activity detection"},
                         {"release_threshold", "builtins.float", "0.8",
                          "Threshold for releasing voice activity detection"}},
    .properties = {{"attack_threshold", "builtins.float", true}, {"release_threshold", "builtins.float", true}},
};
const decl::Listed sensitivity_listed(sensitivity_decl, sensitivity_def);

Sensitivity sensitivity_arg(PyObject* o, const char* param) {
  auto& s = instance_arg<Sensitivity>(o, sensitivity_def, sensitivity_cache, param);
  SharedBorrow borrow(head_of(o));
  return s;
}

// None, or a copy of the given sensitivity.
std::optional<Sensitivity> optional_sensitivity_arg(PyObject* o, const char* param) {
  if (o == Py_None) return std::nullopt;
  return sensitivity_arg(o, param);
}

Ref sensitivity_object(const std::optional<Sensitivity>& s) {
  if (!s) return none();
  return make_object(type_object(sensitivity_def, sensitivity_cache), *s);
}

// ---------------------------------------------------------------------------------------
// LumoVadConfig

using VadConfig = audio::VadProcessorConfig;

extern ClassDef vad_config_def;
PyTypeObject* vad_config_cache = nullptr;

PyObject* vad_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const LegacySignature sig("LumoVadConfig.__new__()", {{"voice_activity", false}, {"volume_gate", false}});
    Args a = sig.parse_tuple(args, kwargs);
    VadConfig c;
    c.voice_activity = Sensitivity{kDefaultAttack, kDefaultRelease};
    if (a.has(0) && a[0] != Py_None) c.voice_activity = sensitivity_arg(a[0], "voice_activity");
    if (a.has(1)) c.volume_gate = optional_sensitivity_arg(a[1], "volume_gate");
    return make_object(type, c);
  });
}

PyObject* vad_disabled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const LegacySignature sig("LumoVadConfig.disabled()", {});
    sig.parse(args, nargs, kwnames);
    return make_object(vad_config_type(), VadConfig{});
  });
}

// None, or a new LumoVadSensitivity with a copy of the pair; set from None or a copy.
struct SensitivityCodec {
  static std::optional<Sensitivity> from_python(PyObject* o, const char* name) {
    return optional_sensitivity_arg(o, name);
  }
  static Ref to_python(const std::optional<Sensitivity>& s) { return sensitivity_object(s); }
};

ClassDef vad_config_def = [] {
  ClassDef d;
  d.name = "LumoVadConfig";
  d.doc =
      "LumoVadConfig(voice_activity=None, volume_gate=None)\n"
      "--\n"
      "\n"
      "Configuration for Voice Activity Detection effect.\n"
      "\n"
      "Create a new VAD configuration.\n"
      "\n"
      "Args:\n"
      "    voice_activity: Voice-probability thresholds; None gives the defaults\n"
      "        (attack 0.9, release 0.8)\n"
      "    volume_gate: Level thresholds of the volume gate; None leaves the gate off";
  d.basicsize = sizeof(Object<VadConfig>);
  d.destroy = destroy_value<VadConfig>;
  d.tp_new = vad_config_new;
  d.methods = {
      static_method("disabled", vad_disabled,
                    "disabled()\n--\n\n"
                    "Create a configuration that disables VAD entirely."),
  };
  d.getset = {
      field_property<&VadConfig::voice_activity, SensitivityCodec>(
          "voice_activity", "Voice-probability thresholds, or None to switch this detector off."),
      field_property<&VadConfig::volume_gate, SensitivityCodec>(
          "volume_gate", "Level thresholds of the volume gate, or None to switch it off."),
  };
  return d;
}();

constinit const decl::Class vad_config_decl{
    .name = "LumoVadConfig",
    .constructor = "Create a new VAD configuration.",
    .constructor_args = {{"voice_activity", "typing.Optional[LumoVadSensitivity]", "None",
                          "Voice-probability thresholds; None gives the defaults\n(attack 0.9, release 0.8)"},
                         {"volume_gate", "typing.Optional[LumoVadSensitivity]", "None",
                          "Level thresholds of the volume gate; None leaves the gate off"}},
    .properties = {{"voice_activity", "typing.Optional[LumoVadSensitivity]", true},
                   {"volume_gate", "typing.Optional[LumoVadSensitivity]", true}},
    .methods = {{"disabled", {}, "LumoVadConfig", true}},
};
const decl::Listed vad_config_listed(vad_config_decl, vad_config_def);

// ---------------------------------------------------------------------------------------
// LumoApmConfig

// The two enumerations as their Python integer values, 0 being the `None` member.
struct ApmSettingsValue {
  bool echo_canceller = false;
  bool high_pass_filter = false;
  bool transient_suppressor = false;
  int8_t noise_suppression_level = 0;  // None, Low, Moderate, High, VeryHigh
  int8_t gain_controller_version = 0;  // None, V1, V2
};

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

PyObject* apm_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const LegacySignature sig("LumoApmConfig.__new__()", {{"echo_canceller", false},
                                                           {"high_pass_filter", false},
                                                           {"transient_suppressor", false},
                                                           {"noise_suppression_level", false},
                                                           {"gain_controller_version", false}});
    Args a = sig.parse_tuple(args, kwargs);
    ApmSettingsValue s;
    assign_fields<&ApmSettingsValue::echo_canceller, &ApmSettingsValue::high_pass_filter,
                  &ApmSettingsValue::transient_suppressor>(s, a);
    if (a.has(3)) s.noise_suppression_level = noise_suppression_enum().value_of(a[3], "noise_suppression_level");
    if (a.has(4)) s.gain_controller_version = gain_controller_enum().value_of(a[4], "gain_controller_version");
    return make_object(type, s);
  });
}

PyObject* with_noise_suppression(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const LegacySignature sig("LumoApmConfig.with_noise_suppression()", {{"level", true}});
    Args a = sig.parse(args, nargs, kwnames);
    ApmSettingsValue s;
    s.noise_suppression_level = noise_suppression_enum().value_of(a[0], "level");
    return make_object(apm_config_type(), s);
  });
}

// The two enumeration properties: member objects out, members only in.
template <Enumeration& (*Enum)()>
struct EnumCodec {
  static int8_t from_python(PyObject* o, const char* name) { return Enum().value_of(o, name); }
  static Ref to_python(int8_t v) { return Enum().member(v); }
};

ClassDef apm_config_def = [] {
  ClassDef d;
  d.name = "LumoApmConfig";
  d.doc =
      "LumoApmConfig(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
      "noise_suppression_level=..., gain_controller_version=...)\n"
      "--\n"
      "\n"
      "Configuration for Audio Processing Module effect.\n"
      "\n"
      "Create a new APM configuration.\n"
      "\n"
      "Args:\n"
      "    echo_canceller: Enable echo cancellation\n"
      "    high_pass_filter: Enable high-pass filter\n"
      "    transient_suppressor: Enable transient suppression\n"
      "    noise_suppression_level: A `LumoNoiseSuppressionLevel` (default `None`: off)\n"
      "    gain_controller_version: A `LumoGainControllerVersion` (default `None`: off)";
  d.basicsize = sizeof(Object<ApmSettingsValue>);
  d.destroy = destroy_value<ApmSettingsValue>;
  d.tp_new = apm_config_new;
  d.methods = {
      static_method("with_noise_suppression", with_noise_suppression,
                    "with_noise_suppression(level)\n--\n\n"
                    "Create a configuration with noise suppression enabled.\n"
                    "\n"
                    "Args:\n"
                    "    level: A `LumoNoiseSuppressionLevel`"),
  };
  d.getset = {
      field_property<&ApmSettingsValue::echo_canceller>("echo_canceller", "Enable echo cancellation"),
      field_property<&ApmSettingsValue::high_pass_filter>("high_pass_filter", "Enable high-pass filter"),
      field_property<&ApmSettingsValue::transient_suppressor>("transient_suppressor", "Enable transient suppression"),
      field_property<&ApmSettingsValue::noise_suppression_level, EnumCodec<noise_suppression_enum>>(
          "noise_suppression_level", "Noise suppression strength."),
      field_property<&ApmSettingsValue::gain_controller_version, EnumCodec<gain_controller_enum>>(
          "gain_controller_version", "Automatic gain control variant."),
  };
  return d;
}();

constinit const decl::Class apm_config_decl{
    .name = "LumoApmConfig",
    .constructor = "Create a new APM configuration.",
    .constructor_args = {{"echo_canceller", "builtins.bool", "False", "Enable echo cancellation"},
                         {"high_pass_filter", "builtins.bool", "False", "Enable high-pass filter"},
                         {"transient_suppressor", "builtins.bool", "False", "Enable transient suppression"},
                         {"noise_suppression_level", "LumoNoiseSuppressionLevel", "...",
                          "Noise suppression strength (default: `None`, off)"},
                         {"gain_controller_version", "LumoGainControllerVersion", "...",
                          "Automatic gain control variant (default: `None`, off)"}},
    .properties = {{"echo_canceller", "builtins.bool", true},
                   {"high_pass_filter", "builtins.bool", true},
                   {"transient_suppressor", "builtins.bool", true},
                   {"noise_suppression_level", "LumoNoiseSuppressionLevel", true},
                   {"gain_controller_version", "LumoGainControllerVersion", true}},
    .methods = {{"with_noise_suppression", {{"level", "LumoNoiseSuppressionLevel"}}, "LumoApmConfig", true}},
};
const decl::Listed apm_config_listed(apm_config_decl, apm_config_def);

// ---------------------------------------------------------------------------------------
// LumoViConfig

using ViConfig = audio::ViConfig;

extern ClassDef vi_config_def;
PyTypeObject* vi_config_cache = nullptr;

const LegacySignature vi_config_sig("LumoViConfig.__new__()", {{"enabled", false}, {"attenuation_limit_db", false}});

ClassDef vi_config_def = [] {
  ClassDef d;
  d.name = "LumoViConfig";
  d.doc =
      "LumoViConfig(enabled=True, attenuation_limit_db=100.0)\n"
      "--\n"
      "\n"
      "Configuration for the Voice Isolation effect.\n"
      "\n"
      "The first voice isolation effect loads the inference model; later ones share it\n"
      "while any of them is alive.\n"
      "\n"
      "Args:\n"
      "    enabled: Whether the effect is active\n"
      "    attenuation_limit_db: Upper bound for how much background sound is attenuated, in dB";
  d.basicsize = sizeof(Object<ViConfig>);
  d.destroy = destroy_value<ViConfig>;
  d.tp_new = legacy_fields_new<ViConfig, vi_config_sig, &ViConfig::enabled, &ViConfig::attenuation_limit_db>;
  d.getset = {
      field_property<&ViConfig::enabled>("enabled", "Whether the effect is active"),
      field_property<&ViConfig::attenuation_limit_db>(
          "attenuation_limit_db", "Upper bound for how much background sound is attenuated, in dB"),
  };
  return d;
}();

constinit const decl::Class vi_config_decl{
    .name = "LumoViConfig",
    .constructor = "Create a new voice isolation configuration.",
    .constructor_args = {{"enabled", "builtins.bool", "True", "Whether the effect is active"},
                         {"attenuation_limit_db", "builtins.float", "100.0",
                          "Upper bound for how much background sound is attenuated, in dB"}},
    .properties = {{"enabled", "builtins.bool", true}, {"attenuation_limit_db", "builtins.float", true}},
};
const decl::Listed vi_config_listed(vi_config_decl, vi_config_def);

}  // namespace

PyTypeObject* vad_sensitivity_type() { return type_object(sensitivity_def, sensitivity_cache); }
PyTypeObject* vad_config_type() { return type_object(vad_config_def, vad_config_cache); }
PyTypeObject* apm_config_type() { return type_object(apm_config_def, apm_config_cache); }
PyTypeObject* vi_config_type() { return type_object(vi_config_def, vi_config_cache); }

audio::VadProcessorConfig vad_config_arg(PyObject* o, const char* param) {
  auto& c = instance_arg<VadConfig>(o, vad_config_def, vad_config_cache, param);
  SharedBorrow borrow(head_of(o));
  return c;
}

audio::ApmSettings apm_config_arg(PyObject* o, const char* param) {
  auto& c = instance_arg<ApmSettingsValue>(o, apm_config_def, apm_config_cache, param);
  SharedBorrow borrow(head_of(o));
  return engine_settings(c);
}

audio::ViConfig vi_config_arg(PyObject* o, const char* param) {
  auto& c = instance_arg<ViConfig>(o, vi_config_def, vi_config_cache, param);
  SharedBorrow borrow(head_of(o));
  return c;
}

}  // namespace lumo::py
