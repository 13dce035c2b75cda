"""Children made with fork() after the parent used the module: a pool made in the child joins
and its awaitables complete; what the child inherited of the parent's networking fails at once
with LumoError; the child exits cleanly, and the parent goes on working.

Each program runs in its own interpreter (the test's own process has threads of its own), with a
time limit; in it, every wait of the child is bounded and the parent waits for the child with a
deadline, killing it when it is over."""
import json
import os
import subprocess
import sys

import pytest


# Loaded first by every program: the parent's side of the scenarios.
PRELUDE = r'''
import asyncio, json, os, signal, sys, time
from lumo_voice import LumoConnectionPool, LumoError

GATEWAY = sys.argv[1]
TOKENS = json.loads(sys.argv[2])
WAIT = 10.0  # every wait of a child is bounded by this


def fork(child):
    """Runs `child` in a forked child, which ends with os._exit(child's result); the exit code
    of the child, or "timeout" after killing it."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        code = 70
        try:
            code = child()
        except BaseException as e:
            print("child failed:", type(e).__name__, e, flush=True)
        finally:
            sys.stdout.flush()
            os._exit(code)
    return wait(pid)


def wait(pid):
    deadline = time.monotonic() + 3 * WAIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "timeout"


async def next_rpc(stream, kind, **fields):
    async def find():
        async for rpc in stream:
            body = rpc.get(kind)
            if body is not None and all(body.get(k) == v for k, v in fields.items()):
                return body
        raise AssertionError("stream ended")
    return await asyncio.wait_for(find(), WAIT)


async def join(pool, user):
    room = pool.join_room(GATEWAY, TOKENS[user])
    peer, _, _ = await asyncio.wait_for(room.joined(), WAIT)
    return room, peer


# The parent: a pool with a joined room, its streams read, before any fork.
pool = LumoConnectionPool()
async def setup():
    room, peer = await join(pool, "ann")
    return room, peer, room.rpcs()
room, ann, rpcs = asyncio.run(setup())
'''

CHILD_JOINS = PRELUDE + r'''
def child():
    async def main():
        async with LumoConnectionPool() as own:
            mine, peer = await join(own, "bob")
            await next_rpc(mine.rpcs(), "PeerJoined", peer_id=ann)  # a stream read
            print("child joined", peer, flush=True)
            return 0
    return asyncio.run(main())

print("exit", fork(child), flush=True)

async def after():
    # The parent's room, streams and pool thread, and a join with a pool of its own.
    bob = await next_rpc(rpcs, "PeerJoined")
    print("parent saw", bob["peer_id"], flush=True)
    async with LumoConnectionPool() as other:
        _, peer = await join(other, "cid")
        print("parent joined again", peer > 0, flush=True)
asyncio.run(after())
pool.shutdown()
'''

INHERITED_FAIL = PRELUDE + r'''
datagrams, sockets = room.datagrams(), room.sockets()
socket = room.create_socket(ann)
# A read of the parent's still waiting when the process forks.
async def pending():
    read = asyncio.ensure_future(datagrams.__anext__())
    await asyncio.sleep(0.05)
    return read
loop = asyncio.new_event_loop()
read = loop.run_until_complete(pending())

CALLS = {
    "pool.join_room": lambda: pool.join_room(GATEWAY, TOKENS["bob"]),
    "pool.shutdown": lambda: pool.shutdown(),
    "pool.__aenter__": lambda: pool.__aenter__(),
    "pool.__aexit__": lambda: pool.__aexit__(None, None, None),
    "room.joined": lambda: room.joined(),
    "room.send_rpc": lambda: room.send_rpc({"Ping": {"id": 1}}),
    "room.send_datagram": lambda: room.send_datagram(b"\x00\x01"),
    "room.set_channel_masks": lambda: room.set_channel_masks({0: 1}),
    "room.create_socket": lambda: room.create_socket(ann),
    "room.rpcs": lambda: room.rpcs(),
    "room.close": lambda: room.close(),
    "room.name": lambda: room.name,
    "room.dump": lambda: room.dump(),
    "rpcs.__anext__": lambda: rpcs.__anext__(),
    "datagrams.__anext__": lambda: datagrams.__anext__(),
    "sockets.__anext__": lambda: sockets.__anext__(),
    "socket.send": lambda: socket.send(b"hi"),
    "socket.close": lambda: socket.close(),
}

def child():
    async def main():
        failures = []
        for name, call in CALLS.items():
            start = time.monotonic()
            try:
                result = call()
                if hasattr(result, "__await__"):
                    await asyncio.wait_for(result, 2.0)
                failures.append(f"{name}: no error")
            except LumoError as e:
                if "parent process" not in str(e) or time.monotonic() - start > 1.0:
                    failures.append(f"{name}: {e}")
            except BaseException as e:
                failures.append(f"{name}: {type(e).__name__} {e}")
        print("\n".join(failures) or "all failed at once", flush=True)
        print("room id", room.id == ROOM_ID, "socket", socket.id == SOCKET_ID, flush=True)
        # A pool of the child's own still works beside them.
        async with LumoConnectionPool() as own:
            await join(own, "bob")
        return 1 if failures else 0
    return asyncio.run(main())

ROOM_ID, SOCKET_ID = room.id, socket.id
print("exit", fork(child), flush=True)
if sys.argv[3] == "exit":
    # A child that ends with a normal interpreter exit, holding every inherited object.
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    start = time.monotonic()
    print("normal exit", wait(pid), time.monotonic() - start < 3.0, flush=True)

async def after():
    room.send_rpc({"Ping": {"id": 9}})
    await next_rpc(rpcs, "Pong")
    print("parent still works", flush=True)
asyncio.run(after())
read.cancel()
loop.close()
pool.shutdown()
'''

MULTIPROCESSING = PRELUDE + r'''
import multiprocessing

def child():
    async def main():
        async with LumoConnectionPool() as own:
            await join(own, "bob")
    asyncio.run(main())

process = multiprocessing.get_context("fork").Process(target=child)
process.start()
process.join(3 * WAIT)
if process.exitcode is None:
    process.kill()
    process.join()
print("exit", process.exitcode, flush=True)
pool.shutdown()
'''


@pytest.fixture(scope="module")
def server(room_server):
    if room_server is None:
        pytest.skip("lumo-room-server is not built")
    return room_server


def run_program(source, server, *args, timeout=120):
    import lumo_voice
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(lumo_voice.__file__))] + [p for p in [env.get("PYTHONPATH")] if p])
    tokens = {user: server.token(user) for user in ("ann", "bob", "cid")}
    return subprocess.run([sys.executable, "-c", source, server.gateway, json.dumps(tokens), *args], env=env,
                          capture_output=True, text=True, timeout=timeout)


def test_a_forked_child_joins_with_a_pool_of_its_own(server):
    done = run_program(CHILD_JOINS, server)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("child joined ") and lines[1] == "exit 0", done.stdout + done.stderr
    child_peer = lines[0].split()[-1]
    assert lines[2:] == [f"parent saw {child_peer}", "parent joined again True"], done.stdout + done.stderr


@pytest.mark.parametrize("child_exit", ["_exit", "exit"])
def test_what_the_child_inherited_fails_at_once(server, child_exit):
    done = run_program(INHERITED_FAIL, server, child_exit)
    assert done.returncode == 0, done.stdout + done.stderr
    expected = ["all failed at once", "room id True socket True", "exit 0"]
    if child_exit == "exit":
        expected.append("normal exit 0 True")
    assert done.stdout.splitlines() == expected + ["parent still works"], done.stdout + done.stderr


def test_a_multiprocessing_child_with_the_fork_start_method(server):
    done = run_program(MULTIPROCESSING, server)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == ["exit 0"], done.stdout + done.stderr
