"""A program ends with its own status whatever a daemon thread is doing inside a call that waits
without the interpreter lock: deriving a cipher's key, or waiting for a pool's end. The call may
come back before the interpreter finalises, while it does, or never; it never touches Python
again after finalisation began, and nothing crashes.

Each program runs in its own interpreter, several times at once. The main thread returns at
once, after a few milliseconds, or while the call waits; in the last row its finalisation also
lasts half a second (garbage whose release sleeps), so that the call surely comes back during
it."""
import concurrent.futures

import pytest

from room_helpers import StoppedReceiver, run_program

# argv: call, seconds before the main thread returns, "slow" for a slow finalisation, and for a
# pool with a stuck peer the gateway, a token and the stopped peer's id.
PROGRAM = r'''
import asyncio, gc, os, sys, threading, time
from lumo_voice import LumoCipher, LumoConnectionPool, LumoError

call, delay, slow = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "slow"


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


async def stuck_pool(gateway, token, peer):
    """A pool whose room queued more on a reliable socket than the server buffers for the stopped
    peer: its end waits the drain limit for acknowledgements that never come."""
    pool = LumoConnectionPool()
    room = pool.join_room(gateway, token)
    await asyncio.wait_for(room.joined(), 10)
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
         "async with, stuck peer"]
# When the main thread returns: seconds after starting the thread, and whether its finalisation
# is slow. A key derivation takes about 0.2 s; a stuck peer holds the pool's end up for 2 s.
WHEN = {
    "at once": (0.0, "plain"),
    "after 5 ms": (0.005, "plain"),
    "while the call waits": (0.1, "plain"),
    "while the call waits, slow finalisation": (0.1, "slow"),
}
RUNS = 3


ROOM = "daemon-exit"  # a room of its own: no other test sees its peers come and go


@pytest.fixture
def stopped_peer(server, request):
    """A peer stopped for one row's runs only: one stopped for long is dropped by the server."""
    params = request.node.callspec.params
    user = f"daemon-exit-rx-{CALLS.index(params['call'])}-{list(WHEN).index(params['when'])}"
    with StoppedReceiver(server, user, room=ROOM) as receiver:
        yield receiver


@pytest.mark.parametrize("when", list(WHEN))
@pytest.mark.parametrize("call", CALLS)
def test_a_daemon_thread_inside_a_waiting_call_never_changes_how_the_program_ends(request, server, call, when):
    delay, finalisation = WHEN[when]
    args = [call, str(delay), finalisation]
    if "stuck peer" in call:
        peer = request.getfixturevalue("stopped_peer").peer
        users = [f"daemon-exit-{CALLS.index(call)}-{list(WHEN).index(when)}-{run}" for run in range(RUNS)]
        runs = [args + [server.gateway, server.token(user, ROOM), str(peer)] for user in users]
    else:
        runs = [args] * RUNS
    with concurrent.futures.ThreadPoolExecutor(RUNS) as pool:
        results = list(pool.map(lambda argv: run_program(PROGRAM, *argv), runs))
    for done in results:
        assert done.returncode == 7, f"status {done.returncode}:\n{done.stdout}{done.stderr[-3000:]}"
        assert done.stderr == ""
