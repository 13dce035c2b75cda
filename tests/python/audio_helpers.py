"""Shared helpers of the audio class tests: tones, float32 rounding, datagram collection."""
import gc
import math
import struct
import sys
import threading

import pytest

import lumo_voice as lv

BLOCK = 960  # 20 ms at 48 kHz mono

# The caller rates the converter can take: its ratio to 48 kHz is at most 256 either way.
LOWEST_RATE, HIGHEST_RATE = 188, 48000 * 256
REFUSED_RATES = [0, 7, 100, 187, HIGHEST_RATE + 1, 2**32 - 1]


def rate_refused(rate):
    """The message of a LumoError for a caller rate that cannot be converted."""
    return f"sample rate {rate} Hz cannot be converted; rates from 188 to 12288000 Hz are accepted"


def f32(value):
    """`value` rounded to the nearest 32-bit float, as Python sees a widened f32."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def tone(n, freq=440.0, rate=48000, amplitude=0.5, phase=0):
    return [amplitude * math.sin(2 * math.pi * freq * (i + phase) / rate) for i in range(n)]


def goertzel_power(samples, freq, rate):
    """Power of `samples` at `freq`."""
    coeff = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def drain(encoder):
    """Every pending datagram of `encoder`, as the tuples pop() returns."""
    out = []
    while (packet := encoder.pop()) is not None:
        out.append(packet)
    return out


def gated_vad_config():
    """A VAD that only gates on level: a loud tone is voice, digital silence is not."""
    config = lv.LumoVadConfig(volume_gate=lv.LumoVadSensitivity(-30.0, -40.0))
    config.voice_activity = None
    return config


def in_thread(fn):
    """Runs `fn` on a new thread: {"value": result} or {"error": exception}."""
    result = {}

    def target():
        try:
            result["value"] = fn()
        except BaseException as e:  # the panic exception derives from BaseException only
            result["error"] = e

    t = threading.Thread(target=target)
    t.start()
    t.join()
    return result


def check_raises(call, exc, message=None, param=None):
    """`call()` raises `exc` with `message` (when given) and the conversion note naming
    `param` (no note when None); returns the exception."""
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (None if param is None else [f"while processing '{param}'"])
    return info.value


def unraisable_during(fn):
    """The exceptions reported through sys.unraisablehook while `fn` runs."""
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(info.exc_value)
    try:
        fn()
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    return seen
