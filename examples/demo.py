#!/usr/bin/python3
"""A tour of lumo_voice that runs on one machine without a server: sign a room token, run a
microphone tone through an encoder with an effect pipeline, decode the datagrams as a peer
would, and start and stop a connection pool."""
import asyncio
import json
import math

import lumo_voice
from lumo_voice import (
    LumoApmConfig,
    LumoAudioDecoderConfig,
    LumoAudioEncoderConfig,
    LumoConnectionPool,
    LumoDecoder,
    LumoEncoder,
    LumoNoiseSuppressionLevel,
    LumoTokenGenerator,
    LumoVadConfig,
    LumoViConfig,
)

RATE = 48000


def tokens() -> None:
    generator = LumoTokenGenerator.generate()
    token = generator.sign(json.dumps({"rid": "demo-room", "uid": "alice", "sub": "connect"}))
    print(f"key id {generator.key_id}, public key {generator.public_key}")
    print(f"token with {len(token)} characters, header.claims.signature")


def voice_round_trip() -> None:
    encoder = LumoEncoder(LumoAudioEncoderConfig.voice_mono(RATE))
    encoder.pipeline.insert_apm(0, RATE, False, LumoApmConfig(high_pass_filter=True))
    decoder = LumoDecoder(LumoAudioDecoderConfig(RATE))
    print(f"encoder effects: {encoder.pipeline.effect_count}")

    frame = RATE // 50  # 20 ms
    datagrams = 0
    energy_in = energy_out = 0.0
    for i in range(100):  # two seconds of a 440 Hz tone
        samples = [0.3 * math.sin(2 * math.pi * 440 * (i * frame + n) / RATE) for n in range(frame)]
        energy_in += sum(s * s for s in samples)
        encoder.push(samples)
        while (item := encoder.pop()) is not None:
            data, _silence_changed, _is_silent = item
            datagrams += 1
            decoder.push(data)
        out, _is_silent = decoder.pop(frame)
        energy_out += sum(s * s for s in out)
    print(f"{datagrams} voice datagrams, energy in {energy_in:.1f}, energy out {energy_out:.1f}")

    # Speech effects: voice activity detection and voice isolation (the model loads once).
    speech_side = LumoEncoder(LumoAudioEncoderConfig.voice_mono(RATE))
    vad_id = speech_side.pipeline.insert_vad(0, LumoVadConfig())
    vi_id = speech_side.pipeline.insert_vi(1, LumoViConfig(attenuation_limit_db=30.0))
    print(f"effects {vad_id} ({speech_side.pipeline.get_effect_type(vad_id)!r}) and "
          f"{vi_id} ({speech_side.pipeline.get_effect_type(vi_id)!r}) ready")


async def pool() -> None:
    async with LumoConnectionPool() as p:
        print(f"connection pool started: {type(p).__name__}")
    print("connection pool shut down")


def main() -> None:
    print(f"lumo_voice {lumo_voice.__version__}")
    tokens()
    voice_round_trip()
    asyncio.run(pool())


if __name__ == "__main__":
    main()
