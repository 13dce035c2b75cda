// LumoAudioDecoderConfig and LumoDecoder: one remote peer's voice datagrams in, samples out.
#include <cstdlib>
#include <memory>

#include "classes.hpp"
#include "lumo/common/position.hpp"
#include "lumo/media/audio/decoder.hpp"
#include "pyobject/declarations.hpp"
#include "pyobject/fields.hpp"
#include "pyobject/json.hpp"

namespace lumo::py {
namespace {

// ---------------------------------------------------------------------------------------
// LumoAudioDecoderConfig

struct DecoderSettings {
  uint32_t sample_rate = 48000;
  bool stereo = false;
};

// Declared ahead so that decoder_new can name this table when it checks its `config` argument,
// before the definition further down.
extern ClassDef decoder_config_def;
PyTypeObject* decoder_config_cache = nullptr;

// Both the constructor and the properties are built from the same two members, so the order in
// fields_new matches `sample_rate`, then `stereo` as positional arguments; a missing argument
// keeps the member's default, e.g. LumoAudioDecoderConfig() gives 48000 Hz mono.
constexpr decl::Class decoder_config_decl{
    .name = "LumoAudioDecoderConfig",
    .doc = "Configuration for creating an LUMO audio decoder.",
    .constructor = "Create a new decoder configuration.",
    .construct = fields_new<DecoderSettings, &DecoderSettings::sample_rate, &DecoderSettings::stereo>,
    .constructor_args = {{"sample_rate", "builtins.int", "48000",
                          "Sample rate of the samples that `pop()` returns, in Hz"},
                         {"stereo", "builtins.bool", "False",
                          "Whether `pop()` returns interleaved stereo (L, R, L, R, ...)"}},
    .properties = {field<&DecoderSettings::sample_rate>("sample_rate", "builtins.int",
                                                        "Sample rate of the decoded samples in Hz."),
                   field<&DecoderSettings::stereo>("stereo", "builtins.bool",
                                                   "Whether the decoded samples are interleaved stereo.")},
};

ClassDef decoder_config_def = decl::class_table<decoder_config_decl, DecoderSettings>();
const decl::Listed decoder_config_listed(decoder_config_decl, decoder_config_def);

// ---------------------------------------------------------------------------------------
// LumoDecoder

extern ClassDef decoder_def;
PyTypeObject* decoder_cache = nullptr;

// Takes a copy of the config's settings under a shared borrow of the config object, then releases
// it before the engine is made. Later changes to the config object therefore never reach a decoder
// that already exists.
Ref decoder_new(PyTypeObject* type, const Args& a) {
  DecoderSettings settings;
  {
    auto& s = instance_arg<DecoderSettings>(a[0], decoder_config_def, decoder_config_cache, "config");
    SharedBorrow borrow(head_of(a[0]));
    settings = s;
  }
  // The engine validates the rate and layout; its error message becomes the LumoError text
  // unchanged.
  auto engine = audio::AudioDecoder::create(settings.sample_rate, settings.stereo);
  if (!engine) raise_lumo(engine.error().message());
  // The Python object owns the engine by value, moved out of the successful result.
  return make_object(type, std::move(*engine));
}

// Every method below reaches the engine through this, right after its own thread check and borrow.
audio::AudioDecoder& decoder_of(PyObject* self) { return native<audio::AudioDecoder>(self); }

// Push and pop take an exclusive borrow because both change the engine's buffered state. Read-only
// access (position and the getters) uses a shared borrow or read_property instead.
Ref push(PyObject* self, const Args& a) {
  check_thread(self, decoder_def);
  ExclusiveBorrow borrow(head_of(self));
  // The bytes are read as a view, without a copy, for as long as the call holds the argument. The
  // result is whether the sender's channel positions changed, or an error for a datagram that
  // cannot be decoded.
  auto changed = decoder_of(self).push(to_bytes_view(a[0], "datagram"));
  if (!changed) raise_lumo(changed.error().message());
  return from_bool(*changed);
}

// Releases the calloc'ed sample buffer through free, matching how it was allocated, on every exit
// path including thrown errors.
struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};

Ref pop(PyObject* self, const Args& a) {
  check_thread(self, decoder_def);
  ExclusiveBorrow borrow(head_of(self));
  const uint64_t n = to_u64(a[0], "num_samples");
  // Both the sample array and the list are made before any audio is taken, so a request
  // beyond the available memory fails with MemoryError and leaves the decoder as it was.
  if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) {
    PyErr_NoMemory();
    throw PythonError{};
  }
  // calloc(0) may return null, which would be taken as a failure, so a request for zero samples
  // allocates one float. The span below still has length zero.
  std::unique_ptr<float, FreeDeleter> samples(static_cast<float*>(std::calloc(n == 0 ? 1 : n, sizeof(float))));
  if (!samples) {
    PyErr_NoMemory();
    throw PythonError{};
  }
  // PyList_New leaves the n slots empty; the loop below fills every one, so no empty slot reaches
  // Python code.
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
  // The engine fills exactly n samples and reports whether the output is silent. If it fails, the
  // list and buffer are freed as the exception unwinds.
  auto silent = decoder_of(self).pop(std::span<float>(samples.get(), n));
  if (!silent) raise_lumo(silent.error().message());
  for (uint64_t i = 0; i < n; ++i) {
    // PyList_SET_ITEM takes over the reference that release() hands it, so each float is owned by
    // the list alone.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), from_f64(samples.get()[i]).release());
  }
  return make_tuple({std::move(list), from_bool(*silent)});
}

// Reads only the positions kept from the most recent datagram, so a shared borrow is enough.
Ref position(PyObject* self, const Args& a) {
  check_thread(self, decoder_def);
  SharedBorrow borrow(head_of(self));
  const uint8_t channel = to_u8(a[0], "channel");
  // to_u8 already limits the value to 0..255; this narrows it to the 64 channels a datagram can
  // carry.
  if (channel > wire::kMaxChannel) raise_lumo("invalid channel; must be in range 0..=63");
  // Linear scan; the first entry on the requested channel is returned. An inactive channel, or no
  // datagram yet, gives None.
  for (const auto& p : decoder_of(self).positions()) {
    if (p.channel == channel) return make_position(p);
  }
  return none();
}

Ref dump(PyObject* self, const Args&) {
  check_thread(self, decoder_def);
  ExclusiveBorrow borrow(head_of(self));
  // The engine's JSON text is parsed into Python objects (the dict the doc promises).
  return from_json_text(decoder_of(self).dump());
}

// Every property getter goes through read_property with decoder_def, so they share one way of
// reaching the engine. Each lambda only converts a value read from a const engine.
template <typename F>
PyObject* decoder_getter(PyObject* self, F&& read) {
  return read_property<audio::AudioDecoder>(self, decoder_def, std::forward<F>(read));
}

using Dec = const audio::AudioDecoder&;

PyObject* get_pipeline(PyObject* self, void*) {
  return decoder_getter(self, [](Dec d) { return make_pipeline(d.pipeline()); });
}
PyObject* get_sample_rate(PyObject* self, void*) {
  return decoder_getter(self, [](Dec d) { return from_u64(d.sample_rate()); });
}
PyObject* get_stereo(PyObject* self, void*) {
  return decoder_getter(self, [](Dec d) { return from_bool(d.stereo()); });
}
PyObject* get_peer_id(PyObject* self, void*) {
  return decoder_getter(self, [](Dec d) { return from_u64(d.peer_id()); });
}
PyObject* get_ssrc_id(PyObject* self, void*) {
  return decoder_getter(self, [](Dec d) { return from_u64(d.ssrc_id()); });
}
PyObject* get_is_silent(PyObject* self, void*) {
  return decoder_getter(self, [](Dec d) { return from_bool(d.is_silent()); });
}
PyObject* get_active_channels(PyObject* self, void*) {
  return decoder_getter(self, [](Dec d) { return from_u64(d.active_channels()); });
}
PyObject* get_positions(PyObject* self, void*) {
  // The list has one slot per position, in the engine's order, and each slot is filled with a new
  // LumoPosition.
  return decoder_getter(self, [](Dec d) {
    const auto& positions = d.positions();
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(positions.size())));
    for (size_t i = 0; i < positions.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_position(positions[i]).release());
    }
    return list;
  });
}

constexpr decl::Class decoder_decl{
    .name = "LumoDecoder",
    .doc = "LUMO audio decoder for decoding Opus packets into audio samples.\n"
           "\n"
           "Keep one decoder per remote peer: push that peer's datagrams as they arrive and pop\n"
           "samples at your own playback pace. A decoder can only be used on the thread that\n"
           "created it.",
    .doc_tail = "Example:\n"
                "    ```python\n"
                "    from lumo_voice import LumoDecoder, LumoAudioDecoderConfig\n"
                "\n"
                "    decoder = LumoDecoder(LumoAudioDecoderConfig(48000))\n"
                "    decoder.push(datagram.data)\n"
                "    samples, is_silent = decoder.pop(960)  # 20 ms at 48 kHz mono\n"
                "    ```",
    .constructor = "Create a decoder for the given configuration.",
    .construct = decoder_new,
    .constructor_args = {{"config", "LumoAudioDecoderConfig", nullptr, "A `LumoAudioDecoderConfig`"}},
    .properties = {decl::property("pipeline", "LumoPipeline", get_pipeline,
                                  "The audio processing pipeline of this decoder."),
                   decl::property("sample_rate", "builtins.int", get_sample_rate,
                                  "Sample rate of the decoded samples in Hz."),
                   decl::property("stereo", "builtins.bool", get_stereo,
                                  "Whether the decoded samples are interleaved stereo."),
                   decl::property("peer_id", "builtins.int", get_peer_id,
                                  "Peer id of the most recently pushed datagram (0 before the first)."),
                   decl::property("ssrc_id", "builtins.int", get_ssrc_id,
                                  "Stream id of the most recently pushed audio datagram (0 before the first)."),
                   decl::property("is_silent", "builtins.bool", get_is_silent,
                                  "Whether the decoder is currently silent."),
                   decl::property("active_channels", "builtins.int", get_active_channels,
                                  "Bit mask of the channels the most recent datagram carried a position for."),
                   decl::property("positions", "typing.List[LumoPosition]", get_positions,
                                  "The positions of the most recently pushed datagram.")},
    .methods = {{.name = "position",
                 .params = {{"channel", "builtins.int", nullptr, "Channel number (0 to 63)"}},
                 .returns = "typing.Optional[LumoPosition]",
                 .doc = "Get the sender's position on a channel from the most recent datagram.",
                 .tail = "Returns:\n"
                         "    A `LumoPosition`, or None when the channel is not active\n"
                         "\n"
                         "Raises:\n"
                         "    LumoError: If the channel is invalid",
                 .body = position},
                {.name = "push",
                 .params = {{"datagram", "builtins.bytes", nullptr, "The datagram bytes (`LumoDatagram.data`)"}},
                 .returns = "builtins.bool",
                 .doc = "Push a received voice datagram into the decoder.",
                 .tail = "Returns:\n"
                         "    True when the sender's channel positions changed with this datagram\n"
                         "\n"
                         "Raises:\n"
                         "    LumoError: If the datagram cannot be decoded",
                 .body = push},
                {.name = "pop",
                 .params = {{"num_samples", "builtins.int", nullptr,
                             "Total number of samples to return (frames x 2 for stereo)"}},
                 .returns = "typing.Tuple[typing.List[builtins.float], builtins.bool]",
                 .doc = "Pop decoded audio samples.",
                 .tail = "Returns:\n"
                         "    A tuple (list of floats, is silent)\n"
                         "\n"
                         "Raises:\n"
                         "    LumoError: If processing or decoding fails",
                 .body = pop},
                {.name = "dump",
                 .returns = "typing.Dict[builtins.str, typing.Any]",
                 .doc = "Dump the decoder state for debugging.",
                 .tail = "Returns:\n"
                         "    A dict with the codec, jitter buffer and pipeline state",
                 .body = dump}},
};

// The thread path is the name the class table is registered with for the per-thread rule the doc
// states. Methods call check_thread against this table.
ClassDef decoder_def = decl::class_table<decoder_decl, audio::AudioDecoder>(
    {.thread_path = "lumo_voice::decoder::LumoDecoder"});
const decl::Listed decoder_listed(decoder_decl, decoder_def);

}  // namespace

// Both type objects come from their class tables, with their cache pointers passed to type_object.
PyTypeObject* decoder_config_type() { return type_object(decoder_config_def, decoder_config_cache); }
PyTypeObject* decoder_type() { return type_object(decoder_def, decoder_cache); }

}  // namespace lumo::py
