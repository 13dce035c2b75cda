"""examples/room_client.py, the shipped listener, against the local room server: a talker in this
process sends a damaged voice datagram (a readable header, an Opus payload that does not
decode) and then good voice; the listener reports the damaged one, keeps running and plays the
rest."""
import asyncio
import os
import re
import signal
import sys

import msgpack
import pytest

import lumo_voice
from lumo_voice import LumoAudioEncoderConfig, LumoCipher, LumoConnectionPool, LumoEncoder
from audio_helpers import BLOCK, tone
from room_helpers import SOURCE_DIR, TIMEOUT, bounded

EXAMPLE = os.path.join(SOURCE_DIR, "examples", "room_client.py")
PASSWORD = "room password"

pytestmark = pytest.mark.skipif(bool(os.environ.get("LUMO_SANITIZE")),
                                reason="the example runs against the release build")


def module_env():
    """The environment with the module under test first on the path, whatever the folder, and
    the example's output unbuffered, so that each line can be read as it is printed."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(lumo_voice.__file__), env.get("PYTHONPATH")]))
    env["PYTHONUNBUFFERED"] = "1"
    return env


def voice(blocks):
    encoder = LumoEncoder(LumoAudioEncoderConfig.voice_mono(48000))
    encoder.push(tone(BLOCK * blocks, amplitude=0.3))
    out = []
    while (packet := encoder.pop()) is not None:
        out.append(packet[0])
    return out


def damaged(datagram):
    """The datagram with its Opus payload made undecodable: a frame count of 0 behind the TOC
    byte (code 3), which libopus refuses as a corrupted stream. The header still reads.

    The payload is found by reading the packet (behind the stream, kind and sender bytes: the
    positions, then the packet's map, whose key 4 holds the payload), not by looking for its
    bin's marker byte, which the packet's random fields before it can hold too."""
    reader = msgpack.Unpacker(strict_map_key=False)
    reader.feed(datagram[3:])
    _positions, packet = next(reader), next(reader)
    payload = packet[4]
    at = datagram.rindex(payload)
    assert datagram[at - 2:at] == bytes([0xC4, len(payload)]) and len(payload) > 2
    return datagram[:at] + b"\x03\x00" + datagram[at + 2:]


async def line_matching(stream, pattern, seen):
    """The first line of `stream` that matches `pattern`; every line read goes into `seen`."""
    async def find():
        while line := (await stream.readline()).decode():
            seen.append(line)
            if found := re.fullmatch(pattern, line.rstrip("\n")):
                return found
        raise AssertionError(f"the example's output ended before {pattern!r}")
    return await bounded(find())


def test_the_example_skips_a_damaged_voice_datagram_and_plays_the_voice_after_it(server):
    async def main():
        example = await asyncio.create_subprocess_exec(
            sys.executable, EXAMPLE, server.gateway, server.token("example-listener"), PASSWORD,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=module_env())
        out = []
        try:
            await line_matching(example.stdout, r"joined lobby of .* as peer \d+", out)
            async with LumoConnectionPool() as pool:
                cipher = await asyncio.to_thread(LumoCipher, PASSWORD)
                talker = pool.join_room(server.gateway, server.token("example-talker"), user_data={"name": "talker"},
                                        cipher=cipher)
                talker_id, _, _ = await bounded(talker.joined())
                # The listener has the talker's key once it has shown the talker's arrival.
                arrived = f"PeerJoined: {{'peer_id': {talker_id}, 'user_data': {{'name': 'talker'}}}}"
                await line_matching(example.stdout, re.escape(arrived), out)
                packets = voice(50)
                for data in [damaged(packets[0])] + packets[1:]:
                    talker.send_datagram(data)
                    await asyncio.sleep(0.005)
                # The decoder's output rises to the tone's 0.3 over the first datagrams.
                levels = []
                while not levels or levels[-1] < 0.2:
                    try:
                        speaks = await line_matching(example.stdout, rf"peer {talker_id} speaks, level ([\d.]+)", out)
                    except AssertionError:
                        await example.wait()
                        err = (await example.stderr.read()).decode()
                        raise AssertionError(f"exit status {example.returncode}\n{''.join(out)}{err}") from None
                    levels.append(float(speaks.group(1)))
                assert levels[-1] < 0.6, levels
                assert example.returncode is None  # still listening
        finally:
            if example.returncode is None:
                example.terminate()
            await example.wait()
        err = (await example.stderr.read()).decode()
        skipped = [line for line in err.splitlines() if line.startswith("skipped a datagram")]
        assert skipped == [f"skipped a datagram of peer {talker_id}: failed to decode packet; "
                           "opus_decode_float: corrupted stream"], err

    asyncio.run(main())


def test_ctrl_c_ends_the_example_quietly_after_it_left_the_room(server):
    async def main():
        user = "example-interrupted"
        example = await asyncio.create_subprocess_exec(
            sys.executable, EXAMPLE, server.gateway, server.token(user),
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=module_env())
        try:
            joined = await line_matching(example.stdout, r"joined lobby of .* as peer (\d+)", [])
            example.send_signal(signal.SIGINT)
            await bounded(example.wait())
        finally:
            if example.returncode is None:
                example.kill()
                await example.wait()
        err = (await example.stderr.read()).decode()
        assert (example.returncode, err) == (130, "")
        # The room was left on the way out, not dropped with the process.
        peers = server.command("peers")["peers"]
        mine = [p for p in peers if p["user"] == user and p["peer_id"] == int(joined.group(1))]
        assert [p["present"] for p in mine] == [False], peers

    asyncio.run(main())
