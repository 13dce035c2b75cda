// LumoAudioEncoderConfig and LumoEncoder: caller samples in, voice datagrams out.
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "classes.hpp"
#include "lumo/common/position.hpp"
#include "lumo/media/audio/encoder.hpp"
#include "pyobject/declarations.hpp"
#include "pyobject/fields.hpp"
#include "pyobject/json.hpp"

namespace lumo::py {
namespace {

// Shared by set_position and clear_position through checked_channel.
constexpr const char* kInvalidChannel = "invalid channel; must be in range 0..=63";

// ---------------------------------------------------------------------------------------
// LumoAudioEncoderConfig

struct EncoderSettings {
  uint32_t sample_rate = 48000;
  bool stereo = false;
  bool application_voip = true;
  // Stored resolved: the constructor replaces it with the layout's default when no bitrate is
  // given.
  uint32_t bitrate_bps = 32000;
  uint32_t packet_loss_perc = 15;
  // Zero means positions are re-sent only on change; engine_config leaves the engine's interval
  // unset then.
  uint64_t position_update_interval_ms = 0;
};

// Used by the constructor and the presets. For example, stereo without an explicit bitrate gives
// 128000 bps, and mono gives 32000 bps.
uint32_t default_bitrate(bool stereo) { return stereo ? 128000 : 32000; }

extern ClassDef encoder_config_def;
PyTypeObject* encoder_config_cache = nullptr;

// Positional order: sample_rate, stereo, application_voip, bitrate_bps, packet_loss_perc,
// position_update_interval_ms. The first three go through assign_fields; the other three are read
// by hand because bitrate accepts None.
Ref encoder_config_new(PyTypeObject* type, const Args& a) {
  EncoderSettings s;
  assign_fields<&EncoderSettings::sample_rate, &EncoderSettings::stereo, &EncoderSettings::application_voip>(s, a);
  std::optional<uint32_t> bitrate;
  // A missing bitrate and None are treated the same: both leave the default to be chosen below.
  if (a.has(3) && a[3] != Py_None) bitrate = to_u32(a[3], "bitrate_bps");
  if (a.has(4)) s.packet_loss_perc = to_u32(a[4], "packet_loss_perc");
  if (a.has(5)) s.position_update_interval_ms = to_u64(a[5], "position_update_interval_ms");
  // The default depends on the layout, resolved once: the object keeps a plain value.
  s.bitrate_bps = bitrate.value_or(default_bitrate(s.stereo));
  return make_object(type, s);
}

// The two presets: the given rate, and mono voice or stereo music.
Ref preset(const Args& a, bool music) {
  EncoderSettings s;
  s.sample_rate = to_u32(a[0], "sample_rate");
  s.stereo = music;
  s.application_voip = !music;
  s.bitrate_bps = default_bitrate(music);
  return make_object(encoder_config_type(), s);
}

Ref voice_mono(PyObject*, const Args& a) { return preset(a, false); }
Ref music_stereo(PyObject*, const Args& a) { return preset(a, true); }

constexpr decl::Class encoder_config_decl{
    .name = "LumoAudioEncoderConfig",
    .doc = "Configuration for creating an LUMO audio encoder.",
    .constructor = "Create a new encoder configuration.",
    .construct = encoder_config_new,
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
    .properties = {field<&EncoderSettings::sample_rate>("sample_rate", "builtins.int",
                                                        "Sample rate of the pushed samples in Hz."),
                   field<&EncoderSettings::stereo>("stereo", "builtins.bool",
                                                   "Whether the pushed samples are interleaved stereo."),
                   field<&EncoderSettings::application_voip>(
                       "application_voip", "builtins.bool",
                       "Whether Opus is tuned for voice (VoIP) rather than for music/audio."),
                   field<&EncoderSettings::bitrate_bps>("bitrate_bps", "builtins.int",
                                                        "Opus target bitrate in bits per second."),
                   field<&EncoderSettings::packet_loss_perc>("packet_loss_perc", "builtins.int",
                                                             "Expected packet loss in percent (for Opus FEC)."),
                   field<&EncoderSettings::position_update_interval_ms>(
                       "position_update_interval_ms", "builtins.int",
                       "Interval in milliseconds at which positions are re-sent; 0 sends them only on change.")},
    .methods = {{.name = "voice_mono",
                 .params = {{"sample_rate", "builtins.int"}},
                 .returns = "LumoAudioEncoderConfig",
                 .is_static = true,
                 .doc = "Create configuration optimized for mono voice.\n"
                        "\n"
                        "Mono, VoIP mode, 32 kbps, 15% expected packet loss.",
                 .body = voice_mono},
                {.name = "music_stereo",
                 .params = {{"sample_rate", "builtins.int"}},
                 .returns = "LumoAudioEncoderConfig",
                 .is_static = true,
                 .doc = "Create configuration optimized for stereo music/audio.\n"
                        "\n"
                        "Stereo, audio mode, 128 kbps, 15% expected packet loss.",
                 .body = music_stereo}},
};

ClassDef encoder_config_def = decl::class_table<encoder_config_decl, EncoderSettings>();
const decl::Listed encoder_config_listed(encoder_config_decl, encoder_config_def);

// ---------------------------------------------------------------------------------------
// LumoEncoder

constexpr size_t kOutputCapacity = 2048;

// The native value behind a LumoEncoder: the engine, a reusable output buffer for one datagram at
// a time, and the silence state last reported by pop.
struct Encoder {
  audio::AudioEncoder engine;
  // Each pop writes into this fixed 2048-byte buffer, and the bytes are then copied into a new
  // bytes object. The buffer is reused from one call to the next.
  std::array<uint8_t, kOutputCapacity> out{};
  // Starts true, so a first pop that is already silent reports no change, while a first pop that
  // is not silent reports one.
  bool reported_silent = true;

  explicit Encoder(audio::AudioEncoder e) : engine(std::move(e)) {}
};

extern ClassDef encoder_def;
PyTypeObject* encoder_cache = nullptr;

// Translates the Python-facing settings into the engine's config. Every field is copied as it is,
// except the interval, which is clamped.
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

// As with the decoder, the config's settings are copied under a shared borrow and released before
// the engine is made, so later edits to the config do not reach the encoder.
Ref encoder_new(PyTypeObject* type, const Args& a) {
  EncoderSettings settings;
  {
    auto& s = instance_arg<EncoderSettings>(a[0], encoder_config_def, encoder_config_cache, "config");
    SharedBorrow borrow(head_of(a[0]));
    settings = s;
  }
  // An optional second argument; when it is absent the peer id is 0.
  const uint32_t peer_id = a.has(1) ? to_u32(a[1], "peer_id") : 0;
  auto engine = audio::AudioEncoder::create(peer_id, engine_config(settings));
  if (!engine) raise_lumo(engine.error().message());
  return make_object(type, Encoder(std::move(*engine)));
}

Encoder& encoder_of(PyObject* self) { return native<Encoder>(self); }

Ref push(PyObject* self, const Args& a) {
  check_thread(self, encoder_def);
  ExclusiveBorrow borrow(head_of(self));
  // The whole sequence is converted to floats before the engine is touched. A conversion error
  // therefore leaves the encoder unchanged.
  const std::vector<float> samples = to_f32_vec(a[0], "samples");
  encoder_of(self).engine.push(samples);
  return none();
}

Ref pop(PyObject* self, const Args&) {
  check_thread(self, encoder_def);
  ExclusiveBorrow borrow(head_of(self));
  Encoder& e = encoder_of(self);
  // The result has three outcomes: an error, an empty value meaning nothing is pending, or the
  // byte count written into `out`.
  auto written = e.engine.pop(e.out);
  if (!written) raise_lumo(written.error().message());
  if (!*written) return none();
  const size_t n = **written;
  Ref data = from_bytes(std::string_view(reinterpret_cast<const char*>(e.out.data()), n));
  // Read after the pop, because the engine's silence state changes only there.
  const bool silent = e.engine.is_silent();
  // True only on a transition since the previous datagram. For example, the silence sequence
  // silent, silent, not silent gives changed values of False, False, True.
  const bool changed = silent != e.reported_silent;
  e.reported_silent = silent;
  return make_tuple({std::move(data), from_bool(changed), from_bool(silent)});
}

// A channel that the engine may hold (0 to 63), or LumoError.
uint8_t checked_channel(uint8_t channel) {
  if (channel > wire::kMaxChannel) raise_lumo(kInvalidChannel);
  return channel;
}

Ref set_position(PyObject* self, const Args& a) {
  check_thread(self, encoder_def);
  ExclusiveBorrow borrow(head_of(self));
  // x, y and z are converted in that order before the channel. So a bad x is reported before a bad
  // channel, and nothing in the engine changes until every check has passed.
  const float coords[3] = {to_f32(a[0], "x"), to_f32(a[1], "y"), to_f32(a[2], "z")};
  const uint8_t channel = checked_channel(a.has(3) ? to_u8(a[3], "channel") : 0);
  // A coordinate that is NaN or beyond the 32-bit range has no fixed-point form.
  static constexpr const char* kNames[3] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(coords[i])) {
      PyErr_SetString(PyExc_ValueError, (std::string("invalid position; ") + kNames[i] + " is " +
                                         (std::isnan(coords[i]) ? "NaN" : "infinite"))
                                            .c_str());
      // The ValueError just set is raised with the coordinate's name attached as a note, e.g.
      // "invalid position; y is NaN".
      rethrow_with_note(kNames[i]);
    }
  }
  // Finite values can still be refused here, for example a value beyond the fixed-point range;
  // that refusal becomes a ValueError with the creator's message.
  auto position = wire::Position::create(channel, coords[0], coords[1], coords[2]);
  if (!position) raise(PyExc_ValueError, "invalid position; " + std::string(position.error().message()));
  // The engine may refuse a valid position; that refusal becomes LumoError, as the method's doc
  // describes.
  auto set = encoder_of(self).engine.set_position(*position);
  if (!set) raise_lumo(set.error().message());
  return none();
}

Ref clear_position(PyObject* self, const Args& a) {
  check_thread(self, encoder_def);
  ExclusiveBorrow borrow(head_of(self));
  // The channel is checked before the engine is reached. Clearing a channel that holds no position
  // returns no error from here.
  encoder_of(self).engine.clear_position(checked_channel(to_u8(a[0], "channel")));
  return none();
}

Ref dump(PyObject* self, const Args&) {
  check_thread(self, encoder_def);
  ExclusiveBorrow borrow(head_of(self));
  // Takes an exclusive borrow like the other engine calls, and parses the engine's JSON text into
  // a dict.
  return from_json_text(encoder_of(self).engine.dump());
}

// Adapts read_property to the Encoder wrapper, so each getter's lambda sees only the engine and
// never the output buffer or reported_silent.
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
  // Reads the engine's current state, which can differ from reported_silent until the next pop
  // records it.
  return encoder_getter(self, [](const audio::AudioEncoder& e) { return from_bool(e.is_silent()); });
}

constexpr decl::Class encoder_decl{
    .name = "LumoEncoder",
    .doc = "LUMO audio encoder for encoding audio samples into Opus packets.\n"
           "\n"
           "Push microphone samples (floats in [-1, 1]), then call `pop()` until it returns None\n"
           "and send each datagram with `LumoRoom.send_datagram()`. An encoder can only be used\n"
           "on the thread that created it.",
    .doc_tail = "Example:\n"
                "    ```python\n"
                "    from lumo_voice import LumoEncoder, LumoAudioEncoderConfig\n"
                "\n"
                "    encoder = LumoEncoder(LumoAudioEncoderConfig.voice_mono(48000))\n"
                "    encoder.push(samples)  # 960 samples = 20 ms at 48 kHz mono\n"
                "    while (packet := encoder.pop()) is not None:\n"
                "        datagram, silence_changed, is_silent = packet\n"
                "        room.send_datagram(datagram)\n"
                "    ```",
    .constructor = "Create an encoder for the given configuration.",
    .construct = encoder_new,
    .constructor_args = {{"config", "LumoAudioEncoderConfig", nullptr, "A `LumoAudioEncoderConfig`"},
                         {"peer_id", "builtins.int", "0",
                          "Own peer id stamped into every datagram; 0 lets the room fill it in"}},
    .properties = {decl::property("pipeline", "LumoPipeline", get_pipeline,
                                  "The audio processing pipeline of this encoder."),
                   decl::property("sample_rate", "builtins.int", get_sample_rate,
                                  "Sample rate of the pushed samples in Hz."),
                   decl::property("stereo", "builtins.bool", get_stereo,
                                  "Whether the pushed samples are interleaved stereo."),
                   decl::property("is_silent", "builtins.bool", get_is_silent,
                                  "Whether the encoder is currently silent (changes only in `pop()`).")},
    .methods = {{.name = "push",
                 .params = {{"samples", "typing.Sequence[builtins.float]", nullptr,
                             "A sequence of floats in [-1, 1] at the configured sample rate,\n"
                             "interleaved (L, R, L, R, ...) when the encoder is stereo"}},
                 .returns = "None",
                 .doc = "Push audio samples into the encoder.",
                 .body = push},
                {.name = "pop",
                 .returns = "typing.Optional[typing.Tuple[builtins.bytes, builtins.bool, builtins.bool]]",
                 .doc = "Pop the next encoded datagram.",
                 .tail = "Returns:\n"
                         "    None when nothing is pending, otherwise a tuple\n"
                         "    (datagram bytes, silence changed, is silent)\n"
                         "\n"
                         "Raises:\n"
                         "    LumoError: If processing or encoding fails",
                 .body = pop},
                {.name = "set_position",
                 .params = {{"x", "builtins.float", nullptr, "X coordinate"},
                            {"y", "builtins.float", nullptr, "Y coordinate"},
                            {"z", "builtins.float", nullptr, "Z coordinate"},
                            {"channel", "builtins.int", "0", "Channel number (0 to 63)"}},
                 .returns = "None",
                 .doc = "Set the position of a channel and transmit on it.",
                 .tail = "Raises:\n"
                         "    LumoError: If the channel is invalid or 12 channels already hold positions",
                 .body = set_position},
                {.name = "clear_position",
                 .params = {{"channel", "builtins.int", nullptr, "Channel number (0 to 63)"}},
                 .returns = "None",
                 .doc = "Stop transmitting on a channel and drop its position.",
                 .tail = "Raises:\n"
                         "    LumoError: If the channel is invalid",
                 .body = clear_position},
                {.name = "dump",
                 .returns = "typing.Dict[builtins.str, typing.Any]",
                 .doc = "Dump the encoder state for debugging.",
                 .tail = "Returns:\n"
                         "    A dict with the codec, pipeline and queue state",
                 .body = dump}},
};

// Registers the thread path that the check_thread calls use, so that, as the doc says, an encoder
// is bound to the thread that created it.
ClassDef encoder_def = decl::class_table<encoder_decl, Encoder>({.thread_path = "lumo_voice::encoder::LumoEncoder"});
const decl::Listed encoder_listed(encoder_decl, encoder_def);

}  // namespace

// The presets call encoder_config_type(), so their objects come from this same cached type.
PyTypeObject* encoder_config_type() { return type_object(encoder_config_def, encoder_config_cache); }
PyTypeObject* encoder_type() { return type_object(encoder_def, encoder_cache); }

}  // namespace lumo::py
