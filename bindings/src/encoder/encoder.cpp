// LumoAudioEncoderConfig and LumoEncoder: caller samples in, voice datagrams out.
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "classes.hpp"
#include "pyobject/fields.hpp"
#include "pyobject/json.hpp"
#include "pyobject/declarations.hpp"
#include "lumo/common/position.hpp"
#include "lumo/media/audio/encoder.hpp"

namespace lumo::py {
namespace {

constexpr const char* kInvalidChannel = "invalid channel; must be in range 0..=63";

// ---------------------------------------------------------------------------------------
// LumoAudioEncoderConfig

struct EncoderSettings {
  uint32_t sample_rate = 48000;
  bool stereo = false;
  bool application_voip = true;
  uint32_t bitrate_bps = 32000;
  uint32_t packet_loss_perc = 15;
  uint64_t position_update_interval_ms = 0;
};

uint32_t default_bitrate(bool stereo) { return stereo ? 128000 : 32000; }

extern ClassDef encoder_config_def;
PyTypeObject* encoder_config_cache = nullptr;

PyObject* encoder_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const LegacySignature sig("LumoAudioEncoderConfig.__new__()",
                               {{"sample_rate", false},
                                {"stereo", false},
                                {"application_voip", false},
                                {"bitrate_bps", false},
                                {"packet_loss_perc", false},
                                {"position_update_interval_ms", false}});
    Args a = sig.parse_tuple(args, kwargs);
    EncoderSettings s;
    assign_fields<&EncoderSettings::sample_rate, &EncoderSettings::stereo, &EncoderSettings::application_voip>(s, a);
    std::optional<uint32_t> bitrate;
    if (a.has(3) && a[3] != Py_None) bitrate = to_u32(a[3], "bitrate_bps");
    if (a.has(4)) s.packet_loss_perc = to_u32(a[4], "packet_loss_perc");
    if (a.has(5)) s.position_update_interval_ms = to_u64(a[5], "position_update_interval_ms");
    // The default depends on the layout, resolved once: the object keeps a plain value.
    s.bitrate_bps = bitrate.value_or(default_bitrate(s.stereo));
    return make_object(type, s);
  });
}

Ref preset(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const LegacySignature& sig, bool music) {
  Args a = sig.parse(args, nargs, kwnames);
  EncoderSettings s;
  s.sample_rate = to_u32(a[0], "sample_rate");
  s.stereo = music;
  s.application_voip = !music;
  s.bitrate_bps = default_bitrate(music);
  return make_object(encoder_config_type(), s);
}

PyObject* voice_mono(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const LegacySignature sig("LumoAudioEncoderConfig.voice_mono()", {{"sample_rate", true}});
    return preset(args, nargs, kwnames, sig, false);
  });
}

PyObject* music_stereo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const LegacySignature sig("LumoAudioEncoderConfig.music_stereo()", {{"sample_rate", true}});
    return preset(args, nargs, kwnames, sig, true);
  });
}

ClassDef encoder_config_def = [] {
  ClassDef d;
  d.name = "LumoAudioEncoderConfig";
  d.doc =
      "LumoAudioEncoderConfig(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
      "packet_loss_perc=15, position_update_interval_ms=0)\n"
      "--\n"
      "\n"
      "Configuration for creating an LUMO audio encoder.\n"
      "\n"
      "Args:\n"
      "    sample_rate: Sample rate of the pushed samples in Hz (converted to 48 kHz internally)\n"
      "    stereo: Whether pushed samples are interleaved stereo (L, R, L, R, ...)\n"
      "    application_voip: Tune Opus for voice (True) or for music/audio (False)\n"
      "    bitrate_bps: Opus target bitrate; None picks 128000 for stereo, 32000 for mono\n"
      "    packet_loss_perc: Expected packet loss in percent, used for forward error correction\n"
      "    position_update_interval_ms: Interval at which positions are re-sent even without\n"
      "        changes; 0 sends positions only when they change";
  d.basicsize = sizeof(Object<EncoderSettings>);
  d.destroy = destroy_value<EncoderSettings>;
  d.tp_new = encoder_config_new;
  d.methods = {
      static_method("voice_mono", voice_mono,
                    "voice_mono(sample_rate)\n--\n\n"
                    "Create configuration optimized for mono voice.\n"
                    "\n"
                    "Mono, VoIP mode, 32 kbps, 15% expected packet loss."),
      static_method("music_stereo", music_stereo,
                    "music_stereo(sample_rate)\n--\n\n"
                    "Create configuration optimized for stereo music/audio.\n"
                    "\n"
                    "Stereo, audio mode, 128 kbps, 15% expected packet loss."),
  };
  d.getset = {
      field_property<&EncoderSettings::sample_rate>("sample_rate", "Sample rate of the pushed samples in Hz."),
      field_property<&EncoderSettings::stereo>("stereo", "Whether the pushed samples are interleaved stereo."),
      field_property<&EncoderSettings::application_voip>(
          "application_voip", "Whether Opus is tuned for voice (VoIP) rather than for music/audio."),
      field_property<&EncoderSettings::bitrate_bps>("bitrate_bps", "Opus target bitrate in bits per second."),
      field_property<&EncoderSettings::packet_loss_perc>("packet_loss_perc",
                                                         "Expected packet loss in percent (for Opus FEC)."),
      field_property<&EncoderSettings::position_update_interval_ms>(
          "position_update_interval_ms",
          "Interval in milliseconds at which positions are re-sent; 0 sends them only on change."),
  };
  return d;
}();

constinit const decl::Class encoder_config_decl{
    .name = "LumoAudioEncoderConfig",
    .constructor = "Create a new encoder configuration.",
    .constructor_args = {{"sample_rate", "builtins.int", "48000",
                          "Sample rate of the pushed samples in Hz (converted to 48 kHz internally)"},
                         {"stereo", "builtins.bool", "False",
                          "Whether pushed samples are interleaved stereo (L, R, L, R, ...)"},
                         {"application_voip", "builtins.bool", "True",
                          "Tune Opus for voice (True) or for music/audio (False)"},
                         {"bitrate_bps", "typing.Optional[builtins.int]", "None",
                          "Opus target bitrate; None picks 128000 for stereo, 32000 for mono"},
                         {"packet_loss_perc", "builtins.int", "15",
                          "Expected packet loss in percent, used for forward error correction"},
                         {"position_update_interval_ms", "builtins.int", "0",
                          "Interval at which positions are re-sent even without\n"
                          "changes; 0 sends positions only when they change"}},
    .properties = {{"sample_rate", "builtins.int", true},
                   {"stereo", "builtins.bool", true},
                   {"application_voip", "builtins.bool", true},
                   {"bitrate_bps", "builtins.int", true},
                   {"packet_loss_perc", "builtins.int", true},
                   {"position_update_interval_ms", "builtins.int", true}},
    .methods = {{"voice_mono", {{"sample_rate", "builtins.int"}}, "LumoAudioEncoderConfig", true},
                {"music_stereo", {{"sample_rate", "builtins.int"}}, "LumoAudioEncoderConfig", true}},
};
const decl::Listed encoder_config_listed(encoder_config_decl, encoder_config_def);

// ---------------------------------------------------------------------------------------
// LumoEncoder

constexpr size_t kOutputCapacity = 2048;

struct Encoder {
  audio::AudioEncoder engine;
  std::array<uint8_t, kOutputCapacity> out{};
  bool reported_silent = true;

  explicit Encoder(audio::AudioEncoder e) : engine(std::move(e)) {}
};

extern ClassDef encoder_def;
PyTypeObject* encoder_cache = nullptr;

audio::EncoderConfig engine_config(const EncoderSettings& s) {
  audio::EncoderConfig c;
  if (s.position_update_interval_ms != 0) {
    // Intervals beyond what the clock can count are as good as never.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    c.position_update_interval = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::min(s.position_update_interval_ms, kMax)));
  }
  c.sample_rate = s.sample_rate;
  c.bitrate_bps = s.bitrate_bps;
  c.packet_loss_perc = static_cast<int32_t>(s.packet_loss_perc);
  c.stereo = s.stereo;
  c.application_voip = s.application_voip;
  return c;
}

PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const LegacySignature sig("LumoEncoder.__new__()", {{"config", true}, {"peer_id", false}});
    Args a = sig.parse_tuple(args, kwargs);
    EncoderSettings settings;
    {
      auto& s = instance_arg<EncoderSettings>(a[0], encoder_config_def, encoder_config_cache, "config");
      SharedBorrow borrow(head_of(a[0]));
      settings = s;
    }
    const uint32_t peer_id = a.has(1) ? to_u32(a[1], "peer_id") : 0;
    auto engine = audio::AudioEncoder::create(peer_id, engine_config(settings));
    if (!engine) raise_lumo(engine.error().message());
    return make_object(type, Encoder(std::move(*engine)));
  });
}

Encoder& encoder_of(PyObject* self) { return native<Encoder>(self); }

PyObject* push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const LegacySignature sig("LumoEncoder.push()", {{"samples", true}});
    Args a = sig.parse(args, nargs, kwnames);
    check_thread(self, encoder_def);
    ExclusiveBorrow borrow(head_of(self));
    const std::vector<float> samples = to_f32_vec(a[0], "samples");
    encoder_of(self).engine.push(samples);
    return none();
  });
}

PyObject* pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const LegacySignature sig("LumoEncoder.pop()", {});
    sig.parse(args, nargs, kwnames);
    check_thread(self, encoder_def);
    ExclusiveBorrow borrow(head_of(self));
    Encoder& e = encoder_of(self);
    auto written = e.engine.pop(e.out);
    if (!written) raise_lumo(written.error().message());
    if (!*written) return none();
    const size_t n = **written;
    Ref data = from_bytes(std::string_view(reinterpret_cast<const char*>(e.out.data()), n));
    const bool silent = e.engine.is_silent();
    const bool changed = silent != e.reported_silent;
    e.reported_silent = silent;
    return make_tuple({std::move(data), from_bool(changed), from_bool(silent)});
  });
}

// A channel that the engine may hold (0 to 63), or LumoError.
uint8_t checked_channel(uint8_t channel) {
  if (channel > wire::kMaxChannel) raise_lumo(kInvalidChannel);
  return channel;
}

PyObject* set_position(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const LegacySignature sig("LumoEncoder.set_position()",
                               {{"x", true}, {"y", true}, {"z", true}, {"channel", false}});
    Args a = sig.parse(args, nargs, kwnames);
    check_thread(self, encoder_def);
    ExclusiveBorrow borrow(head_of(self));
    const float coords[3] = {to_f32(a[0], "x"), to_f32(a[1], "y"), to_f32(a[2], "z")};
    const uint8_t channel = checked_channel(a.has(3) ? to_u8(a[3], "channel") : 0);
    // A coordinate that is NaN or beyond the 32-bit range has no fixed-point form.
    static constexpr const char* kNames[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
      if (!std::isfinite(coords[i])) {
        PyErr_SetString(PyExc_ValueError, (std::string("invalid position; ") + kNames[i] + " is " +
                                           (std::isnan(coords[i]) ? "NaN" : "infinite"))
                                              .c_str());
        rethrow_with_note(kNames[i]);
      }
    }
    auto position = wire::Position::create(channel, coords[0], coords[1], coords[2]);
    if (!position) raise(PyExc_ValueError, "invalid position; " + std::string(position.error().message()));
    auto set = encoder_of(self).engine.set_position(*position);
    if (!set) raise_lumo(set.error().message());
    return none();
  });
}

PyObject* clear_position(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const LegacySignature sig("LumoEncoder.clear_position()", {{"channel", true}});
    Args a = sig.parse(args, nargs, kwnames);
    check_thread(self, encoder_def);
    ExclusiveBorrow borrow(head_of(self));
    encoder_of(self).engine.clear_position(checked_channel(to_u8(a[0], "channel")));
    return none();
  });
}

PyObject* dump(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const LegacySignature sig("LumoEncoder.dump()", {});
    sig.parse(args, nargs, kwnames);
    check_thread(self, encoder_def);
    ExclusiveBorrow borrow(head_of(self));
    return from_json_text(encoder_of(self).engine.dump());
  });
}

template <typename F>
PyObject* encoder_getter(PyObject* self, F&& read) {
  return read_property<Encoder>(self, encoder_def, [&](const Encoder& e) { return read(e.engine); });
}

PyObject* get_pipeline(PyObject* self, void*) {
  return encoder_getter(self, [](const audio::AudioEncoder& e) { return make_pipeline(e.pipeline()); });
}
PyObject* get_sample_rate(PyObject* self, void*) {
  return encoder_getter(self, [](const audio::AudioEncoder& e) { return from_u64(e.sample_rate()); });
}
PyObject* get_stereo(PyObject* self, void*) {
  return encoder_getter(self, [](const audio::AudioEncoder& e) { return from_bool(e.stereo()); });
}
PyObject* get_is_silent(PyObject* self, void*) {
  return encoder_getter(self, [](const audio::AudioEncoder& e) { return from_bool(e.is_silent()); });
}

ClassDef encoder_def = [] {
  ClassDef d;
  d.name = "LumoEncoder";
  d.doc =
      "LumoEncoder(config, peer_id=0)\n"
      "--\n"
      "\n"
      "LUMO audio encoder for encoding audio samples into Opus packets.\n"
      "\n"
      "Push microphone samples (floats in [-1, 1]), then call `pop()` until it returns None\n"
      "and send each datagram with `LumoRoom.send_datagram()`. An encoder can only be used\n"
      "on the thread that created it.\n"
      "\n"
      "Args:\n"
      "    config: A `LumoAudioEncoderConfig`\n"
      "    peer_id: Own peer id stamped into every datagram; 0 lets the room fill it in\n"
      "\n"
      "Example:\n"
      "    ```python\n"
      "    from lumo_voice import LumoEncoder, LumoAudioEncoderConfig\n"
      "\n"
      "    encoder = LumoEncoder(LumoAudioEncoderConfig.voice_mono(48000))\n"
      "    encoder.push(samples)  # 960 samples = 20 ms at 48 kHz mono\n"
      "    while (packet := encoder.pop()) is not None:\n"
      "        datagram, silence_changed, is_silent = packet\n"
      "        room.send_datagram(datagram)\n"
      "    ```";
  d.basicsize = sizeof(Object<Encoder>);
  d.destroy = destroy_value<Encoder>;
  d.thread_path = "lumo_voice::encoder::LumoEncoder";
  d.tp_new = encoder_new;
  d.methods = {
      method("push", push,
             "push($self, samples)\n--\n\n"
             "Push audio samples into the encoder.\n"
             "\n"
             "Args:\n"
             "    samples: A sequence of floats in [-1, 1] at the configured sample rate,\n"
             "        interleaved (L, R, L, R, ...) when the encoder is stereo"),
      method("pop", pop,
             "pop($self)\n--\n\n"
             "Pop the next encoded datagram.\n"
             "\n"
             "Returns:\n"
             "    None when nothing is pending, otherwise a tuple\n"
             "    (datagram bytes, silence changed, is silent)\n"
             "\n"
             "Raises:\n"
             "    LumoError: If processing or encoding fails"),
      method("set_position", set_position,
             "set_position($self, x, y, z, channel=0)\n--\n\n"
             "Set the position of a channel and transmit on it.\n"
             "\n"
             "Args:\n"
             "    x: X coordinate\n"
             "    y: Y coordinate\n"
             "    z: Z coordinate\n"
             "    channel: Channel number (0 to 63)\n"
             "\n"
             "Raises:\n"
             "    LumoError: If the channel is invalid or 12 channels already hold positions"),
      method("clear_position", clear_position,
             "clear_position($self, channel)\n--\n\n"
             "Stop transmitting on a channel and drop its position.\n"
             "\n"
             "Args:\n"
             "    channel: Channel number (0 to 63)\n"
             "\n"
             "Raises:\n"
             "    LumoError: If the channel is invalid"),
      method("dump", dump,
             "dump($self)\n--\n\n"
             "Dump the encoder state for debugging.\n"
             "\n"
             "Returns:\n"
             "    A dict with the codec, pipeline and queue state"),
  };
  d.getset = {
      property("pipeline", get_pipeline, "The audio processing pipeline of this encoder."),
      property("sample_rate", get_sample_rate, "Sample rate of the pushed samples in Hz."),
      property("stereo", get_stereo, "Whether the pushed samples are interleaved stereo."),
      property("is_silent", get_is_silent, "Whether the encoder is currently silent (changes only in `pop()`)."),
  };
  return d;
}();

constinit const decl::Class encoder_decl{
    .name = "LumoEncoder",
    .constructor = "Create an encoder for the given configuration.",
    .constructor_args = {{"config", "LumoAudioEncoderConfig", nullptr, "A `LumoAudioEncoderConfig`"},
                         {"peer_id", "builtins.int", "0",
                          "Own peer id stamped into every datagram; 0 lets the room fill it in"}},
    .properties = {{"pipeline", "LumoPipeline"},
                   {"sample_rate", "builtins.int"},
                   {"stereo", "builtins.bool"},
                   {"is_silent", "builtins.bool"}},
    .methods = {{"push", {{"samples", "typing.Sequence[builtins.float]"}}, "None"},
                {"pop", {}, "typing.Optional[typing.Tuple[builtins.bytes, builtins.bool, builtins.bool]]"},
                {"set_position",
                 {{"x", "builtins.float"},
                  {"y", "builtins.float"},
                  {"z", "builtins.float"},
                  {"channel", "builtins.int", "0"}},
                 "None"},
                {"clear_position", {{"channel", "builtins.int"}}, "None"},
                {"dump", {}, "typing.Dict[builtins.str, typing.Any]"}},
};
const decl::Listed encoder_listed(encoder_decl, encoder_def);

}  // namespace

PyTypeObject* encoder_config_type() { return type_object(encoder_config_def, encoder_config_cache); }
PyTypeObject* encoder_type() { return type_object(encoder_def, encoder_cache); }

}  // namespace lumo::py
