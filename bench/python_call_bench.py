#!/usr/bin/python3
"""Time of module calls that take and release many Python references, per call: the best of
several rounds of many calls each (the least disturbed), so that a change to how the module
releases references shows:

  - push, list: LumoEncoder.push with a list of 960 floats (20 ms at 48 kHz): one reference
    taken and released per sample;
  - push, tuple: the same samples as a tuple;
  - samples only: LumoPipeline.update_apm_playback with the same list for an effect that does
    not exist: the samples are converted, then the call is refused (LumoError), so the time is
    mostly the conversion's;
  - dump: LumoPipeline.dump of a pipeline with a VAD effect, whose result is built from many
    new objects;
  - vad config: LumoVadConfig(), a call that releases next to nothing, for the fixed cost;
  - send_rpc: LumoRoom.send_rpc with a small message, and with a message of 1 MB of text, on a
    room whose join waits at a gateway that never answers (each command is converted, read and
    queued; the room drops it unsent).

Usage: bench/python_call_bench.py [BUILD_DIR] [--rounds N] [--json OUT]
BUILD_DIR (default build/rel) holds python/ (the module). Two module builds are compared by
running this once with each.
"""
import argparse
import json
import os
import socket
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))


def cases():
    """The cases, and what ends what they hold."""
    from lumo_voice import LumoAudioEncoderConfig, LumoConnectionPool, LumoEncoder, LumoError, LumoVadConfig

    samples = [0.25 * ((n % 96) / 48.0 - 1.0) for n in range(960)]
    as_tuple = tuple(samples)
    encoder = LumoEncoder(LumoAudioEncoderConfig.voice_mono(48000))

    def push(block):
        encoder.push(block)
        while encoder.pop() is not None:
            pass

    pipeline = LumoEncoder(LumoAudioEncoderConfig.voice_mono(48000)).pipeline
    missing = pipeline.insert_vad(0, LumoVadConfig()) + 1

    def samples_only():
        try:
            pipeline.update_apm_playback(missing, samples, 0)
        except LumoError:
            pass

    # A loopback port that accepts connections and never answers: the join waits there.
    gateway = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    gateway.bind(("127.0.0.1", 0))
    gateway.listen(4)
    pool = LumoConnectionPool()
    room = pool.join_room(f"127.0.0.1:{gateway.getsockname()[1]}", "token")

    def end():
        pool.shutdown()
        gateway.close()

    small = {"SendMessage": {"peer_ids": [], "message": {"text": "hello", "n": 1}}}
    large = {"SendMessage": {"peer_ids": [], "message": "x" * 1_000_000}}

    return end, {
        "push, list": (lambda: push(samples), 200),
        "push, tuple": (lambda: push(as_tuple), 200),
        "samples only": (samples_only, 2000),
        "dump": (pipeline.dump, 2000),
        "vad config": (LumoVadConfig, 20000),
        "send_rpc": (lambda: room.send_rpc(small), 20000),
        "send_rpc, 1 MB": (lambda: room.send_rpc(large), 20),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build", "rel"))
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir), "python"))
    results = {}
    end, timed = cases()
    for name, (call, number) in timed.items():
        call()  # warm
        best = min(timeit.repeat(call, number=number, repeat=args.rounds)) / number
        results[name] = {"best_us": best * 1e6}
        print(f"{name:14} {best * 1e6:9.3f} us per call (best of {args.rounds} rounds of {number})", flush=True)
    end()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
