"""Shared helpers of the room tests: gateways that fail in known ways, the pool's thread count,
bounded waits and the platform identifier the module is expected to send."""
import asyncio
import contextlib
import os
import platform
import socket
import time

from lumo_voice import LumoTokenGenerator

TIMEOUT = 10.0  # every wait of a room test is bounded by this


def platform_identifier():
    return f"{platform.system().lower()}-{platform.machine()}"


def room_token(room="room", user="alice"):
    generator = LumoTokenGenerator.generate()
    return generator.sign(f'{{"rid": "{room}", "uid": "{user}", "cid": "customer", "exp": 9999999999}}')


@contextlib.contextmanager
def silent_gateway():
    """A loopback port that accepts connections and never answers: a join waits there."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    try:
        yield f"127.0.0.1:{s.getsockname()[1]}"
    finally:
        s.close()


def closed_port_gateway():
    """A loopback address where nothing listens."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"127.0.0.1:{port}"


def pool_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:  # the thread ended meanwhile
            pass
    return [n for n in names if n.startswith("lumo connection")]


def wait_for_threads(count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while len(pool_threads()) != count and time.monotonic() < deadline:
        time.sleep(0.01)
    return len(pool_threads())


async def bounded(awaitable, timeout=TIMEOUT):
    return await asyncio.wait_for(awaitable, timeout)


async def drain(stream, timeout=TIMEOUT):
    """Every item of a stream until it ends."""
    async def collect():
        return [item async for item in stream]
    return await asyncio.wait_for(collect(), timeout)


async def next_rpc_matching(stream, predicate, timeout=TIMEOUT):
    async def find():
        async for rpc in stream:
            if predicate(rpc):
                return rpc
        raise AssertionError("stream ended before a matching message")
    return await asyncio.wait_for(find(), timeout)
