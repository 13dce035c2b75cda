"""A program ends with its own status whatever a daemon thread is doing inside a call: waiting
without the interpreter lock (deriving a cipher's key, waiting for a pool's end), or running the
program's own Python code that the call converts (samples whose conversion sleeps, or whose
release does). The call, or the program's code inside it, may come back before the interpreter
finalises, while it does, or never; the thread never touches Python again after finalisation
began (the interpreter ends it where it asks for the interpreter lock, and whatever the call's
frames hold is kept, not released), and nothing crashes. The same holds for a daemon thread that
runs an event loop of its own and is ended by the interpreter inside the module's asyncio bridge
(making, watching or completing an awaitable).

Each program runs in its own interpreter, several times at once. The main thread returns at
once, after a few milliseconds, or during the call; in the last row its finalisation also lasts
half a second (garbage whose release sleeps), so that the call surely comes back during it."""
import concurrent.futures
import itertools

import pytest

from room_helpers import StoppedReceiver, run_program

# argv: call, seconds before the main thread returns, "slow" for a slow finalisation, and for a
# pool with a stuck peer the gateway, a token and the stopped peer's id.
PROGRAM = r'''
import asyncio, gc, os, sys, threading, time
from lumo_voice import (LumoApmConfig, LumoAudioEncoderConfig, LumoCipher, LumoConnectionPool, LumoEncoder,
                        LumoError)

call, delay, slow = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "slow"
TIMEOUT = float(os.environ["LUMO_TEST_TIMEOUT"])


class SlowRelease:
    """Garbage that the interpreter's last collection, while it finalises, releases: sleeps
    without the interpreter lock, so that daemon threads ask for it meanwhile."""

    def __del__(self, sleep=time.sleep):
        sleep(0.5)


if slow:
    gc.disable()  # left for the collection at finalisation
    garbage = SlowRelease()
    garbage.cycle = garbage
    del garbage


def forever(step):
    def run():
        while True:
            step()
    return run


class LetsGo:
    """A sample whose conversion lets go of the sample, then sleeps: the call's reference is the
    last one, and its release runs the sample's __del__."""

    def __float__(self, sleep=time.sleep):
        del self
        sleep(0.002)
        return 0.25

    def __del__(self):
        self.released = True


class SleepsWhenReleased:
    """A sample whose release, by the call, sleeps."""

    def __float__(self):
        return 0.25

    def __del__(self, sleep=time.sleep):
        sleep(0.002)


class Samples:
    """20 ms at 48 kHz, each sample made when it is read."""

    def __init__(self, kind):
        self.kind = kind

    def __len__(self):
        return 960

    def __getitem__(self, i):
        if not 0 <= i < 960:
            raise IndexError(i)
        return self.kind()


def pushing(kind):
    def run():
        encoder = LumoEncoder(LumoAudioEncoderConfig.voice_mono(48000))
        while True:
            encoder.push(Samples(kind))
            while encoder.pop() is not None:
                pass
    return run


def playing_back(kind):
    def run():
        encoder = LumoEncoder(LumoAudioEncoderConfig.voice_mono(48000))
        apm = encoder.pipeline.insert_apm(0, 48000, False, LumoApmConfig())
        while True:
            encoder.pipeline.update_apm_playback(apm, Samples(kind), 0)
    return run


async def stuck_pool(gateway, token, peer):
    """A pool whose room queued more on a reliable socket than the server buffers for the stopped
    peer: its end waits the drain limit for acknowledgements that never come."""
    pool = LumoConnectionPool()
    room = pool.join_room(gateway, token)
    await asyncio.wait_for(room.joined(), TIMEOUT)
    socket = room.create_socket(int(peer))
    for _ in range(5):
        socket.send(os.urandom(4 * 1024 * 1024))
    socket.close()
    await asyncio.sleep(0.5)
    return pool, room


if call == "LumoCipher(password)":
    target = forever(lambda: LumoCipher("room password"))
elif call == "set_password":
    cipher = LumoCipher(None)
    target = forever(lambda: cipher.set_password("room password"))
elif call == "shutdown, idle pool":
    target = forever(lambda: LumoConnectionPool().shutdown())
elif call == "push, samples that let go":
    target = pushing(LetsGo)
elif call == "push, samples whose release sleeps":
    target = pushing(SleepsWhenReleased)
elif call == "update_apm_playback, samples that let go":
    target = playing_back(LetsGo)
elif call == "update_apm_playback, samples whose release sleeps":
    target = playing_back(SleepsWhenReleased)
else:
    pool, room = asyncio.run(stuck_pool(*sys.argv[4:7]))
    if call == "shutdown, stuck peer":
        target = pool.shutdown
    else:
        async def leave():
            try:
                async with pool:
                    pass
            except LumoError:
                pass  # what the program's exit fails an awaitable still pending with
        target = lambda: asyncio.run(leave())

threading.Thread(target=target, daemon=True).start()
time.sleep(delay)
sys.exit(7)
'''

CALLS = ["LumoCipher(password)", "set_password", "shutdown, idle pool", "shutdown, stuck peer",
         "async with, stuck peer", "push, samples that let go", "push, samples whose release sleeps",
         "update_apm_playback, samples that let go", "update_apm_playback, samples whose release sleeps"]
# When the main thread returns: seconds after starting the thread, and whether its finalisation
# is slow. A key derivation takes about 0.2 s; a stuck peer holds the pool's end up for 2 s; a
# call on samples runs their code for about 2 s.
WHEN = {
    "at once": (0.0, "plain"),
    "after 5 ms": (0.005, "plain"),
    "during the call": (0.1, "plain"),
    "during the call, slow finalisation": (0.1, "slow"),
}
RUNS = 3


USERS = itertools.count()  # each peer a user of its own, however often a row runs (--repeat)


@pytest.fixture
def stopped_peer(server):
    """A peer stopped for one row's runs only: one stopped for long is dropped by the server. Its
    room is one of its own: no other test or run sees its peers come and go."""
    with StoppedReceiver(server, f"daemon-exit-rx-{next(USERS)}") as receiver:
        yield receiver


@pytest.mark.parametrize("when", list(WHEN))
@pytest.mark.parametrize("call", CALLS)
def test_a_daemon_thread_inside_a_call_never_changes_how_the_program_ends(request, server, call, when):
    delay, finalisation = WHEN[when]
    args = [call, str(delay), finalisation]
    if "stuck peer" in call:
        stopped = request.getfixturevalue("stopped_peer")
        users = [f"daemon-exit-{next(USERS)}" for _ in range(RUNS)]
        runs = [args + [server.gateway, server.token(user, stopped.room), str(stopped.peer)] for user in users]
    else:
        runs = [args] * RUNS
    with concurrent.futures.ThreadPoolExecutor(RUNS) as pool:
        results = list(pool.map(lambda argv: run_program(PROGRAM, *argv), runs))
    for done in results:
        assert done.returncode == 7, f"status {done.returncode}:\n{done.stdout}{done.stderr[-3000:]}"
        assert done.stderr == ""


# A daemon thread runs an event loop of its own (a subclass: the small fixture) that gives the
# interpreter lock up inside the bridge, until the interpreter finalises (slowly); the thread is
# then ended there by the interpreter, and whatever the bridge held of its own on the way out
# would be released by a thread without the lock, while or after the interpreter finalises:
# - "making": inside `async with pool`, where the loop's first awaitable of the module (that of
#   __aexit__) is made and the loop starts to watch the module's inbox (add_reader);
# - "reading": reading a room's stream with nothing queued, where the read's awaitable is made
#   and watched (the future's add_done_callback);
# - "completion": awaiting joined() of a room whose gateway never answers; the program's exit
#   fails that awaitable, and the loop is inside the completion, where the future schedules its
#   callbacks (call_soon). The future answers done() there with an object of the program's own,
#   so that a release of it without the lock shows.
ENDED_INSIDE_THE_BRIDGE = r"""
import asyncio, atexit, gc, os, socket, sys, threading, time

where = sys.argv[1]
TIMEOUT = float(os.environ["LUMO_TEST_TIMEOUT"])
exiting, inside = threading.Event(), threading.Event()


def late():
    # Registered before the import, so it runs after the module's exit hook.
    exiting.set()
    inside.wait(TIMEOUT)


atexit.register(late)


class SlowRelease:
    def __del__(self, sleep=time.sleep):
        sleep(0.5)


gc.disable()  # left for the collection at finalisation, which lasts half a second
garbage = SlowRelease()
garbage.cycle = garbage
del garbage

from lumo_voice import LumoConnectionPool, LumoError, LumoTokenGenerator


def give_up():
    inside.set()
    time.sleep(0.2)  # the interpreter begins to finalise meanwhile


class Answer:
    def __bool__(self):
        return False


class Future(asyncio.Future):
    def done(self):
        return Answer() if exiting.is_set() else super().done()

    def add_done_callback(self, *args, **kwargs):
        if where == "reading" and not inside.is_set():
            give_up()
        return super().add_done_callback(*args, **kwargs)


class Loop(asyncio.SelectorEventLoop):
    def create_future(self):
        return Future(loop=self)

    def add_reader(self, *args):
        if where == "making":
            give_up()
        return super().add_reader(*args)

    def call_soon(self, *args, **kwargs):
        if where == "completion" and exiting.is_set():
            give_up()
        return super().call_soon(*args, **kwargs)


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)  # accepts and never answers
claims = '{"rid": "room", "uid": "alice", "exp": 9999999999}'
pool = LumoConnectionPool()
room = pool.join_room(f"127.0.0.1:{listener.getsockname()[1]}", LumoTokenGenerator.generate().sign(claims))


async def making():
    async with pool:
        pass


async def reading():
    try:
        await room.datagrams().__anext__()
    except LumoError:
        pass


async def completion():
    try:
        await room.joined()
    except LumoError:
        pass  # what the program's exit fails the awaitable with


main = {"making": making, "reading": reading, "completion": completion}[where]
threading.Thread(target=lambda: Loop().run_until_complete(main()), daemon=True).start()
if where in ("making", "reading"):
    inside.wait(TIMEOUT)
else:
    time.sleep(0.1)
sys.exit(7)
"""


@pytest.mark.parametrize("where", ["making", "reading", "completion"])
def test_a_daemon_thread_ended_inside_the_bridge_releases_nothing(where):
    with concurrent.futures.ThreadPoolExecutor(RUNS) as runs:
        results = list(runs.map(lambda _: run_program(ENDED_INSIDE_THE_BRIDGE, where), range(RUNS)))
    for done in results:
        assert (done.returncode, done.stderr) == (7, ""), done.stderr[-3000:]
