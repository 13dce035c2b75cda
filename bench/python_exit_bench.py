#!/usr/bin/python3
"""Exit time of a program with nothing in flight: the time from the program's last line to the
end of its process (its parent's wait returning), the median (and the spread) of several runs of
each program:

  - shut pool: makes a pool and shuts it down;
  - kept pool: makes a pool and ends with it (the process's exit stops it);
  - join, leave: joins a room of the local room server (lumo-room-server) in `async with`, leaves;
  - join, kept: joins a room and ends with the pool and room still held.

Usage: bench/python_exit_bench.py [BUILD_DIR] [--runs N] [--json OUT]
BUILD_DIR (default build/rel) holds python/ (the module) and testing/lumo-room-server.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PROGRAMS = {
    "shut pool": r'''
from lumo_voice import LumoConnectionPool
pool = LumoConnectionPool()
pool.shutdown()
''',
    "kept pool": r'''
from lumo_voice import LumoConnectionPool
pool = LumoConnectionPool()
''',
    "join, leave": r'''
import asyncio
from lumo_voice import LumoConnectionPool
async def main():
    async with LumoConnectionPool() as pool:
        room = pool.join_room(GATEWAY, TOKEN)
        await asyncio.wait_for(room.joined(), 10)
asyncio.run(main())
''',
    "join, kept": r'''
import asyncio
from lumo_voice import LumoConnectionPool
pool = LumoConnectionPool()
async def main():
    room = pool.join_room(GATEWAY, TOKEN)
    await asyncio.wait_for(room.joined(), 10)
    return room
room = asyncio.run(main())
''',
}

# Every program ends by writing the time of its last line.
TAIL = "\nimport time as _t\nprint(_t.monotonic(), flush=True)\n"


def exit_time(program, gateway, token, env):
    head = f"GATEWAY = {gateway!r}\nTOKEN = {token!r}\n"
    done = subprocess.run([sys.executable, "-c", head + program + TAIL], capture_output=True, text=True,
                          env=env, timeout=30)
    end = time.monotonic()
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return end - float(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build", "rel"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    os.environ["LUMO_BINARY_DIR"] = build
    sys.path.insert(0, os.path.join(build, "python"))
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    from room_helpers import RoomServer
    server = RoomServer()
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    results = {}
    try:
        for name, program in PROGRAMS.items():
            times = [exit_time(program, server.gateway, server.token(f"exit-{i}"), env) for i in range(args.runs)]
            ms = sorted(t * 1000 for t in times)
            results[name] = {"median_ms": statistics.median(ms), "min_ms": ms[0], "max_ms": ms[-1]}
            print(f"{name:12} median {statistics.median(ms):6.1f} ms (min {ms[0]:.1f}, max {ms[-1]:.1f}, "
                  f"{args.runs} runs)", flush=True)
    finally:
        server.close()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
