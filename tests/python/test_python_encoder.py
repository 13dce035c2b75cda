"""LumoAudioEncoderConfig, LumoEncoder and LumoPosition."""
import gc
import inspect
import math

import pytest

import lumo_voice as lv
from audio_helpers import (BLOCK, HIGHEST_RATE, LOWEST_RATE, REFUSED_RATES, check_raises, drain, f32,
                           gated_vad_config, in_thread, rate_refused, tone, unraisable_during)
from lumo_voice import LumoAudioEncoderConfig, LumoDecoder, LumoAudioDecoderConfig, LumoEncoder, LumoError

OUT_OF_RANGE = "out of range integral type conversion attempted"
INVALID_CHANNEL = "invalid channel; must be in range 0..=63"

CONFIG_FIELDS = ["sample_rate", "stereo", "application_voip", "bitrate_bps", "packet_loss_perc",
                 "position_update_interval_ms"]


def fields(config):
    return {name: getattr(config, name) for name in CONFIG_FIELDS}


def seen_positions(encoder):
    """The positions a decoder reads from the encoder's next datagram."""
    encoder.push(tone(BLOCK))
    packets = drain(encoder)
    assert packets
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    decoder.push(packets[-1][0])
    return [repr(p) for p in decoder.positions]


# ---------------------------------------------------------------------------------------
# Settings


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: LumoAudioEncoderConfig(),
         dict(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=32000, packet_loss_perc=15,
              position_update_interval_ms=0)),
        (lambda: LumoAudioEncoderConfig(stereo=True),
         dict(sample_rate=48000, stereo=True, application_voip=True, bitrate_bps=128000, packet_loss_perc=15,
              position_update_interval_ms=0)),
        (lambda: LumoAudioEncoderConfig(24000, True, False, None, 3, 1500),
         dict(sample_rate=24000, stereo=True, application_voip=False, bitrate_bps=128000, packet_loss_perc=3,
              position_update_interval_ms=1500)),
        (lambda: LumoAudioEncoderConfig(bitrate_bps=64000, stereo=True),
         dict(sample_rate=48000, stereo=True, application_voip=True, bitrate_bps=64000, packet_loss_perc=15,
              position_update_interval_ms=0)),
        (lambda: LumoAudioEncoderConfig.voice_mono(16000),
         dict(sample_rate=16000, stereo=False, application_voip=True, bitrate_bps=32000, packet_loss_perc=15,
              position_update_interval_ms=0)),
        (lambda: LumoAudioEncoderConfig.music_stereo(sample_rate=44100),
         dict(sample_rate=44100, stereo=True, application_voip=False, bitrate_bps=128000, packet_loss_perc=15,
              position_update_interval_ms=0)),
    ],
)
def test_config_values(make, expected):
    assert fields(make()) == expected


def test_bitrate_default_is_resolved_once():
    config = LumoAudioEncoderConfig()
    config.stereo = True
    assert config.bitrate_bps == 32000
    with pytest.raises(TypeError):
        config.bitrate_bps = None
    assert config.bitrate_bps == 32000


@pytest.mark.parametrize(
    "name, value",
    [("sample_rate", 2**32 - 1), ("stereo", True), ("application_voip", False), ("bitrate_bps", 0),
     ("packet_loss_perc", 100), ("position_update_interval_ms", 2**64 - 1)],
)
def test_config_setters(name, value):
    config = LumoAudioEncoderConfig()
    setattr(config, name, value)
    assert getattr(config, name) == value
    assert type(getattr(config, name)) is type(value)


SETTER_ERRORS = [
    ("sample_rate", -1, OverflowError, OUT_OF_RANGE),
    ("sample_rate", 2**32, OverflowError, OUT_OF_RANGE),
    ("bitrate_bps", -1, OverflowError, OUT_OF_RANGE),
    ("packet_loss_perc", 1.5, TypeError, None),
    ("stereo", 1, TypeError, None),
    ("application_voip", None, TypeError, None),
    ("position_update_interval_ms", 2**64, OverflowError, None),
    ("position_update_interval_ms", -1, OverflowError, None),
]


@pytest.mark.parametrize("name, value, exc, message", SETTER_ERRORS)
def test_config_setter_errors(name, value, exc, message):
    config = LumoAudioEncoderConfig()
    before = fields(config)
    check_raises(lambda: setattr(config, name, value), exc, message, name)
    assert fields(config) == before


@pytest.mark.parametrize("name", CONFIG_FIELDS)
def test_config_properties_cannot_be_deleted(name):
    config = LumoAudioEncoderConfig()
    with pytest.raises(AttributeError) as info:
        delattr(config, name)
    assert str(info.value) == "property has no deleter"


CONSTRUCTOR_ERRORS = [
    (lambda: LumoAudioEncoderConfig(bitrate_bps=-1), OverflowError, OUT_OF_RANGE, "bitrate_bps"),
    (lambda: LumoAudioEncoderConfig(sample_rate=2**32), OverflowError, OUT_OF_RANGE, "sample_rate"),
    (lambda: LumoAudioEncoderConfig(packet_loss_perc=-5), OverflowError, OUT_OF_RANGE, "packet_loss_perc"),
    (lambda: LumoAudioEncoderConfig(stereo=0), TypeError, None, "stereo"),
    (lambda: LumoAudioEncoderConfig(application_voip="yes"), TypeError, None, "application_voip"),
    (lambda: LumoAudioEncoderConfig(sample_rate="48000"), TypeError, None, "sample_rate"),
    (lambda: LumoAudioEncoderConfig(position_update_interval_ms=-1), OverflowError, None,
     "position_update_interval_ms"),
    (lambda: LumoAudioEncoderConfig.voice_mono(-1), OverflowError, OUT_OF_RANGE, "sample_rate"),
    (lambda: LumoEncoder(LumoAudioDecoderConfig()), TypeError,
     "'LumoAudioDecoderConfig' object is not an instance of 'LumoAudioEncoderConfig'", "config"),
    (lambda: LumoEncoder(None), TypeError, "'None' is not an instance of 'LumoAudioEncoderConfig'", "config"),
    (lambda: LumoEncoder(LumoAudioEncoderConfig(), -1), OverflowError, OUT_OF_RANGE, "peer_id"),
    (lambda: LumoEncoder(LumoAudioEncoderConfig(), peer_id=2**32), OverflowError, OUT_OF_RANGE, "peer_id"),
]


@pytest.mark.parametrize("call, exc, message, param", CONSTRUCTOR_ERRORS)
def test_constructor_conversion_errors(call, exc, message, param):
    check_raises(call, exc, message, param)


ARGUMENT_ERRORS = [
    (lambda: LumoAudioEncoderConfig(1, True, True, 1, 1, 1, 1),
     "LumoAudioEncoderConfig.__new__() takes from 0 to 6 positional arguments but 7 were given"),
    (lambda: LumoAudioEncoderConfig(rate=1),
     "LumoAudioEncoderConfig.__new__() got an unexpected keyword argument 'rate'"),
    (lambda: LumoAudioEncoderConfig(48000, sample_rate=48000),
     "LumoAudioEncoderConfig.__new__() got multiple values for argument 'sample_rate'"),
    (lambda: LumoAudioEncoderConfig.voice_mono(),
     "LumoAudioEncoderConfig.voice_mono() missing 1 required positional argument: 'sample_rate'"),
    (lambda: LumoEncoder(), "LumoEncoder.__new__() missing 1 required positional argument: 'config'"),
    (lambda: LumoEncoder(LumoAudioEncoderConfig()).push(),
     "LumoEncoder.push() missing 1 required positional argument: 'samples'"),
    (lambda: LumoEncoder(LumoAudioEncoderConfig()).pop(1),
     "LumoEncoder.pop() takes 0 positional arguments but 1 was given"),
    (lambda: LumoEncoder(LumoAudioEncoderConfig()).set_position(1.0),
     "LumoEncoder.set_position() missing 2 required positional arguments: 'y' and 'z'"),
    (lambda: LumoEncoder(LumoAudioEncoderConfig()).clear_position(),
     "LumoEncoder.clear_position() missing 1 required positional argument: 'channel'"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_engine_refusal_is_a_lumo_error():
    # Opus refuses a bitrate of 0 and a loss percentage beyond 100.
    for config in (LumoAudioEncoderConfig(bitrate_bps=0), LumoAudioEncoderConfig(packet_loss_perc=2**31)):
        with pytest.raises(LumoError) as info:
            LumoEncoder(config)
        assert str(info.value)


@pytest.mark.parametrize("rate, stereo", [(rate, i % 2 == 1) for i, rate in enumerate(REFUSED_RATES)])
def test_rate_the_converter_cannot_take_is_refused_at_construction(rate, stereo):
    config = LumoAudioEncoderConfig(sample_rate=rate, stereo=stereo)
    with pytest.raises(LumoError) as info:
        LumoEncoder(config)
    assert str(info.value) == rate_refused(rate)


@pytest.mark.parametrize("rate, stereo, blocks", [(LOWEST_RATE, False, 50), (LOWEST_RATE, True, 50),
                                                  (HIGHEST_RATE, False, 10)])
def test_rates_at_the_edges_make_datagrams(rate, stereo, blocks):
    # A 50 Hz tone (below the lowest rate's Nyquist frequency) at the caller's rate, pushed 20 ms
    # at a time; at the lowest rate the converter holds back about a quarter of a second.
    encoder = LumoEncoder(LumoAudioEncoderConfig(sample_rate=rate, stereo=stereo, application_voip=False))
    assert encoder.sample_rate == rate
    signal = tone(rate * blocks // 50, freq=50.0, rate=rate)
    signal = [s for s in signal for _ in range(2)] if stereo else signal
    step = rate // 50 * (2 if stereo else 1)
    packets = []
    for start in range(0, len(signal), step):
        encoder.push(signal[start:start + step])
        packets += drain(encoder)
    assert blocks // 2 <= len(packets) <= blocks
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    for data, _, _ in packets:
        decoder.push(data)
    samples, silent = decoder.pop(BLOCK * 8)
    assert silent is False
    assert 0.1 < max(abs(s) for s in samples[BLOCK * 4:]) < 1.5


def test_settings_are_copied_into_the_encoder():
    config = LumoAudioEncoderConfig(sample_rate=16000)
    encoder = LumoEncoder(config, 7)
    config.sample_rate = 8000
    config.stereo = True
    assert encoder.sample_rate == 16000
    assert encoder.stereo is False
    assert LumoEncoder(LumoAudioEncoderConfig.music_stereo(44100)).stereo is True


# ---------------------------------------------------------------------------------------
# Pushing and popping


def test_fresh_encoder_has_nothing_to_pop():
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    assert encoder.pop() is None
    assert encoder.is_silent is True
    encoder.push([])
    assert encoder.pop() is None


def test_datagrams_and_silence_flags_with_voice():
    encoder = LumoEncoder(LumoAudioEncoderConfig(), peer_id=9)
    encoder.push(tone(BLOCK * 5))
    packets = drain(encoder)
    assert len(packets) == 5
    for i, (data, changed, silent) in enumerate(packets):
        assert isinstance(data, bytes)
        assert data[0] == 0
        assert len(data) <= 2048
        assert changed is (i == 0)
        assert silent is False
    assert encoder.is_silent is False
    assert encoder.pop() is None


def test_silence_changed_flag_follows_talk_spurts():
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    encoder.pipeline.insert_vad(0, gated_vad_config())
    flags = []
    for block in [tone(BLOCK)] * 10 + [[0.0] * BLOCK] * 30 + [tone(BLOCK)] * 5:
        encoder.push(block)
        flags += [(changed, silent) for _, changed, silent in drain(encoder)]
    # One talk spurt, one end-of-spurt datagram, nothing while silent, then a new spurt.
    ends = [i for i, f in enumerate(flags) if f == (True, True)]
    starts = [i for i, f in enumerate(flags) if f == (True, False)]
    assert starts[0] == 0 and len(starts) == 2 and len(ends) == 1
    assert starts[1] == ends[0] + 1
    assert all(f == (False, False) for i, f in enumerate(flags) if i not in ends + starts)
    assert encoder.is_silent is False


@pytest.mark.parametrize("interval, expected", [(0, 0), (1500, 1), (2**64 - 1, 1)])
def test_position_update_interval_reaches_the_engine(interval, expected):
    # Silent input produces no audio; positions still go out when an interval is set (the
    # first one is due at once).
    encoder = LumoEncoder(LumoAudioEncoderConfig(position_update_interval_ms=interval))
    encoder.pipeline.insert_vad(0, gated_vad_config())
    sent = []
    for _ in range(5):
        encoder.push([0.0] * BLOCK)
        sent += drain(encoder)
    assert len(sent) == expected


def test_samples_are_taken_as_any_float_sequence():
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    encoder.push(tuple(tone(BLOCK // 2)))
    encoder.push(range(0))
    encoder.push(memoryview(bytes(BLOCK // 2)))  # ints, through float()
    assert len(drain(encoder)) == 1


class AsFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class FloatKind(float):
    pass


def mixed(samples):
    return [[v, AsFloat(v), FloatKind(v)][i % 3] for i, v in enumerate(samples)]


@pytest.mark.parametrize("form", [list, tuple, lambda s: [AsFloat(v) for v in s], lambda s: [FloatKind(v) for v in s],
                                  mixed, lambda s: tuple(mixed(s))],
                         ids=["list", "tuple", "objects with __float__", "float subclass", "mixed list", "mixed tuple"])
def test_every_form_of_the_same_samples_encodes_the_same(form):
    # The reference goes through the sequence protocol and float() for every sample. Datagrams
    # carry a random stream id: what they decode to is compared.
    import array

    def decoded(samples):
        encoder = LumoEncoder(LumoAudioEncoderConfig())
        encoder.push(samples)
        decoder = LumoDecoder(LumoAudioDecoderConfig())
        for data, _, _ in drain(encoder):
            decoder.push(data)
        return decoder.pop(BLOCK * 3)

    samples = tone(BLOCK * 3)
    assert decoded(form(samples)) == decoded(array.array("d", samples))


def test_a_list_shortened_while_it_is_converted_is_refused_as_its_reading_fails():
    samples = [0.1, 0.2, 0.3, 0.4]

    class Shortens:
        def __float__(self):
            del samples[2:]
            return 0.0

    samples[1] = Shortens()
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    with pytest.raises(IndexError, match="^list index out of range$") as info:
        encoder.push(samples)
    assert info.value.__notes__ == ["while processing 'samples'"]


@pytest.mark.parametrize(
    "samples, exc",
    [("abc", TypeError), (5, TypeError), ([0.0, "x"], TypeError), ([0.0, None], TypeError), (None, TypeError)],
)
def test_push_refuses_what_is_not_a_float_sequence(samples, exc):
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    encoder.push([0.1] * (BLOCK - 1))
    with pytest.raises(exc) as info:
        encoder.push(samples)
    assert info.value.__notes__ == ["while processing 'samples'"]
    # Nothing of the refused call was queued: one more sample completes the first block.
    encoder.push([0.1])
    assert len(drain(encoder)) == 1


def test_dump_is_the_engine_state_as_python_objects():
    encoder = LumoEncoder(LumoAudioEncoderConfig.music_stereo(44100))
    encoder.pipeline.insert_vad(0, lv.LumoVadConfig())
    dump = encoder.dump()
    assert isinstance(dump, dict)
    assert dump["sample_rate"] == 44100
    assert dump["stereo"] is True
    assert dump["queue"] == {"entries": 0, "size": 0}
    assert [e["type"] for e in dump["pipeline"]] == ["vad"]
    assert dump["pipeline"][0]["voice_activity"]["attack_threshold"] == f32(0.9)
    assert list(dump) == sorted(dump)
    assert isinstance(dump["encoder"]["opus"]["packet_loss_perc"], int)


# ---------------------------------------------------------------------------------------
# Positions


def test_fresh_encoder_sends_channel_zero_at_origin():
    assert seen_positions(LumoEncoder(LumoAudioEncoderConfig())) == ["LumoPosition(channel=0, x=0, y=0, z=0)"]


def test_set_position_is_carried_with_fixed_point_rounding():
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    encoder.set_position(1.0, -2.5, 1 / 16, channel=3)
    encoder.set_position(x=0.03125, y=0.09375, z=-100.0)  # halves round to even sixteenths
    assert seen_positions(encoder) == [
        "LumoPosition(channel=0, x=0, y=0.125, z=-100)",
        "LumoPosition(channel=3, x=1, y=-2.5, z=0.0625)",
    ]


def test_position_limit_of_twelve_channels():
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    for channel in range(1, 12):
        encoder.set_position(1.0, 2.0, 3.0, channel)
    with pytest.raises(LumoError) as info:
        encoder.set_position(1.0, 2.0, 3.0, 12)
    assert str(info.value) == "position limit reached (12)"
    encoder.set_position(4.0, 5.0, 6.0, 5)  # one of the twelve again
    encoder.clear_position(5)
    encoder.set_position(0.0, 0.0, 0.0, 63)
    channels = [int(r.split("channel=")[1].split(",")[0]) for r in seen_positions(encoder)]
    assert channels == [0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 63]


def test_clear_position():
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    assert encoder.clear_position(5) is None
    encoder.clear_position(channel=0)
    assert seen_positions(encoder) == []


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda e: e.set_position(0.0, 0.0, 0.0, 64), LumoError, INVALID_CHANNEL, None),
        (lambda e: e.set_position(0.0, 0.0, 0.0, channel=255), LumoError, INVALID_CHANNEL, None),
        (lambda e: e.set_position(0.0, 0.0, 0.0, 256), OverflowError, OUT_OF_RANGE, "channel"),
        (lambda e: e.set_position(0.0, 0.0, 0.0, -1), OverflowError, OUT_OF_RANGE, "channel"),
        (lambda e: e.clear_position(64), LumoError, INVALID_CHANNEL, None),
        (lambda e: e.clear_position(-1), OverflowError, OUT_OF_RANGE, "channel"),
        (lambda e: e.set_position("1", 0.0, 0.0), TypeError, None, "x"),
        (lambda e: e.set_position(0.0, None, 0.0), TypeError, None, "y"),
        (lambda e: e.set_position(0.0, 0.0, math.nan), ValueError, "invalid position; z is NaN", "z"),
        (lambda e: e.set_position(math.inf, 0.0, 0.0), ValueError, "invalid position; x is infinite", "x"),
        (lambda e: e.set_position(0.0, 1e300, 0.0), ValueError, "invalid position; y is infinite", "y"),
        # The channel is checked before the coordinates' values.
        (lambda e: e.set_position(math.nan, 0.0, 0.0, 64), LumoError, INVALID_CHANNEL, None),
    ],
)
def test_position_errors_change_nothing(call, exc, message, note):
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    encoder.set_position(1.0, 1.0, 1.0, 2)
    check_raises(lambda: call(encoder), exc, message, note)
    assert seen_positions(encoder) == [
        "LumoPosition(channel=0, x=0, y=0, z=0)",
        "LumoPosition(channel=2, x=1, y=1, z=1)",
    ]


def test_position_class_is_not_constructible():
    with pytest.raises(TypeError):
        lv.LumoPosition()
    assert lv.LumoPosition.__doc__.startswith("A 3D position on a channel, as carried in a datagram header.")


# ---------------------------------------------------------------------------------------
# Object frame: pipeline handles, borrows, thread binding


def test_pipeline_reads_are_distinct_handles_on_one_pipeline():
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    first, second = encoder.pipeline, encoder.pipeline
    assert first is not second
    effect = first.insert_vad(0, lv.LumoVadConfig())
    assert second.effect_count == 1
    assert second.get_effect_index(effect) == 0
    del encoder
    gc.collect()
    assert first.effect_count == 1  # the handles keep the pipeline alive


def test_reentrant_read_during_push_is_refused():
    encoder = LumoEncoder(LumoAudioEncoderConfig())

    class Sneaky:
        def __float__(self):
            encoder.is_silent
            return 0.0

    with pytest.raises(RuntimeError) as info:
        encoder.push([0.0, Sneaky()])
    assert str(info.value) == "Already mutably borrowed"
    assert info.value.__notes__ == ["while processing 'samples'"]
    # The borrow was released: the encoder is usable again.
    encoder.push(tone(BLOCK))
    assert len(drain(encoder)) == 1


def test_reentrant_mutation_during_set_position_is_refused():
    encoder = LumoEncoder(LumoAudioEncoderConfig())

    class Sneaky:
        def __float__(self):
            encoder.clear_position(0)
            return 0.0

    with pytest.raises(RuntimeError) as info:
        encoder.set_position(Sneaky(), 0.0, 0.0)
    assert str(info.value) == "Already borrowed"
    assert seen_positions(encoder) == ["LumoPosition(channel=0, x=0, y=0, z=0)"]


SENT_MESSAGE = "lumo_voice::encoder::LumoEncoder is unsendable, but sent to another thread"


@pytest.mark.parametrize(
    "use",
    [lambda e: e.pop(), lambda e: e.push([0.0]), lambda e: e.set_position(1.0, 1.0, 1.0), lambda e: e.dump(),
     lambda e: e.clear_position(0), lambda e: e.is_silent, lambda e: e.pipeline, lambda e: e.sample_rate],
)
def test_encoder_is_bound_to_its_thread(use):
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    result = in_thread(lambda: use(encoder))
    err = result["error"]
    assert not isinstance(err, Exception)
    assert isinstance(err, BaseException)
    assert SENT_MESSAGE in str(err)
    # What README.md tells a program to check, since the module has no attribute to name it by.
    assert (type(err).__module__, type(err).__name__) == ("lumo_voice", "PanicException")
    # Untouched, and still fine on its own thread.
    assert seen_positions(encoder) == ["LumoPosition(channel=0, x=0, y=0, z=0)"]


def test_encoder_dropped_on_another_thread_is_reported_and_leaked():
    box = in_thread(lambda: LumoEncoder(LumoAudioEncoderConfig()))
    seen = unraisable_during(lambda: box.pop("value"))
    assert [type(e) for e in seen] == [RuntimeError]
    assert str(seen[0]) == "lumo_voice::encoder::LumoEncoder is unsendable, but is being dropped on another thread"


def test_pipeline_of_an_encoder_works_on_another_thread():
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    pipeline = encoder.pipeline
    result = in_thread(lambda: pipeline.insert_vad(0, lv.LumoVadConfig()))
    assert result["value"] == encoder.pipeline.get_effect_id(0)
    encoder.push(tone(BLOCK * 3))
    drain(encoder)


# ---------------------------------------------------------------------------------------
# Python shape: signatures and docstrings


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (LumoAudioEncoderConfig,
         "(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, packet_loss_perc=15, "
         "position_update_interval_ms=0)",
         "Configuration for creating an LUMO audio encoder."),
        (LumoAudioEncoderConfig.voice_mono, "(sample_rate)", "Create configuration optimized for mono voice."),
        (LumoAudioEncoderConfig.music_stereo, "(sample_rate)",
         "Create configuration optimized for stereo music/audio."),
        (LumoEncoder, "(config, peer_id=0)", "LUMO audio encoder for encoding audio samples into Opus packets."),
    ],
)
def test_signatures_and_docs(obj, signature, doc):
    assert str(inspect.signature(obj)) == signature
    assert obj.__doc__.startswith(doc)


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("push", "(samples)", "Push audio samples into the encoder."),
        ("pop", "()", "Pop the next encoded datagram."),
        ("set_position", "(x, y, z, channel=0)", "Set the position of a channel and transmit on it."),
        ("clear_position", "(channel)", "Stop transmitting on a channel and drop its position."),
        ("dump", "()", "Dump the encoder state for debugging."),
    ],
)
def test_method_signatures_and_docs(name, signature, doc):
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    method = getattr(encoder, name)
    assert str(inspect.signature(method)) == signature
    assert str(inspect.signature(getattr(LumoEncoder, name))) == "(self, /" + (", " + signature[1:] if signature != "()" else ")")
    assert method.__doc__.startswith(doc)
    assert method.__text_signature__.startswith("($self")


def test_members_in_order():
    assert [m for m in vars(LumoEncoder) if not m.startswith("__")] == [
        "push", "pop", "set_position", "clear_position", "dump", "pipeline", "sample_rate", "stereo", "is_silent"]
    assert [m for m in vars(LumoAudioEncoderConfig) if not m.startswith("__")] == [
        "voice_mono", "music_stereo"] + CONFIG_FIELDS
    assert [m for m in vars(lv.LumoPosition) if not m.startswith("__")] == ["channel", "x", "y", "z"]


@pytest.mark.parametrize("name", ["pipeline", "sample_rate", "stereo", "is_silent"])
def test_encoder_properties_are_read_only(name):
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    with pytest.raises(AttributeError):
        setattr(encoder, name, 1)


def test_keyword_arguments():
    encoder = LumoEncoder(config=LumoAudioEncoderConfig(sample_rate=24000), peer_id=3)
    encoder.set_position(x=1.0, y=2.0, z=3.0, channel=1)
    encoder.clear_position(channel=1)
    encoder.push(samples=tone(480 * 4, rate=24000))
    assert len(drain(encoder)) >= 1
