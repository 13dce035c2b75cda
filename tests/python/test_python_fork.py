"""Children made with fork() after the parent used the module: a pool made in the child joins
and its awaitables complete; what the child inherited of the parent's networking (a cipher bound
to a parent's room included) fails at once with LumoError, while the clean-up of it (shutdown,
close, leaving `with` blocks) does nothing and succeeds; the child exits cleanly, and the parent
goes on working. A child forked while other threads derive keys, or while rooms seal and open
voice, derives, seals and opens in rooms of its own.

Each program runs in its own interpreter (the test's own process has threads of its own), with a
time limit; in it, every wait of the child is bounded and the parent waits for the child with a
deadline, killing it when it is over."""
import concurrent.futures
import inspect
import json
import os

import pytest

from room_helpers import TIMEOUT, run_program, stamped, unique_name

# A program's time limit: longer than the waits inside it (a child is waited for up to 3 * WAIT).
PROGRAM_LIMIT = 5 * TIMEOUT


# What the programs below share (after their imports): forking a child and waiting for it.
CHILDREN = r'''
# Every wait of a child is bounded by this (the tests' bound of a wait for something to start,
# answer or end; a derivation takes seconds under the sanitizer in a child, whose first writes
# copy the parent's shadow memory).
WAIT = float(os.environ["LUMO_TEST_TIMEOUT"])


def start(child, *args):
    """Runs `child(*args)` in a forked child, which ends with os._exit(its result); the child's
    pid."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        code = 70
        try:
            code = child(*args)
        except BaseException as e:
            print("child failed:", type(e).__name__, e, flush=True)
        finally:
            sys.stdout.flush()
            os._exit(code)
    return pid


def wait(pid, deadline=None):
    """The exit code of child `pid`, or "timeout" after killing it once `deadline` (by default
    three waits from now) has passed."""
    if deadline is None:
        deadline = time.monotonic() + 3 * WAIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "timeout"


def fork(child):
    """Runs `child` in a forked child and waits for it (above)."""
    return wait(start(child))
'''

# Loaded first by every program: the parent's side of the scenarios.
PRELUDE = r'''
import asyncio, json, os, signal, sys, time
from lumo_voice import LumoCipher, LumoConnectionPool, LumoCryptoPeerStatus, LumoError

GATEWAY = sys.argv[1]
TOKENS = json.loads(sys.argv[2])
''' + CHILDREN + r'''

async def next_rpc(stream, kind, **fields):
    async def find():
        async for rpc in stream:
            body = rpc.get(kind)
            if body is not None and all(body.get(k) == v for k, v in fields.items()):
                return body
        raise AssertionError("stream ended")
    return await asyncio.wait_for(find(), WAIT)


async def join(pool, user, **kwargs):
    room = pool.join_room(GATEWAY, TOKENS[user], **kwargs)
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
# A sealed room of the parent's, and a cipher the parent never bound.
sealed_cipher, loose_cipher = LumoCipher("secret"), LumoCipher("loose")
sealed, dan = asyncio.run(join(pool, "dan", user_data={"name": "dan"}, cipher=sealed_cipher))
# A read of the parent's still waiting when the process forks.
async def pending():
    read = asyncio.ensure_future(datagrams.__anext__())
    await asyncio.sleep(0.05)
    return read
loop = asyncio.new_event_loop()
read = loop.run_until_complete(pending())

CALLS = {
    "pool.join_room": lambda: pool.join_room(GATEWAY, TOKENS["bob"]),
    "pool.__aenter__": lambda: pool.__aenter__(),
    "room.joined": lambda: room.joined(),
    "room.send_rpc": lambda: room.send_rpc({"Ping": {"id": 1}}),
    "room.send_datagram": lambda: room.send_datagram(b"\x00\x01"),
    "room.set_channel_masks": lambda: room.set_channel_masks({0: 1}),
    "room.create_socket": lambda: room.create_socket(ann),
    "room.rpcs": lambda: room.rpcs(),
    "room.__enter__": lambda: room.__enter__(),
    "room.name": lambda: room.name,
    "room.dump": lambda: room.dump(),
    "rpcs.__anext__": lambda: rpcs.__anext__(),
    "datagrams.__anext__": lambda: datagrams.__anext__(),
    "sockets.__anext__": lambda: sockets.__anext__(),
    "socket.send": lambda: socket.send(b"hi"),
    "cipher.peer_status": lambda: sealed_cipher.peer_status(ann),
    "cipher.set_password": lambda: sealed_cipher.set_password("other"),
    "sealed.send_datagram": lambda: sealed.send_datagram(b"\x00\x01"),
}

# The clean-up of what the child inherited: nothing to do there, and no error.
CLEANUP = {
    "pool.shutdown": (lambda: pool.shutdown(), None),
    "pool.__aexit__": (lambda: pool.__aexit__(None, None, None), False),
    "room.close": (lambda: room.close(), None),
    "room.__exit__": (lambda: room.__exit__(None, None, None), None),
    "sealed.close": (lambda: sealed.close(), None),
    "socket.close": (lambda: socket.close(), None),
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
        for name, (call, expected) in CLEANUP.items():
            start = time.monotonic()
            try:
                result = call()
                if hasattr(result, "__await__"):
                    result = await asyncio.wait_for(result, 2.0)
                if result is not expected or time.monotonic() - start > 1.0:
                    failures.append(f"{name}: gave {result!r}")
            except BaseException as e:
                failures.append(f"{name}: {type(e).__name__} {e}")
        print("\n".join(failures) or "all failed at once", flush=True)
        print("room id", room.id == ROOM_ID, "socket", socket.id == SOCKET_ID, flush=True)
        # A pool of the child's own still works beside them, and so do a cipher the parent
        # never bound and one made here.
        async with LumoConnectionPool() as own:
            try:
                own.join_room(GATEWAY, TOKENS["bob"], cipher=sealed_cipher)
                print("bound cipher: no error", flush=True)
            except LumoError as e:
                print("bound cipher:", "parent process" in str(e), flush=True)
            loose_cipher.set_password("secret")
            mine, peer = await join(own, "bob", cipher=loose_cipher)
            seen = await next_rpc(mine.rpcs(), "PeerJoined", peer_id=dan)
            print("loose cipher", seen["user_data"] == {"name": "dan"},
                  loose_cipher.peer_status(dan) == LumoCryptoPeerStatus.Encrypted, flush=True)
            fresh = LumoCipher("secret")
            await join(own, "cid", cipher=fresh)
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
    began = time.monotonic()
    # At once: nothing of the parent's is waited for (a child's exit is slow under the sanitizer,
    # which copies the parent's shadow memory as the exit writes).
    quick = 15.0 if os.environ.get("LUMO_SANITIZE") else 3.0
    print("normal exit", wait(pid), time.monotonic() - began < quick, flush=True)

async def after():
    room.send_rpc({"Ping": {"id": 9}})
    await next_rpc(rpcs, "Pong")
    print("parent still works", flush=True)
asyncio.run(after())
read.cancel()
loop.close()
pool.shutdown()
'''

QUIET_CLEANUP = PRELUDE + r'''
import atexit, warnings
atexit.register(pool.shutdown)
# Python 3.12 and later warn at any fork of a process with threads (the pool's): what this program
# says is the module's alone.
warnings.filterwarnings("ignore", r"This process .* is multi-threaded", DeprecationWarning)
sealed, _ = asyncio.run(join(pool, "dan", cipher=LumoCipher("secret")))
socket = room.create_socket(ann)

# Forked inside the `with` blocks: the child leaves them, closes again and ends with a normal
# interpreter exit, which runs the parent's atexit shutdown of the pool.
with room, sealed:
    sys.stdout.flush()
    pid = os.fork()
if pid == 0:
    room.close()
    sealed.close()
    socket.close()
    sys.exit(0)
print("child exit", wait(pid), flush=True)
'''

# Voice for the programs below (after their imports, with their WAIT): the packets of a tone, and
# a thread that sends them from room `a` over and over, once `b` has received the first of them.
VOICE = r'''
import math, threading
from lumo_voice import LumoAudioEncoderConfig, LumoEncoder


def tone_packets(samples):
    encoder = LumoEncoder(LumoAudioEncoderConfig(48000))
    encoder.push([0.3 * math.sin(2 * math.pi * 440 * i / 48000) for i in range(samples)])
    packets = []
    while (packet := encoder.pop()) is not None:
        packets.append(packet[0])
    return packets


def start_voice(a, b, packets):
    # Returns what stops the sending thread and waits for it.
    stop = threading.Event()
    def send():
        while not stop.is_set():
            for data in packets:
                a.send_datagram(data)
            time.sleep(0.001)
    sender = threading.Thread(target=send)
    sender.start()
    async def arrived():
        return await asyncio.wait_for(b.datagrams().__anext__(), WAIT)
    asyncio.run(arrived())
    def stop_voice():
        stop.set()
        sender.join()
    return stop_voice
'''

# Children forked while the parent's sealed rooms carry voice: the receiving room's network
# thread takes its cipher's lock for every datagram, and may hold it at the fork.
CIPHER_DURING_TRAFFIC = PRELUDE + VOICE + r'''
FORKS = int(sys.argv[3])
sending, receiving = LumoCipher("secret"), LumoCipher("secret")
async def sealed_pair():
    a, _ = await join(pool, "dan", cipher=sending)
    b, _ = await join(pool, "bob", cipher=receiving)
    return a, b
a, b = asyncio.run(sealed_pair())
stop_voice = start_voice(a, b, tone_packets(48000))

def child():
    for call in (lambda: receiving.peer_status(ann), lambda: receiving.set_password("other")):
        try:
            call()
            return 1
        except LumoError:
            pass
    return 0

results = [fork(child) for _ in range(FORKS)]
stop_voice()
print("children", len(results), "failed", [r for r in results if r != 0], flush=True)
pool.shutdown()
'''

# Children forked while the parent's other threads work with the crypto library: daemon threads
# making their first ciphers (argv 3 "deriving"; the program's first derivation, while the library
# sets itself up), or sealed rooms carrying voice ("traffic": the network threads seal and open
# every datagram). Each child makes two ciphers of one password, joins with both in a pool of its
# own, and one room opens what the other sealed. argv: the gateway, the tokens (a pair per child,
# and for "traffic" a pair for the parent first), the activity and the moments of the forks
# (seconds after the activity began, one after the other). Prints each child's exit code.
FORK_DURING_CRYPTO = r"""
import asyncio, json, os, signal, sys, threading, time
from lumo_voice import LumoCipher, LumoConnectionPool

GATEWAY, TOKENS, ACTIVITY = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
MOMENTS = [float(m) for m in sys.argv[4].split(",")]
""" + CHILDREN + VOICE + inspect.getsource(stamped) + r"""
PACKETS = tone_packets(4800)


async def sealed_pair(pool, tokens, password):
    # Two rooms of one pool, each with a cipher of `password` made here (on two threads at once);
    # the sender's peer id.
    ciphers = await asyncio.gather(*[asyncio.to_thread(LumoCipher, password) for _ in range(2)])
    a = pool.join_room(GATEWAY, tokens[0], cipher=ciphers[0])
    b = pool.join_room(GATEWAY, tokens[1], cipher=ciphers[1])
    a_id, _, _ = await asyncio.wait_for(a.joined(), WAIT)
    await asyncio.wait_for(b.joined(), WAIT)
    return a, b, a_id


def child(tokens):
    async def main():
        async with LumoConnectionPool() as own:
            a, b, a_id = await sealed_pair(own, tokens, "child password")
            async def send():
                while True:  # until b has a's key (a's sealed user data) and the voice arrives
                    for data in PACKETS:
                        a.send_datagram(data)
                    await asyncio.sleep(0.02)
            async def first_from_a():
                async for d in b.datagrams():
                    if d.peer_id == a_id:
                        return d.data
            sender = asyncio.ensure_future(send())
            try:
                data = await asyncio.wait_for(first_from_a(), WAIT)
            finally:
                sender.cancel()
            return 0 if data in [stamped(p, a_id) for p in PACKETS] else 1
    return asyncio.run(main())


if ACTIVITY == "deriving":
    for _ in range(2):
        threading.Thread(target=lambda: LumoCipher("parent password"), daemon=True).start()
    pool = None
else:
    pool = LumoConnectionPool()
    a, b, _ = asyncio.run(sealed_pair(pool, TOKENS[0], "parent password"))
    TOKENS = TOKENS[1:]
    stop_voice = start_voice(a, b, PACKETS)  # sealed voice arrives opened from here on

pids, began = [], time.monotonic()
for moment, tokens in zip(MOMENTS, TOKENS):
    time.sleep(max(0.0, began + moment - time.monotonic()))
    pids.append(start(child, tokens))
deadline = time.monotonic() + 2 * WAIT
print(json.dumps([wait(pid, deadline) for pid in pids]), flush=True)
if pool is not None:
    stop_voice()
    pool.shutdown()
"""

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


def run_with_server(source, server, *args):
    room = unique_name("fork")  # a room of its own: its peers (and its children's) reach no other run's
    tokens = {user: server.token(user, room) for user in ("ann", "bob", "cid", "dan")}
    return run_program(source, server.gateway, json.dumps(tokens), *args, timeout=PROGRAM_LIMIT)


def test_a_forked_child_joins_with_a_pool_of_its_own(server):
    done = run_with_server(CHILD_JOINS, server)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("child joined ") and lines[1] == "exit 0", done.stdout + done.stderr
    child_peer = lines[0].split()[-1]
    assert lines[2:] == [f"parent saw {child_peer}", "parent joined again True"], done.stdout + done.stderr


@pytest.mark.parametrize("child_exit", ["_exit", "exit"])
def test_what_the_child_inherited_fails_at_once(server, child_exit):
    done = run_with_server(INHERITED_FAIL, server, child_exit)
    assert done.returncode == 0, done.stdout + done.stderr
    expected = ["all failed at once", "room id True socket True", "bound cipher: True", "loose cipher True True", "exit 0"]
    if child_exit == "exit":
        expected.append("normal exit 0 True")
    assert done.stdout.splitlines() == expected + ["parent still works"], done.stdout + done.stderr


def test_the_child_cleans_up_what_it_inherited_quietly(server):
    done = run_with_server(QUIET_CLEANUP, server)
    assert (done.returncode, done.stdout, done.stderr) == (0, "child exit 0\n", ""), done.stdout + done.stderr


@pytest.mark.skipif(os.environ.get("LUMO_SANITIZE") == "1",
                    reason="the sanitizer's allocator can hang a child forked while other threads allocate")
def test_a_cipher_inherited_during_traffic_fails_at_once(server):
    done = run_with_server(CIPHER_DURING_TRAFFIC, server, "40")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == ["children 40 failed []"], done.stdout + done.stderr


def test_a_multiprocessing_child_with_the_fork_start_method(server):
    done = run_with_server(MULTIPROCESSING, server)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == ["exit 0"], done.stdout + done.stderr


# The moments of the forks, in seconds after the parent's threads began: for "deriving", one fork
# per program (each its own first derivation), in the first milliseconds, while the library sets
# itself up, and well inside the derivation (a fifth of a second long); for "traffic", the forks
# of one program during the voice.
FORK_MOMENTS = {
    "deriving": [0.0005, 0.001, 0.002, 0.003] * 5 + [0.05],
    "traffic": [0.0, 0.05, 0.1, 0.15],
}


def crypto_tokens(server, prefix, pairs):
    room = unique_name("fork-crypto")  # a room of its own: the children's voice reaches no other program's peers
    return [[server.token(f"{prefix}-{i}-{j}", room) for j in range(2)] for i in range(pairs)]


def test_a_child_forked_while_threads_derive_keys_derives_seals_and_opens(server):
    moments, at_once = FORK_MOMENTS["deriving"], 6
    if os.environ.get("LUMO_SANITIZE"):
        # Each moment once, a few programs at a time: a derivation is ten times as long there.
        moments, at_once = sorted(set(moments)), 2
    runs = [[json.dumps(crypto_tokens(server, f"deriving-{run}", 1)), "deriving", str(moment)]
            for run, moment in enumerate(moments)]
    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        results = list(pool.map(lambda argv: run_program(FORK_DURING_CRYPTO, server.gateway, *argv, timeout=PROGRAM_LIMIT),
                                runs))
    assert all(done.returncode == 0 for done in results), [done.stderr[-2000:] for done in results]
    failed = [(argv[2], done.stdout.strip()) for argv, done in zip(runs, results) if done.stdout != "[0]\n"]
    assert failed == [], f"{len(failed)} of {len(runs)} children failed (moment, exit codes): {failed}"


@pytest.mark.skipif(os.environ.get("LUMO_SANITIZE") == "1",
                    reason="the sanitizer's allocator can hang a child forked while other threads allocate")
def test_a_child_forked_while_rooms_seal_and_open_voice_derives_seals_and_opens(server):
    moments = FORK_MOMENTS["traffic"]
    tokens = crypto_tokens(server, "traffic", 1 + len(moments))
    done = run_program(FORK_DURING_CRYPTO, server.gateway, json.dumps(tokens), "traffic",
                       ",".join(map(str, moments)), timeout=PROGRAM_LIMIT)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == [json.dumps([0] * len(moments))], done.stdout + done.stderr
