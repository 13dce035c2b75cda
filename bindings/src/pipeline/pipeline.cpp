// LumoPipeline: the Python handle on the effect chain of one encoder or decoder.
#include "lumo/media/audio/pipeline/pipeline.hpp"

#include "classes.hpp"
#include "pyobject/declarations.hpp"
#include "lumo/media/audio/apm.hpp"
#include "lumo/media/audio/vad.hpp"
#include "lumo/media/audio/voice_isolation.hpp"
#include "pipeline/settings.hpp"

namespace lumo::py {
namespace {

using PipelineRef = std::shared_ptr<audio::Pipeline>;

extern ClassDef pipeline_def;
PyTypeObject* pipeline_cache = nullptr;

audio::Pipeline& pipeline_of(PyObject* self) { return *native<PipelineRef>(self); }

template <typename T, typename E>
T value_or_raise(Expected<T, E> r) {
  if (!r) raise_lumo(r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Parses the arguments and runs `body` with the arguments and the pipeline under a shared
// borrow: the pipeline does its own locking.
template <typename F>
PyObject* pipeline_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const LegacySignature& sig, F&& body) {
  return guard([&] {
    Args a = sig.parse(args, nargs, kwnames);
    SharedBorrow borrow(head_of(self));
    return body(a, pipeline_of(self));
  });
}

PyObject* insert_vad(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.insert_vad()", {{"index", true}, {"config", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    const uint64_t index = to_u64(a[0], "index");
    const auto config = vad_config_arg(a[1], "config");
    return from_u64(value_or_raise(audio::insert_vad(p, index, config)));
  });
}

PyObject* insert_apm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.insert_apm()",
                             {{"index", true}, {"playback_sample_rate", true}, {"playback_stereo", true}, {"config", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    const uint64_t index = to_u64(a[0], "index");
    const uint32_t rate = to_u32(a[1], "playback_sample_rate");
    const bool stereo = to_bool(a[2], "playback_stereo");
    const auto config = audio::pack_apm_settings(apm_config_arg(a[3], "config"));
    return from_u64(value_or_raise(audio::insert_apm(p, index, rate, stereo, config)));
  });
}

PyObject* insert_vi(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.insert_vi()", {{"index", true}, {"config", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    const uint64_t index = to_u64(a[0], "index");
    const auto config = vi_config_arg(a[1], "config");
    return from_u64(value_or_raise(audio::insert_vi(p, index, config)));
  });
}

PyObject* update_apm_playback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.update_apm_playback()",
                             {{"effect_id", true}, {"samples", true}, {"delay_ms", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    const uint32_t id = to_u32(a[0], "effect_id");
    const std::vector<float> samples = to_f32_vec(a[1], "samples");
    const uint64_t delay_ms = to_u64(a[2], "delay_ms");
    value_or_raise(audio::update_apm_playback(p, id, samples, delay_ms));
    return none();
  });
}

PyObject* set_vad_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.set_vad_config()", {{"effect_id", true}, {"config", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    const uint32_t id = to_u32(a[0], "effect_id");
    const auto config = vad_config_arg(a[1], "config");
    value_or_raise(audio::set_vad_config(p, id, config));
    return none();
  });
}

PyObject* set_apm_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.set_apm_config()", {{"effect_id", true}, {"config", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    const uint32_t id = to_u32(a[0], "effect_id");
    const auto settings = apm_config_arg(a[1], "config");
    value_or_raise(audio::set_apm_config(p, id, settings));
    return none();
  });
}

PyObject* set_vi_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.set_vi_config()", {{"effect_id", true}, {"config", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    const uint32_t id = to_u32(a[0], "effect_id");
    const auto config = vi_config_arg(a[1], "config");
    value_or_raise(audio::set_vi_config(p, id, config));
    return none();
  });
}

PyObject* get_effect_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.get_effect_type()", {{"effect_id", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    const auto type = value_or_raise(p.get_effect_type(to_u32(a[0], "effect_id")));
    return effect_type_enum().member(static_cast<int8_t>(type));
  });
}

PyObject* remove_effect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.remove_effect()", {{"effect_id", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    value_or_raise(p.remove_effect(to_u32(a[0], "effect_id")));
    return none();
  });
}

PyObject* move_effect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.move_effect()", {{"effect_id", true}, {"new_index", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    const uint32_t id = to_u32(a[0], "effect_id");
    const uint64_t new_index = to_u64(a[1], "new_index");
    value_or_raise(p.move_effect(id, new_index));
    return none();
  });
}

PyObject* get_effect_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.get_effect_id()", {{"index", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    return from_u64(value_or_raise(p.get_effect_id(to_u64(a[0], "index"))));
  });
}

PyObject* get_effect_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.get_effect_index()", {{"effect_id", true}});
  return pipeline_call(self, args, nargs, kwnames, sig, [](const Args& a, audio::Pipeline& p) {
    return from_u64(value_or_raise(p.get_effect_index(to_u32(a[0], "effect_id"))));
  });
}

PyObject* dump(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const LegacySignature sig("LumoPipeline.dump()", {});
  return pipeline_call(self, args, nargs, kwnames, sig,
                       [](const Args&, audio::Pipeline& p) { return from_str(p.dump()); });
}

PyObject* get_effect_count(PyObject* self, void*) {
  return read_property<PipelineRef>(self, pipeline_def, [](const PipelineRef& p) { return from_u64(p->effect_count()); });
}

ClassDef pipeline_def = [] {
  ClassDef d;
  d.name = "LumoPipeline";
  d.doc =
      "LUMO audio processing pipeline.\n"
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
      "    ```";
  d.basicsize = sizeof(Object<PipelineRef>);
  d.destroy = destroy_value<PipelineRef>;
  d.methods = {
      method("insert_vad", insert_vad,
             "insert_vad($self, index, config)\n--\n\n"
             "Insert a Voice Activity Detection effect.\n"
             "\n"
             "Args:\n"
             "    index: Position in the chain (0 is first; the effect count appends)\n"
             "    config: A `LumoVadConfig`\n"
             "\n"
             "Returns:\n"
             "    The id of the new effect\n"
             "\n"
             "Raises:\n"
             "    LumoError: If the index is out of bounds"),
      method("insert_apm", insert_apm,
             "insert_apm($self, index, playback_sample_rate, playback_stereo, config)\n--\n\n"
             "Insert an Audio Processing Module effect (echo cancellation, noise suppression,\n"
             "gain control).\n"
             "\n"
             "Args:\n"
             "    index: Position in the chain\n"
             "    playback_sample_rate: Sample rate of the audio fed to `update_apm_playback()`\n"
             "    playback_stereo: Whether that audio is interleaved stereo\n"
             "    config: A `LumoApmConfig`\n"
             "\n"
             "Returns:\n"
             "    The id of the new effect\n"
             "\n"
             "Raises:\n"
             "    LumoError: If the index is out of bounds or the processor cannot be created"),
      method("insert_vi", insert_vi,
             "insert_vi($self, index, config)\n--\n\n"
             "Insert a Voice Isolation effect.\n"
             "\n"
             "Args:\n"
             "    index: Position in the chain\n"
             "    config: A `LumoViConfig`\n"
             "\n"
             "Returns:\n"
             "    The id of the new effect\n"
             "\n"
             "Raises:\n"
             "    LumoError: If the index is out of bounds or the model cannot be loaded"),
      method("update_apm_playback", update_apm_playback,
             "update_apm_playback($self, effect_id, samples, delay_ms)\n--\n\n"
             "Feed played-out audio to an APM effect's echo canceller.\n"
             "\n"
             "Args:\n"
             "    effect_id: Id of the APM effect\n"
             "    samples: Playback samples at the rate and layout given to `insert_apm()`\n"
             "    delay_ms: Delay between playing a sample out and capturing its echo\n"
             "\n"
             "Raises:\n"
             "    LumoError: If there is no APM effect with that id"),
      method("set_vad_config", set_vad_config,
             "set_vad_config($self, effect_id, config)\n--\n\n"
             "Update the configuration of a VAD effect.\n"
             "\n"
             "Args:\n"
             "    effect_id: Id of the VAD effect\n"
             "    config: A `LumoVadConfig`\n"
             "\n"
             "Raises:\n"
             "    LumoError: If there is no VAD effect with that id"),
      method("set_apm_config", set_apm_config,
             "set_apm_config($self, effect_id, config)\n--\n\n"
             "Update the configuration of an APM effect.\n"
             "\n"
             "Args:\n"
             "    effect_id: Id of the APM effect\n"
             "    config: A `LumoApmConfig`\n"
             "\n"
             "Raises:\n"
             "    LumoError: If there is no APM effect with that id"),
      method("set_vi_config", set_vi_config,
             "set_vi_config($self, effect_id, config)\n--\n\n"
             "Update the configuration of a Voice Isolation effect.\n"
             "\n"
             "Args:\n"
             "    effect_id: Id of the Voice Isolation effect\n"
             "    config: A `LumoViConfig`\n"
             "\n"
             "Raises:\n"
             "    LumoError: If there is no Voice Isolation effect with that id"),
      method("get_effect_type", get_effect_type,
             "get_effect_type($self, effect_id)\n--\n\n"
             "Get the type of an effect.\n"
             "\n"
             "Returns:\n"
             "    A `LumoEffectType`\n"
             "\n"
             "Raises:\n"
             "    LumoError: If there is no effect with that id"),
      method("remove_effect", remove_effect,
             "remove_effect($self, effect_id)\n--\n\n"
             "Remove an effect from the pipeline.\n"
             "\n"
             "Raises:\n"
             "    LumoError: If there is no effect with that id"),
      method("move_effect", move_effect,
             "move_effect($self, effect_id, new_index)\n--\n\n"
             "Move an effect to another position in the chain.\n"
             "\n"
             "Args:\n"
             "    effect_id: Id of the effect\n"
             "    new_index: Gap to move it to (0 is before the first effect)\n"
             "\n"
             "Raises:\n"
             "    LumoError: If there is no effect with that id or the index is out of bounds"),
      method("get_effect_id", get_effect_id,
             "get_effect_id($self, index)\n--\n\n"
             "Get the id of the effect at a position in the chain.\n"
             "\n"
             "Raises:\n"
             "    LumoError: If the index is out of bounds"),
      method("get_effect_index", get_effect_index,
             "get_effect_index($self, effect_id)\n--\n\n"
             "Get the position of an effect in the chain.\n"
             "\n"
             "Raises:\n"
             "    LumoError: If there is no effect with that id"),
      method("dump", dump,
             "dump($self)\n--\n\n"
             "Dump the pipeline configuration as a JSON string."),
  };
  d.getset = {
      property("effect_count", get_effect_count, "Get the number of effects in the pipeline."),
  };
  return d;
}();

constinit const decl::Class pipeline_decl{
    .name = "LumoPipeline",
    .properties = {{"effect_count", "builtins.int"}},
    .methods = {{"insert_vad", {{"index", "builtins.int"}, {"config", "LumoVadConfig"}}, "builtins.int"},
                {"insert_apm",
                 {{"index", "builtins.int"},
                  {"playback_sample_rate", "builtins.int"},
                  {"playback_stereo", "builtins.bool"},
                  {"config", "LumoApmConfig"}},
                 "builtins.int"},
                {"insert_vi", {{"index", "builtins.int"}, {"config", "LumoViConfig"}}, "builtins.int"},
                {"update_apm_playback",
                 {{"effect_id", "builtins.int"},
                  {"samples", "typing.Sequence[builtins.float]"},
                  {"delay_ms", "builtins.int"}},
                 "None"},
                {"set_vad_config", {{"effect_id", "builtins.int"}, {"config", "LumoVadConfig"}}, "None"},
                {"set_apm_config", {{"effect_id", "builtins.int"}, {"config", "LumoApmConfig"}}, "None"},
                {"set_vi_config", {{"effect_id", "builtins.int"}, {"config", "LumoViConfig"}}, "None"},
                {"get_effect_type", {{"effect_id", "builtins.int"}}, "LumoEffectType"},
                {"remove_effect", {{"effect_id", "builtins.int"}}, "None"},
                {"move_effect", {{"effect_id", "builtins.int"}, {"new_index", "builtins.int"}}, "None"},
                {"get_effect_id", {{"index", "builtins.int"}}, "builtins.int"},
                {"get_effect_index", {{"effect_id", "builtins.int"}}, "builtins.int"},
                {"dump", {}, "builtins.str"}},
};
const decl::Listed pipeline_listed(pipeline_decl, pipeline_def);

}  // namespace

PyTypeObject* pipeline_type() { return type_object(pipeline_def, pipeline_cache); }

Ref make_pipeline(std::shared_ptr<audio::Pipeline> pipeline) { return make_object(pipeline_type(), std::move(pipeline)); }

}  // namespace lumo::py
