"""Shared helpers of the audio class tests: tones, float32 rounding, datagram collection."""
import math
import struct

import lumo_voice as lv

BLOCK = 960  # 20 ms at 48 kHz mono


def f32(value):
    """`value` rounded to the nearest 32-bit float, as Python sees a widened f32."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def tone(n, freq=440.0, rate=48000, amplitude=0.5, phase=0):
    return [amplitude * math.sin(2 * math.pi * freq * (i + phase) / rate) for i in range(n)]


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
