"""LumoAudioDecoderConfig and LumoDecoder, fed by LumoEncoder through Python."""
import inspect

import pytest

import lumo_voice as lv
from audio_helpers import (BLOCK, HIGHEST_RATE, LOWEST_RATE, REFUSED_RATES, check_raises, drain, gated_vad_config,
                           goertzel_power, in_thread, rate_refused, tone, unraisable_during)
from lumo_voice import LumoAudioDecoderConfig, LumoAudioEncoderConfig, LumoDecoder, LumoEncoder, LumoError

OUT_OF_RANGE = "out of range integral type conversion attempted"
INVALID_CHANNEL = "invalid channel; must be in range 0..=63"
BAD_FRAME_ID = "failed to decode packet; h3 frame id must be zero"


def datagrams(blocks=1, peer_id=0, positions=(), config=None, signal=None):
    """Datagrams of an encoder with the given extra positions (x, y, z, channel)."""
    encoder = LumoEncoder(config or LumoAudioEncoderConfig(), peer_id)
    for x, y, z, channel in positions:
        encoder.set_position(x, y, z, channel)
    encoder.push(signal if signal is not None else tone(BLOCK * blocks))
    return [data for data, _, _ in drain(encoder)]


# ---------------------------------------------------------------------------------------
# Settings


def test_config_defaults_and_setters():
    config = LumoAudioDecoderConfig()
    assert (config.sample_rate, config.stereo) == (48000, False)
    config.sample_rate = 16000
    config.stereo = True
    assert (config.sample_rate, config.stereo) == (16000, True)
    assert (LumoAudioDecoderConfig(24000, True).sample_rate, LumoAudioDecoderConfig(stereo=True).stereo) == (24000, True)


@pytest.mark.parametrize(
    "call, exc, message, param",
    [
        (lambda: LumoAudioDecoderConfig(-1), OverflowError, OUT_OF_RANGE, "sample_rate"),
        (lambda: LumoAudioDecoderConfig(sample_rate=2**32), OverflowError, OUT_OF_RANGE, "sample_rate"),
        (lambda: LumoAudioDecoderConfig(stereo=1), TypeError, None, "stereo"),
        (lambda: setattr(LumoAudioDecoderConfig(), "sample_rate", -1), OverflowError, OUT_OF_RANGE, "sample_rate"),
        (lambda: setattr(LumoAudioDecoderConfig(), "stereo", "yes"), TypeError, None, "stereo"),
        (lambda: LumoDecoder(LumoAudioEncoderConfig()), TypeError,
         "'LumoAudioEncoderConfig' object is not an instance of 'LumoAudioDecoderConfig'", "config"),
        (lambda: LumoDecoder(config=None), TypeError, "'None' is not an instance of 'LumoAudioDecoderConfig'",
         "config"),
    ],
)
def test_conversion_errors(call, exc, message, param):
    check_raises(call, exc, message, param)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: LumoAudioDecoderConfig(1, False, 3),
         "LumoAudioDecoderConfig.__new__() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: LumoDecoder(), "LumoDecoder.__new__() missing 1 required positional argument: 'config'"),
        (lambda: LumoDecoder(LumoAudioDecoderConfig()).pop(),
         "LumoDecoder.pop() missing 1 required positional argument: 'num_samples'"),
        (lambda: LumoDecoder(LumoAudioDecoderConfig()).push(b"", b""),
         "LumoDecoder.push() takes 1 positional arguments but 2 were given"),
        (lambda: LumoDecoder(LumoAudioDecoderConfig()).position(chan=0),
         "LumoDecoder.position() got an unexpected keyword argument 'chan'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_properties_cannot_be_deleted():
    with pytest.raises(AttributeError) as info:
        del LumoAudioDecoderConfig().stereo
    assert str(info.value) == "property has no deleter"


def test_settings_are_copied_into_the_decoder():
    config = LumoAudioDecoderConfig(16000, True)
    decoder = LumoDecoder(config)
    config.sample_rate, config.stereo = 8000, False
    assert (decoder.sample_rate, decoder.stereo) == (16000, True)


@pytest.mark.parametrize("rate, stereo", [(rate, i % 2 == 1) for i, rate in enumerate(REFUSED_RATES)])
def test_rate_the_converter_cannot_take_is_refused_at_construction(rate, stereo):
    config = LumoAudioDecoderConfig(sample_rate=rate, stereo=stereo)
    with pytest.raises(LumoError) as info:
        LumoDecoder(config)
    assert str(info.value) == rate_refused(rate)


@pytest.mark.parametrize("rate, stereo, blocks", [(LOWEST_RATE, False, 25), (LOWEST_RATE, True, 25),
                                                  (HIGHEST_RATE, False, 5)])
def test_rates_at_the_edges_carry_the_tone(rate, stereo, blocks):
    # A 50 Hz tone lies below the lowest rate's Nyquist frequency; at that rate the converter
    # holds back about a quarter of a second.
    packets = datagrams(blocks=blocks, config=LumoAudioEncoderConfig(application_voip=False),
                        signal=tone(BLOCK * blocks, freq=50.0))
    decoder = LumoDecoder(LumoAudioDecoderConfig(rate, stereo))
    for data in packets:
        decoder.push(data)
    frames = rate * blocks // 50
    samples, silent = decoder.pop(frames * (2 if stereo else 1))
    assert silent is False
    channel = samples[0::2] if stereo else samples
    assert len(channel) == frames
    assert 0.1 < max(abs(s) for s in channel[frames // 2:]) < 1.5


# ---------------------------------------------------------------------------------------
# Decoding


def test_state_before_the_first_push():
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    assert decoder.peer_id == 0
    assert decoder.ssrc_id == 0
    assert decoder.active_channels == 0
    assert decoder.positions == []
    assert decoder.position(0) is None
    assert decoder.is_silent is True
    samples, silent = decoder.pop(BLOCK)
    assert samples == [0.0] * BLOCK and silent is True


@pytest.mark.parametrize("rate, stereo", [(48000, False), (16000, True), (44100, False)])
def test_sine_loopback(rate, stereo):
    packets = datagrams(blocks=50, peer_id=42, signal=tone(BLOCK * 50, freq=440.0))
    assert len(packets) == 50
    decoder = LumoDecoder(LumoAudioDecoderConfig(rate, stereo))
    for data in packets:
        assert decoder.push(data) in (True, False)
    assert decoder.peer_id == 42
    per_pop = (rate // 50) * (2 if stereo else 1)
    out = []
    for _ in range(10):
        samples, silent = decoder.pop(per_pop)
        assert len(samples) == per_pop
        assert all(type(s) is float for s in samples)
        out += samples
    channel = out[0::2] if stereo else out
    if stereo:
        # A mono source: both channels carry the same signal, up to Opus's stereo coding.
        assert max(abs(a - b) for a, b in zip(out[0::2], out[1::2])) < 0.05
    steady = channel[len(channel) // 2:]
    assert 0.2 < max(steady) < 0.8
    # The tone dominates: far more power at 440 Hz than an octave away.
    assert goertzel_power(steady, 440.0, rate) > 100 * goertzel_power(steady, 880.0, rate)
    assert decoder.is_silent is False


def test_stereo_channels_keep_their_order():
    left, right = tone(BLOCK * 30, freq=440.0), tone(BLOCK * 30, freq=1000.0, amplitude=0.3)
    interleaved = [s for pair in zip(left, right) for s in pair]
    # Without expected loss: Opus codes the two channels apart (with loss-robust coding at
    # 15% it narrows two pure tones to one image, whichever encoder runs it).
    config = LumoAudioEncoderConfig.music_stereo(48000)
    config.packet_loss_perc = 0
    packets = datagrams(config=config, signal=interleaved)
    decoder = LumoDecoder(LumoAudioDecoderConfig(stereo=True))
    for data in packets:
        decoder.push(data)
    out = []
    for _ in range(10):
        out += decoder.pop(BLOCK * 2)[0]
    l_out, r_out = out[0::2][BLOCK * 5:], out[1::2][BLOCK * 5:]
    assert goertzel_power(l_out, 440.0, 48000) > 100 * goertzel_power(l_out, 1000.0, 48000)
    assert goertzel_power(r_out, 1000.0, 48000) > 100 * goertzel_power(r_out, 440.0, 48000)


def test_pop_sizes():
    decoder = LumoDecoder(LumoAudioDecoderConfig(stereo=True))
    assert decoder.pop(960)[0].__len__() == 960
    assert decoder.pop(0) == ([], True)
    assert len(decoder.pop(num_samples=7)[0]) == 7


def test_pop_beyond_memory_fails_and_keeps_the_decoder():
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    for data in datagrams(blocks=10):
        decoder.push(data)
    with pytest.raises(MemoryError):
        decoder.pop(2**62)
    samples, _ = decoder.pop(BLOCK * 3)
    assert max(samples) > 0.1


@pytest.mark.parametrize(
    "value, exc, message",
    [(-1, OverflowError, None), (2**64, OverflowError, None), (1.5, TypeError, None), ("9", TypeError, None)],
)
def test_pop_argument_conversion(value, exc, message):
    check_raises(lambda: LumoDecoder(LumoAudioDecoderConfig()).pop(value), exc, message, "num_samples")


@pytest.mark.parametrize(
    "data, exc, message",
    [
        (bytearray(b"\x00\x01"), TypeError, "'bytearray' object cannot be converted to 'PyBytes'"),
        (memoryview(b"\x00\x01"), TypeError, "'memoryview' object cannot be converted to 'PyBytes'"),
        ("\x00", TypeError, "'str' object cannot be converted to 'PyBytes'"),
        (b"", LumoError, BAD_FRAME_ID),
        (b"\x01\x00\x00", LumoError, BAD_FRAME_ID),
    ],
)
def test_refused_datagrams_leave_the_decoder_unchanged(data, exc, message):
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    decoder.push(datagrams(peer_id=5, positions=[(1.0, 1.0, 1.0, 3)])[0])
    check_raises(lambda: decoder.push(data), exc, message, "datagram" if exc is TypeError else None)
    assert decoder.peer_id == 5
    assert decoder.active_channels == 0b1001


def test_undecodable_header_is_a_lumo_error():
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    with pytest.raises(LumoError) as info:
        decoder.push(b"\x00\xc1")
    assert str(info.value).startswith("failed to decode packet; ")


def test_push_reports_position_changes():
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    first, second = datagrams(blocks=2)
    moved = datagrams(positions=[(2.0, 0.0, 0.0, 0)])[0]
    assert decoder.push(first) is True  # from no positions to channel 0
    assert decoder.push(second) is False
    assert decoder.push(moved) is True
    assert decoder.push(moved) is False


def test_positions_of_the_last_datagram():
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    decoder.push(datagrams(peer_id=3, positions=[(1.0, -2.5, 1 / 16, 5)])[0])
    assert decoder.active_channels == 33
    assert [repr(p) for p in decoder.positions] == [
        "LumoPosition(channel=0, x=0, y=0, z=0)",
        "LumoPosition(channel=5, x=1, y=-2.5, z=0.0625)",
    ]
    p = decoder.position(5)
    assert (p.channel, p.x, p.y, p.z) == (5, 1.0, -2.5, 0.0625)
    assert type(p.channel) is int and type(p.x) is float
    assert decoder.position(channel=4) is None
    assert decoder.position(63) is None
    assert decoder.positions[0] is not decoder.positions[0]  # fresh objects at every read
    # A new datagram replaces the positions; objects handed out keep their values.
    decoder.push(datagrams(positions=[(7.0, 7.0, 7.0, 9)])[0])
    assert (p.channel, p.x) == (5, 1.0)
    assert decoder.position(5) is None
    assert decoder.active_channels == (1 << 0) | (1 << 9)


def test_large_coordinates_round_to_nearest_float():
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    decoder.push(datagrams(positions=[(100000.0625, -3.0, 2**20 + 0.5, 1)])[0])
    p = decoder.position(1)
    assert (p.x, p.y, p.z) == (100000.0625, -3.0, 2**20 + 0.5)
    assert repr(p) == "LumoPosition(channel=1, x=100000.06, y=-3, z=1048576.5)"


@pytest.mark.parametrize(
    "channel, exc, message",
    [(64, LumoError, INVALID_CHANNEL), (255, LumoError, INVALID_CHANNEL), (256, OverflowError, OUT_OF_RANGE),
     (-1, OverflowError, OUT_OF_RANGE)],
)
def test_position_channel_errors(channel, exc, message):
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    check_raises(lambda: decoder.position(channel), exc, message, "channel" if exc is OverflowError else None)


def test_header_only_datagram_carries_positions():
    encoder = LumoEncoder(LumoAudioEncoderConfig(position_update_interval_ms=60_000))
    encoder.pipeline.insert_vad(0, gated_vad_config())
    encoder.set_position(4.0, 0.0, 0.0, 2)
    encoder.push([0.0] * BLOCK)
    (data, changed, silent), = drain(encoder)
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    assert decoder.push(data) is True
    assert [p.channel for p in decoder.positions] == [0, 2]


def test_dump_is_the_engine_state_as_python_objects():
    decoder = LumoDecoder(LumoAudioDecoderConfig(24000, True))
    for data in datagrams(blocks=5):
        decoder.push(data)
    decoder.pop(960)
    dump = decoder.dump()
    assert list(dump) == ["decoder", "pipeline", "sample_rate", "stereo"]
    assert dump["sample_rate"] == 24000 and dump["stereo"] is True
    assert dump["pipeline"] == []
    assert dump["decoder"]["jitter_buffer"]["packets_seen"] == 5
    assert isinstance(dump["decoder"]["is_silent"], bool)


# ---------------------------------------------------------------------------------------
# Object frame


def test_pipeline_handles_share_the_decoder_pipeline():
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    a, b = decoder.pipeline, decoder.pipeline
    assert a is not b
    a.insert_vad(0, lv.LumoVadConfig())
    assert b.effect_count == 1
    assert decoder.dump()["pipeline"][0]["type"] == "vad"


def test_reentrant_mutation_during_a_read_is_refused():
    decoder = LumoDecoder(LumoAudioDecoderConfig())

    class Sneaky:
        def __index__(self):
            decoder.pop(10)
            return 0

    with pytest.raises(RuntimeError) as info:
        decoder.position(Sneaky())
    assert str(info.value) == "Already borrowed"
    assert info.value.__notes__ == ["while processing 'channel'"]
    assert decoder.pop(10) == ([0.0] * 10, True)


def test_reentrant_read_during_pop_is_refused():
    decoder = LumoDecoder(LumoAudioDecoderConfig())

    class Sneaky:
        def __index__(self):
            decoder.peer_id
            return 1

    with pytest.raises(RuntimeError) as info:
        decoder.pop(Sneaky())
    assert str(info.value) == "Already mutably borrowed"


@pytest.mark.parametrize(
    "use",
    [lambda d: d.push(b"\x00"), lambda d: d.pop(1), lambda d: d.position(0), lambda d: d.dump(),
     lambda d: d.positions, lambda d: d.peer_id, lambda d: d.pipeline, lambda d: d.active_channels],
)
def test_decoder_is_bound_to_its_thread(use):
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    err = in_thread(lambda: use(decoder))["error"]
    assert not isinstance(err, Exception)
    assert "lumo_voice::decoder::LumoDecoder is unsendable, but sent to another thread" in str(err)
    assert decoder.pop(1) == ([0.0], True)


def test_decoder_dropped_on_another_thread_is_reported_and_leaked():
    box = in_thread(lambda: LumoDecoder(LumoAudioDecoderConfig()))
    seen = unraisable_during(lambda: box.pop("value"))
    assert [type(e) for e in seen] == [RuntimeError]
    assert str(seen[0]) == "lumo_voice::decoder::LumoDecoder is unsendable, but is being dropped on another thread"


def test_panic_is_not_caught_by_except_exception():
    decoder = LumoDecoder(LumoAudioDecoderConfig())

    def use():
        try:
            decoder.pop(1)
        except Exception:
            return "caught"
        return "returned"

    result = in_thread(use)
    assert "value" not in result
    assert isinstance(result["error"], BaseException)


# ---------------------------------------------------------------------------------------
# Python shape


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("position", "(channel)", "Get the sender's position on a channel"),
        ("push", "(datagram)", "Push a received voice datagram into the decoder."),
        ("pop", "(num_samples)", "Pop decoded audio samples."),
        ("dump", "()", "Dump the decoder state for debugging."),
    ],
)
def test_method_signatures_and_docs(name, signature, doc):
    method = getattr(LumoDecoder(LumoAudioDecoderConfig()), name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__.startswith(doc)


def test_class_signatures_docs_and_members():
    assert str(inspect.signature(LumoAudioDecoderConfig)) == "(sample_rate=48000, stereo=False)"
    assert LumoAudioDecoderConfig.__doc__.startswith("Configuration for creating an LUMO audio decoder.")
    assert str(inspect.signature(LumoDecoder)) == "(config)"
    assert LumoDecoder.__doc__.startswith("LUMO audio decoder for decoding Opus packets into audio samples.")
    assert [m for m in vars(LumoDecoder) if not m.startswith("__")] == [
        "position", "push", "pop", "dump", "pipeline", "sample_rate", "stereo", "peer_id", "ssrc_id", "is_silent",
        "active_channels", "positions"]
    for name in ["pipeline", "peer_id", "positions"]:
        with pytest.raises(AttributeError):
            setattr(LumoDecoder(LumoAudioDecoderConfig()), name, 0)
