"""The end of a pool or a room lets its reliable sockets finish sending. A message accepted by
`send` on a reliable socket, the socket closed and the pool or the room left at once, reaches
the peer whole, whichever way the end comes: `shutdown()`, leaving `async with`, letting the pool
go, the interpreter's exit, or the exit of a forked child, also when the room has left its
connection first; or the room alone ending: `close()`, leaving `with room:`, letting the room go
(its sockets too), with nothing awaited between the send and the end. A peer
that stopped reading holds the end up no longer than its limit, and while the end waits the
rest of the program runs on: only a thread that called `shutdown()` itself waits.

The receiver is a pool of its own in this process; senders that exit run in their own
interpreter, with a time limit."""
import asyncio
import contextlib
import random
import threading
import time

import pytest

from lumo_voice import LumoConnectionPool
from room_helpers import (DRAIN_LIMIT, TIMEOUT, StoppedReceiver, bounded, pool_threads, run_program, skip_if_the_limit_ran_out,
                          until, wait_for_threads)

SIZES = {"100kB": 100_000, "3MB": 3_000_000}


def payload(size, seed):
    return random.Random(seed).randbytes(size)


async def join(pool, server, user, room="lobby"):
    room = pool.join_room(server.gateway, server.token(user, room))
    peer, _, _ = await bounded(room.joined())
    return room, peer


async def send_and_close(room, peer, data, at_once=False):
    """Sends `data` on a new reliable socket to `peer` and closes it, then, unless `at_once`,
    waits until the socket has handed everything to its stream (what `unsent_bytes` can tell)."""
    socket = room.create_socket(peer)
    socket.send(data)
    socket.close()
    if not at_once:
        assert await until(lambda: socket.info.unsent_bytes == 0)


# A sender in its own interpreter: argv gateway, token, peer, size, seed, how.
SENDER = r'''
import asyncio, os, random, sys, time
from lumo_voice import LumoConnectionPool

gateway, token, peer, size, seed, how = sys.argv[1:]
data = random.Random(int(seed)).randbytes(int(size))
TIMEOUT = float(os.environ["LUMO_TEST_TIMEOUT"])

async def send(pool):
    room = pool.join_room(gateway, token)
    await asyncio.wait_for(room.joined(), TIMEOUT)
    socket = room.create_socket(int(peer))
    socket.send(data)
    socket.close()
    deadline = time.monotonic() + TIMEOUT
    while socket.info.unsent_bytes and time.monotonic() < deadline:
        await asyncio.sleep(0.001)
    print("handed over", time.monotonic(), flush=True)

if how == "exit":
    # The program ends with its pool never shut down.
    pool = LumoConnectionPool()
    asyncio.run(send(pool))
elif how == "fork, exit":
    pid = os.fork()
    if pid == 0:
        pool = LumoConnectionPool()
        asyncio.run(send(pool))
        sys.exit(0)  # the child's interpreter exits, its pool never shut down
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
elif how == "fork, async with":
    pid = os.fork()
    if pid == 0:
        async def child():
            async with LumoConnectionPool() as pool:
                await send(pool)
        code = 1
        try:
            asyncio.run(child())
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
'''

IN_PROCESS = ["shutdown", "async with", "release", "room closed, shutdown"]
# The room ends and its pool stays: the send, the socket's close and the end come at once.
ROOM_ENDS = ["close", "with room", "room let go"]
OWN_PROCESS = ["exit", "fork, exit", "fork, async with"]


@pytest.mark.parametrize("size", list(SIZES), ids=list(SIZES))
@pytest.mark.parametrize("how", ROOM_ENDS + IN_PROCESS + OWN_PROCESS)
def test_a_message_sent_before_the_pool_ends_arrives_whole(server, how, size):
    seed = len(how) * 7 + SIZES[size]
    data = payload(SIZES[size], seed)
    user = f"{how.replace(',', '').replace(' ', '-')}-{size}"

    async def main():
        receiver = LumoConnectionPool()
        pool = None
        try:
            b, b_id = await join(receiver, server, f"end-rx-{user}")
            inbox = b.sockets()
            if how in ROOM_ENDS:
                pool = LumoConnectionPool()
                a, _ = await join(pool, server, f"end-tx-{user}")
                await send_and_close(a, b_id, data, at_once=True)
                handed_over = time.monotonic()
                if how == "close":
                    a.close()
                elif how == "with room":
                    with a:
                        pass
                else:
                    del a  # the room and its socket let go, nothing awaited
                ended = time.monotonic()
            elif how in IN_PROCESS:
                pool = LumoConnectionPool()
                a, _ = await join(pool, server, f"end-tx-{user}")
                await send_and_close(a, b_id, data)
                handed_over = time.monotonic()
                if how == "shutdown":
                    pool.shutdown()
                elif how == "async with":
                    async with pool:
                        pass
                elif how == "room closed, shutdown":
                    a.close()  # the room leaves its connection first
                    pool.shutdown()
                else:
                    del pool  # its last holder lets it go (the room holds it weakly)
                pool = None
                ended = time.monotonic()
            else:
                args = [server.gateway, server.token(f"end-tx-{user}"), str(b_id), str(len(data)), str(seed), how]
                done = await asyncio.to_thread(run_program, SENDER, *args)
                ended = time.monotonic()
                assert done.returncode == 0, done.stdout + done.stderr
                handed_over = float(done.stdout.split()[-1])
            try:
                message = await bounded(inbox.__anext__(), 2 * TIMEOUT)
            except asyncio.TimeoutError:
                skip_if_the_limit_ran_out(f"a socket message of {size}", handed_over, ended)
                raise
            assert len(message.data) == len(data)
            assert message.data == data
        finally:
            if pool is not None:
                pool.shutdown()
            receiver.shutdown()

    asyncio.run(main())




async def stuck_sender(server, user, receiver, megabytes):
    """A pool whose room has queued `megabytes` on a reliable socket to the StoppedReceiver
    `receiver`, in its room, more than the server buffers for a peer that does not read, and
    closed the socket; and the room (kept by the caller, since a room let go of lets go of its
    connection)."""
    pool = LumoConnectionPool()
    room, _ = await join(pool, server, user, receiver.room)
    socket = room.create_socket(receiver.peer)
    for seed in range(megabytes // 4):
        socket.send(payload(4 * 1024 * 1024, seed))
    socket.close()
    await asyncio.sleep(0.5)
    return pool, room


def test_a_peer_that_stopped_reading_holds_the_shutdown_up_no_longer_than_the_limit(server):
    """The sender's last bytes are never acknowledged: the shutdown waits its limit, then closes."""
    with StoppedReceiver(server, "stuck-rx") as receiver:
        async def main():
            pool, _room = await stuck_sender(server, "stuck-tx", receiver, 16)
            start = time.monotonic()
            pool.shutdown()
            return time.monotonic() - start

        took = asyncio.run(main())
        assert DRAIN_LIMIT - 0.1 <= took < DRAIN_LIMIT + 1.0, took


TICK = 0.005  # seconds between two ticks of a ticker
# The longest pause of a ticker that runs on: a few milliseconds on a quiet machine, and a few
# tenths of a second where a loaded one does not run the thread meanwhile (0.37 s seen). A ticker
# that the end holds up stands still for the whole drain limit: the bound lies halfway.
RUNS_ON = DRAIN_LIMIT / 2


def longest_pause(ticks, start, end):
    """The longest time between two ticks around and within [start, end]."""
    around = [t for t in ticks if t < start][-1:] + [t for t in ticks if start <= t <= end] + \
        [t for t in ticks if t > end][:1]
    assert len(around) >= 2, "the ticker did not tick"
    return max(b - a for a, b in zip(around, around[1:]))


async def leave(holder, how):
    """Leaves the pool in `holder` as `how` says; returns once that way of leaving has returned."""
    pool = holder.pop()
    if how == "async with":
        async with pool:
            pass
    elif how == "to_thread(shutdown)":
        await asyncio.to_thread(pool.shutdown)
    elif how == "shutdown on a thread":
        loop = asyncio.get_running_loop()
        done = asyncio.Event()
        worker = threading.Thread(target=lambda: (pool.shutdown(), loop.call_soon_threadsafe(done.set)))
        worker.start()
        await done.wait()
        worker.join()
    elif how == "shutdown on the loop":
        pool.shutdown()
    else:
        assert how == "release"
        del pool  # the last holder lets go; nobody waits


# How the pool is left: whether the event loop's ticker runs on meanwhile, and whether the
# way of leaving returns only once the end is done. A ticker on a thread of its own always runs on.
LEAVING = {
    "async with": (True, True),
    "to_thread(shutdown)": (True, True),
    "shutdown on a thread": (True, True),
    "shutdown on the loop": (False, True),
    "release": (True, False),
}


@pytest.mark.parametrize("how", list(LEAVING))
def test_while_the_end_waits_for_a_stuck_peer_the_rest_of_the_program_runs_on(server, how):
    loop_runs_on, waits_for_the_end = LEAVING[how]
    user = how.replace(" ", "-").replace("(", "-").replace(")", "")
    with StoppedReceiver(server, f"ticks-rx-{user}") as receiver:
        async def main():
            pool, _room = await stuck_sender(server, f"ticks-tx-{user}", receiver, 20)
            holder = [pool]
            del pool
            stop = threading.Event()
            loop_ticks, thread_ticks = [], []

            async def loop_ticker():
                while not stop.is_set():
                    loop_ticks.append(time.monotonic())
                    await asyncio.sleep(TICK)

            def thread_ticker():
                while not stop.is_set():
                    thread_ticks.append(time.monotonic())
                    time.sleep(TICK)

            ticking = asyncio.ensure_future(loop_ticker())
            ticker = threading.Thread(target=thread_ticker)
            ticker.start()
            await asyncio.sleep(0.1)
            start = time.monotonic()
            await leave(holder, how)
            end = time.monotonic()
            if not waits_for_the_end:
                # The end runs on by itself: its thread is gone within the limit.
                assert await asyncio.to_thread(wait_for_threads, 0, DRAIN_LIMIT + 1.0) == 0
                end = time.monotonic()
            await asyncio.sleep(0.05)
            stop.set()
            await ticking
            ticker.join()
            return end - start, longest_pause(loop_ticks, start, end), longest_pause(thread_ticks, start, end)

        took, loop_pause, thread_pause = asyncio.run(main())
        if waits_for_the_end:
            assert DRAIN_LIMIT - 0.1 <= took < DRAIN_LIMIT + 1.0, took
        assert took < DRAIN_LIMIT + 1.0, took
        assert thread_pause < RUNS_ON, f"a Python thread stood still for {thread_pause:.3f} s"
        if loop_runs_on:
            assert loop_pause < RUNS_ON, f"the event loop stood still for {loop_pause:.3f} s"
        else:
            assert loop_pause >= DRAIN_LIMIT - 0.1, loop_pause




@pytest.mark.parametrize("later", ["shutdown", "__aexit__"])
@pytest.mark.parametrize("cut_short", ["cancelled", "wait_for timed out"])
def test_a_later_call_waits_for_the_end_that_a_cut_short_aexit_began(server, cut_short, later):
    """`__aexit__` begins the end and its awaitable is cut short while the end waits for a stuck
    peer: the awaitable was the only other holder of the ending pool. A later `shutdown()` or
    `__aexit__` still returns only once the end is done and the pool's thread is gone."""
    user = f"{cut_short}-{later}".replace(" ", "-")
    with StoppedReceiver(server, f"cut-short-rx-{user}") as receiver:
        async def main():
            pool, _room = await stuck_sender(server, f"cut-short-tx-{user}", receiver, 20)
            start = time.monotonic()
            exiting = pool.__aexit__(None, None, None)
            if cut_short == "cancelled":
                exiting = asyncio.ensure_future(exiting)
                await asyncio.sleep(0.1)
                exiting.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await exiting
            else:
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(exiting, 0.1)
            await asyncio.sleep(0.2)  # the later call comes a moment later
            if later == "shutdown":
                await asyncio.to_thread(pool.shutdown)
            else:
                assert await pool.__aexit__(None, None, None) is False
            return time.monotonic() - start

        took = asyncio.run(main())
        assert DRAIN_LIMIT - 0.1 <= took < DRAIN_LIMIT + 1.0, took
        # The thread ends once it has told of the end (not only at the program's exit).
        assert wait_for_threads(0) == 0, pool_threads()


# How long the receiver stays quiet after the lines it should print before the test takes it that
# nothing more comes: a message that was cut off would come at once behind the one before it.
QUIET = 0.5


@pytest.mark.parametrize("order", ["as they come", "rpcs first"])
def test_what_the_limit_cuts_off_never_reaches_the_peer_and_nothing_reports_it(server, order):
    """README, "Leaving a pool": when the limit passes first, the receiver gets each message that
    reached it whole, never the one that was cut off or a later one, no error, and the sender's
    PeerLeft, which comes on the room stream: that keeps no order with the socket stream, so the
    receiver reads both as they come, or reads the socket stream only after the PeerLeft. The
    receiver is stopped (SIGSTOP) while the sender sends a short message and two long ones and
    leaves; it resumes after the sender's end. A room of their own: no other test's (or run's)
    peer comes or goes there."""
    with StoppedReceiver(server, "cut-rx", order=order) as receiver:
        async def main():
            pool = LumoConnectionPool()
            a, a_id = await join(pool, server, "cut-tx", room=receiver.room)
            socket = a.create_socket(receiver.peer)
            socket.send(b"\x01" * 1000)
            for tag in (2, 3):  # more than the server buffers for a peer that does not read
                socket.send(bytes([tag]) * (8 * 1024 * 1024))
            socket.close()
            await asyncio.sleep(0.5)
            start = time.monotonic()
            pool.shutdown()
            assert time.monotonic() - start >= DRAIN_LIMIT - 0.1  # the limit passed first
            return a_id

        a_id = asyncio.run(main())
        receiver.resume()
        expected = ["message 1000 1", f"left {a_id}"]
        seen = []
        while not set(expected) <= set(seen):
            seen.append(receiver.line())
        with contextlib.suppress(TimeoutError):
            while (line := receiver.lines.next(QUIET)) is not None:
                seen.append(line.strip())
        assert sorted(seen) == sorted(expected)
        assert receiver.proc.poll() is None  # no error ended it
