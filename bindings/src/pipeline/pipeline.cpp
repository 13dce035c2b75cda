// LumoPipeline: the Python handle on the effect chain of one encoder or decoder.
#include "lumo/media/audio/pipeline/pipeline.hpp"

#include "classes.hpp"
#include "lumo/media/audio/apm.hpp"
#include "lumo/media/audio/vad.hpp"
#include "lumo/media/audio/voice_isolation.hpp"
#include "pipeline/settings.hpp"
#include "pyobject/declarations.hpp"

namespace lumo::py {
namespace {

using PipelineRef = std::shared_ptr<audio::Pipeline>;

// Declared before it is defined so that get_effect_count can name it, while its definition at the
// end needs pipeline_decl, which lists get_effect_count.
extern ClassDef pipeline_def;
// Holds the Python type object once pipeline_type has created it through type_object.
PyTypeObject* pipeline_cache = nullptr;

// Each object's payload is a shared_ptr, so several Python handles can act on one pipeline.
audio::Pipeline& pipeline_of(PyObject* self) { return *native<PipelineRef>(self); }

// Turns an Expected into its value or a LumoError carrying the error's message. For a void result
// it only checks, so the same helper serves both queries and mutators.
template <typename T, typename E>
T value_or_raise(Expected<T, E> r) {
  if (!r) raise_lumo(r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs `body` with the pipeline under a shared borrow: the pipeline does its own locking.
template <typename F>
Ref with_pipeline(PyObject* self, F&& body) {
  // The borrow lasts until body returns, so the argument conversions inside each body also run
  // under it.
  SharedBorrow borrow(head_of(self));
  return body(pipeline_of(self));
}

Ref insert_vad(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    // Arguments are converted in order, so a bad index raises before the config is looked at.
    const uint64_t index = to_u64(a[0], "index");
    const auto config = vad_config_arg(a[1], "config");
    // The value of a successful insert is the new effect's id, which is returned as a Python int.
    return from_u64(value_or_raise(audio::insert_vad(p, index, config)));
  });
}

Ref insert_apm(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    const uint64_t index = to_u64(a[0], "index");
    // The playback rate and stereo flag describe the audio that update_apm_playback will feed
    // later; that call must match them.
    const uint32_t rate = to_u32(a[1], "playback_sample_rate");
    const bool stereo = to_bool(a[2], "playback_stereo");
    // apm_config_arg yields engine ApmSettings, with the Python enumeration values already shifted
    // down by one, and pack_apm_settings then packs them for insert_apm.
    const auto config = audio::pack_apm_settings(apm_config_arg(a[3], "config"));
    return from_u64(value_or_raise(audio::insert_apm(p, index, rate, stereo, config)));
  });
}

Ref insert_vi(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    const uint64_t index = to_u64(a[0], "index");
    const auto config = vi_config_arg(a[1], "config");
    return from_u64(value_or_raise(audio::insert_vi(p, index, config)));
  });
}

Ref update_apm_playback(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    const uint32_t id = to_u32(a[0], "effect_id");
    // The samples are copied into a float vector before the pipeline is called.
    const std::vector<float> samples = to_f32_vec(a[1], "samples");
    const uint64_t delay_ms = to_u64(a[2], "delay_ms");
    // Only the error matters here; on success the call returns None.
    value_or_raise(audio::update_apm_playback(p, id, samples, delay_ms));
    return none();
  });
}

Ref set_vad_config(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    const uint32_t id = to_u32(a[0], "effect_id");
    const auto config = vad_config_arg(a[1], "config");
    // The config is copied out of its Python object, so later changes to that object do not reach
    // the effect until it is set again.
    value_or_raise(audio::set_vad_config(p, id, config));
    return none();
  });
}

Ref set_apm_config(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    const uint32_t id = to_u32(a[0], "effect_id");
    const auto settings = apm_config_arg(a[1], "config");
    // apm_config_arg applies the same enumeration shift as at insertion.
    value_or_raise(audio::set_apm_config(p, id, settings));
    return none();
  });
}

Ref set_vi_config(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    const uint32_t id = to_u32(a[0], "effect_id");
    const auto config = vi_config_arg(a[1], "config");
    value_or_raise(audio::set_vi_config(p, id, config));
    return none();
  });
}

Ref get_effect_type(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    // Looked up by effect id, which is not the effect's position in the chain.
    const auto type = value_or_raise(p.get_effect_type(to_u32(a[0], "effect_id")));
    // The engine's type is cast to int8_t to pick the LumoEffectType member, which depends on the
    // numbering in enums.cpp.
    return effect_type_enum().member(static_cast<int8_t>(type));
  });
}

Ref remove_effect(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    // Removal goes by id; get_effect_id must be used first to remove an effect by its position.
    value_or_raise(p.remove_effect(to_u32(a[0], "effect_id")));
    return none();
  });
}

Ref move_effect(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    const uint32_t id = to_u32(a[0], "effect_id");
    // new_index names a gap between effects, with 0 before the first effect.
    const uint64_t new_index = to_u64(a[1], "new_index");
    value_or_raise(p.move_effect(id, new_index));
    return none();
  });
}

Ref get_effect_id(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    // Position in, id out; get_effect_index is the reverse lookup.
    return from_u64(value_or_raise(p.get_effect_id(to_u64(a[0], "index"))));
  });
}

Ref get_effect_index(PyObject* self, const Args& a) {
  return with_pipeline(self, [&](audio::Pipeline& p) {
    return from_u64(value_or_raise(p.get_effect_index(to_u32(a[0], "effect_id"))));
  });
}

// Takes no arguments and returns the pipeline's dump string as a Python str.
Ref dump(PyObject* self, const Args&) {
  return with_pipeline(self, [](audio::Pipeline& p) { return from_str(p.dump()); });
}

PyObject* get_effect_count(PyObject* self, void*) {
  // The property getter goes through read_property with pipeline_def instead of with_pipeline, and
  // reports the count at the moment of the call.
  return read_property<PipelineRef>(self, pipeline_def, [](const PipelineRef& p) { return from_u64(p->effect_count()); });
}

// The order of each method's params must match the a[i] indices its body reads; reorder both
// together. The declaration sets no constructor.
constexpr decl::Class pipeline_decl{
    .name = "LumoPipeline",
    .doc = "LUMO audio processing pipeline.\n"
           "\n"
           "The effect chain of one encoder or decoder, obtained from their `pipeline` property.\n"
           "Every handle acts on the same chain; effects process audio inside `pop()`.\n"
           "\n"
           "Example:\n"
           "    ```python\n"
           "    from lumo_voice import LumoEncoder, LumoAudioEncoderConfig, LumoVadConfig\n"
           "\n"
           "    encoder = LumoEncoder(LumoAudioEncoderConfig.voice_mono(48000))\n"
           "    pipeline = encoder.pipeline\n"
           "    vad_id = pipeline.insert_vad(0, LumoVadConfig())\n"
           "    print(pipeline.effect_count, pipeline.dump())\n"
           "    ```",
    .properties = {decl::property("effect_count", "builtins.int", get_effect_count,
                                  "Get the number of effects in the pipeline.")},
    .methods = {{.name = "insert_vad",
                 .params = {{"index", "builtins.int", nullptr,
                             "Position in the chain (0 is first; the effect count appends)"},
                            {"config", "LumoVadConfig", nullptr, "A `LumoVadConfig`"}},
                 .returns = "builtins.int",
                 .doc = "Insert a Voice Activity Detection effect.",
                 .tail = "Returns:\n"
                         "    The id of the new effect\n"
                         "\n"
                         "Raises:\n"
                         "    LumoError: If the index is out of bounds",
                 .body = insert_vad},
                {.name = "insert_apm",
                 .params = {{"index", "builtins.int", nullptr, "Position in the chain"},
                            {"playback_sample_rate", "builtins.int", nullptr,
                             "Sample rate of the audio fed to `update_apm_playback()`"},
                            {"playback_stereo", "builtins.bool", nullptr, "Whether that audio is interleaved stereo"},
                            {"config", "LumoApmConfig", nullptr, "A `LumoApmConfig`"}},
                 .returns = "builtins.int",
                 .doc = "Insert an Audio Processing Module effect (echo cancellation, noise suppression,\n"
                        "gain control).",
                 .tail = "Returns:\n"
                         "    The id of the new effect\n"
                         "\n"
                         "Raises:\n"
                         "    LumoError: If the index is out of bounds or the processor cannot be created",
                 .body = insert_apm},
                {.name = "insert_vi",
                 .params = {{"index", "builtins.int", nullptr, "Position in the chain"},
                            {"config", "LumoViConfig", nullptr, "A `LumoViConfig`"}},
                 .returns = "builtins.int",
                 .doc = "Insert a Voice Isolation effect.",
                 .tail = "Returns:\n"
                         "    The id of the new effect\n"
                         "\n"
                         "Raises:\n"
                         "    LumoError: If the index is out of bounds or the model cannot be loaded",
                 .body = insert_vi},
                {.name = "update_apm_playback",
                 .params = {{"effect_id", "builtins.int", nullptr, "Id of the APM effect"},
                            {"samples", "typing.Sequence[builtins.float]", nullptr,
                             "Playback samples at the rate and layout given to `insert_apm()`"},
                            {"delay_ms", "builtins.int", nullptr,
                             "Delay between playing a sample out and capturing its echo"}},
                 .returns = "None",
                 .doc = "Feed played-out audio to an APM effect's echo canceller.",
                 .tail = "Raises:\n"
                         "    LumoError: If there is no APM effect with that id",
                 .body = update_apm_playback},
                {.name = "set_vad_config",
                 .params = {{"effect_id", "builtins.int", nullptr, "Id of the VAD effect"},
                            {"config", "LumoVadConfig", nullptr, "A `LumoVadConfig`"}},
                 .returns = "None",
                 .doc = "Update the configuration of a VAD effect.",
                 .tail = "Raises:\n"
                         "    LumoError: If there is no VAD effect with that id",
                 .body = set_vad_config},
                {.name = "set_apm_config",
                 .params = {{"effect_id", "builtins.int", nullptr, "Id of the APM effect"},
                            {"config", "LumoApmConfig", nullptr, "A `LumoApmConfig`"}},
                 .returns = "None",
                 .doc = "Update the configuration of an APM effect.",
                 .tail = "Raises:\n"
                         "    LumoError: If there is no APM effect with that id",
                 .body = set_apm_config},
                {.name = "set_vi_config",
                 .params = {{"effect_id", "builtins.int", nullptr, "Id of the Voice Isolation effect"},
                            {"config", "LumoViConfig", nullptr, "A `LumoViConfig`"}},
                 .returns = "None",
                 .doc = "Update the configuration of a Voice Isolation effect.",
                 .tail = "Raises:\n"
                         "    LumoError: If there is no Voice Isolation effect with that id",
                 .body = set_vi_config},
                {.name = "get_effect_type",
                 .params = {{"effect_id", "builtins.int"}},
                 .returns = "LumoEffectType",
                 .doc = "Get the type of an effect.",
                 .tail = "Returns:\n"
                         "    A `LumoEffectType`\n"
                         "\n"
                         "Raises:\n"
                         "    LumoError: If there is no effect with that id",
                 .body = get_effect_type},
                {.name = "remove_effect",
                 .params = {{"effect_id", "builtins.int"}},
                 .returns = "None",
                 .doc = "Remove an effect from the pipeline.",
                 .tail = "Raises:\n"
                         "    LumoError: If there is no effect with that id",
                 .body = remove_effect},
                {.name = "move_effect",
                 .params = {{"effect_id", "builtins.int", nullptr, "Id of the effect"},
                            {"new_index", "builtins.int", nullptr,
                             "Gap to move it to (0 is before the first effect)"}},
                 .returns = "None",
                 .doc = "Move an effect to another position in the chain.",
                 .tail = "Raises:\n"
                         "    LumoError: If there is no effect with that id or the index is out of bounds",
                 .body = move_effect},
                {.name = "get_effect_id",
                 .params = {{"index", "builtins.int"}},
                 .returns = "builtins.int",
                 .doc = "Get the id of the effect at a position in the chain.",
                 .tail = "Raises:\n"
                         "    LumoError: If the index is out of bounds",
                 .body = get_effect_id},
                {.name = "get_effect_index",
                 .params = {{"effect_id", "builtins.int"}},
                 .returns = "builtins.int",
                 .doc = "Get the position of an effect in the chain.",
                 .tail = "Raises:\n"
                         "    LumoError: If there is no effect with that id",
                 .body = get_effect_index},
                {.name = "dump",
                 .returns = "builtins.str",
                 .doc = "Dump the pipeline configuration as a JSON string.",
                 .body = dump}},
};

// This is the definition that the forward declaration above refers to, a class table whose payload
// is PipelineRef.
ClassDef pipeline_def = decl::class_table<pipeline_decl, PipelineRef>();
const decl::Listed pipeline_listed(pipeline_decl, pipeline_def);

}  // namespace

// Creates the type object on the first call and returns the cached one after that.
PyTypeObject* pipeline_type() { return type_object(pipeline_def, pipeline_cache); }

// Wraps a pipeline the caller already shares in a new Python handle; encoders and decoders hand
// out their chain through this.
Ref make_pipeline(std::shared_ptr<audio::Pipeline> pipeline) { return make_object(pipeline_type(), std::move(pipeline)); }

}  // namespace lumo::py
