"""LumoConnectionPool: start, shutdown, the async context manager and join_room's checks."""
import asyncio
import inspect
import os

import pytest

from lumo_voice import LumoConnectionPool, LumoError
from room_helpers import StoppedReceiver, bounded, pool_threads, run_program, unique_name, wait_for_threads


def test_pool_owns_a_named_thread_until_shutdown():
    before = wait_for_threads(0)  # threads of earlier tests have ended
    pool = LumoConnectionPool()
    # Linux keeps 15 characters of a thread name.
    assert wait_for_threads(before + 1) == before + 1
    assert "lumo connection" in pool_threads()
    pool.shutdown()
    assert wait_for_threads(before) == before
    pool.shutdown()  # a second shutdown does nothing


def test_two_pools_have_two_threads():
    before = wait_for_threads(0)  # threads of earlier tests have ended
    a, b = LumoConnectionPool(), LumoConnectionPool()
    assert wait_for_threads(before + 2) == before + 2
    a.shutdown()
    b.shutdown()


def test_join_room_after_shutdown():
    pool = LumoConnectionPool()
    pool.shutdown()
    with pytest.raises(LumoError) as info:
        pool.join_room("gateway.example.com", token="t")
    assert isinstance(info.value, Exception)
    assert info.value.args == ("connection pool has been shut down",)
    assert type(info.value).__module__ == "lumo_voice"
    assert type(info.value).__name__ == "PyLumoError"
    # Still the shut-down error when other arguments are wrong in value (not in type).
    with pytest.raises(LumoError, match="connection pool has been shut down"):
        pool.join_room("://", token=None)


def test_async_context_manager_binds_the_pool_and_shuts_it_down():
    async def main():
        before = wait_for_threads(0)  # threads of earlier tests have ended
        pool = LumoConnectionPool()
        async with pool as entered:
            assert entered is pool
            assert wait_for_threads(before + 1) == before + 1
        assert wait_for_threads(before) == before
        with pytest.raises(LumoError, match="connection pool has been shut down"):
            pool.join_room("gateway.example.com", token="t")
        # Leaving through an exception propagates it; __aexit__ yields False.
        pool2 = LumoConnectionPool()
        with pytest.raises(ValueError):
            async with pool2:
                raise ValueError("inside")
        assert wait_for_threads(before) == before
        assert await pool2.__aexit__(None, None, None) is False
        assert await pool2.__aenter__() is pool2  # even after shutdown

    asyncio.run(main())


def test_shutdown_then_async_exit():
    async def main():
        pool = LumoConnectionPool()
        assert await pool.__aenter__() is pool
        pool.shutdown()
        assert await pool.__aexit__(None, None, None) is False
        # So an exception of the block passes through the context manager.
        with pytest.raises(ValueError, match="^from the block$"):
            async with LumoConnectionPool() as other:
                other.shutdown()
                raise ValueError("from the block")

    asyncio.run(main())


def test_awaitables_need_a_running_loop():
    pool = LumoConnectionPool()
    with pytest.raises(RuntimeError):
        pool.__aenter__()
    with pytest.raises(RuntimeError):
        pool.__aexit__(None, None, None)
    # __aexit__ shut the pool down before the loop lookup failed.
    with pytest.raises(LumoError, match="connection pool has been shut down"):
        pool.join_room("gateway.example.com", token="t")


def test_cancelled_awaitable_is_left_alone():
    async def main():
        pool = LumoConnectionPool()
        fut = pool.__aenter__()
        fut.cancel()
        await asyncio.sleep(0.05)
        assert fut.cancelled()
        assert await pool.__aexit__(None, None, None) is False

    asyncio.run(main())


def test_signatures():
    assert str(inspect.signature(LumoConnectionPool)) == "()"
    assert str(inspect.signature(LumoConnectionPool.join_room)) == (
        "(self, /, gateway, token=None, room_name=None, user_data=None, parameters=None, "
        "channel_masks=None, cipher=None, authorization=None)"
    )
    pool = LumoConnectionPool()
    try:
        assert str(inspect.signature(pool.shutdown)) == "()"
        assert str(inspect.signature(pool.__aexit__)) == "(_exc_type, _exc_val, _exc_tb)"
        assert pool.shutdown.__doc__ == "Shut down the connection pool and all rooms."
        assert LumoConnectionPool.__doc__.startswith("LUMO connection pool for managing room connections.")
    finally:
        pool.shutdown()


ARG_ERRORS = [
    ((), {}, TypeError, "LumoConnectionPool.join_room() missing 1 required positional argument: 'gateway'"),
    ((1,), {"token": "t"}, TypeError, "'int' object cannot be converted to 'PyString'"),
    (("g",), {"token": "t", "parameters": [1]}, TypeError, "'list' object cannot be converted to 'PyDict'"),
    (("g",), {"nope": 1}, TypeError, "LumoConnectionPool.join_room() got an unexpected keyword argument 'nope'"),
    (("g",), {}, TypeError, "join_room() needs either `token` or `authorization`"),
    (("g",), {"token": "t", "channel_masks": {-1: 1}}, OverflowError, "out of range integral type conversion attempted"),
    (("g",), {"token": "t", "channel_masks": {2**32: 1}}, OverflowError, "out of range integral type conversion attempted"),
    (("https://",), {"token": "t"}, LumoError, "invalid gateway URL: empty host"),
]


@pytest.mark.parametrize("args, kwargs, exc, message", ARG_ERRORS)
def test_join_room_argument_errors(args, kwargs, exc, message):
    pool = LumoConnectionPool()
    try:
        with pytest.raises(exc) as info:
            pool.join_room(*args, **kwargs)
        assert str(info.value) == message
    finally:
        pool.shutdown()


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        LumoConnectionPool(1)


# ---------------------------------------------------------------------------------------------
# What an ended pool keeps

def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


async def leave(pool, how):
    if how == "shutdown":
        pool.shutdown()
    else:
        async with pool:
            pass


KEPT = 20  # ended pools the program keeps; each would hold its runtime's epoll, event and timer descriptors


@pytest.mark.parametrize("keep", ["pools", "pools, rooms and sockets"])
@pytest.mark.parametrize("how", ["shutdown", "async with"])
def test_ended_pools_that_the_program_keeps_hold_no_descriptors(server, how, keep):
    """Pools that joined a room on the local room server, were left and are kept in a list: once
    the way of leaving has returned, each pool's runtime has let go of its descriptors. A room
    or a socket of the pool, kept too, holds the runtime until the program lets go of it."""
    tag = f"{how}-{keep}".replace(" ", "-").replace(",", "")
    descriptors_room = unique_name("descriptors")  # no other test's (or run's) peer comes or goes there

    async def joined(pool, user):
        room = pool.join_room(server.gateway, server.token(user, descriptors_room))
        peer, _, _ = await bounded(room.joined())
        return room, peer

    async def main():
        # The first pool makes what stays for the process: the awaitables' runtime and the
        # event loop's inbox.
        first = LumoConnectionPool()
        await joined(first, f"fd-{tag}-first")
        await leave(first, how)
        base = open_descriptors()
        pools, kept = [], []
        for i in range(KEPT):
            pool = LumoConnectionPool()
            room, peer = await joined(pool, f"fd-{tag}-{i}")
            if keep != "pools":
                kept += [room, room.create_socket(peer)]
            del room
            await leave(pool, how)
            pools.append(pool)
        kept.clear()
        return open_descriptors() - base

    assert asyncio.run(main()) == 0


# ---------------------------------------------------------------------------------------------
# Awaitables at interpreter exit (each program runs in its own interpreter, with a time limit)

def test_an_awaitable_in_an_atexit_handler_registered_after_the_import_completes():
    # The handler runs after the bridge's own exit hook would have, had that been registered
    # with the first awaitable.
    done = run_program(
        "import asyncio, atexit\n"
        "from lumo_voice import LumoConnectionPool\n"
        "async def go():\n"
        "    async with LumoConnectionPool() as pool:\n"
        "        assert pool is not None\n"
        "    print('exited', flush=True)\n"
        "atexit.register(lambda: asyncio.run(go()))\n"
        "asyncio.run(go())\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["exited", "exited"]


def test_an_awaitable_made_after_the_exit_hook_fails_with_lumo_error():
    # A handler registered before the import runs after the bridge's hook: the pool's own
    # awaitables still complete, and one that would need the bridge fails at once.
    done = run_program(
        "import asyncio, atexit, os, socket\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
        "gateway = f'127.0.0.1:{s.getsockname()[1]}'  # accepts and never answers\n"
        "def late():\n"
        "    async def go():\n"
        "        async with lumo_voice.LumoConnectionPool() as pool:\n"
        "            room = pool.join_room(gateway, token='t')\n"
        "            try:\n"
        "                await asyncio.wait_for(room.joined(), float(os.environ['LUMO_TEST_TIMEOUT']))\n"
        "            except lumo_voice.LumoError as e:\n"
        "                print('LumoError:', e, flush=True)\n"
        "    asyncio.run(go())\n"
        "atexit.register(late)\n"
        "import lumo_voice\n"
        "async def main():\n"
        "    async with lumo_voice.LumoConnectionPool():\n"
        "        pass\n"
        "asyncio.run(main())\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "LumoError: the interpreter is exiting: the awaitable cannot complete"


def test_leaving_async_with_in_an_atexit_handler_that_runs_after_the_exit_hook(server):
    # No awaitable can complete any more there: leaving waits for the pool's end as shutdown()
    # does, then the awaitable gives False, without an error. The pool's room queued more on a
    # reliable socket than the server buffers for a stopped peer, so its end waits the drain
    # limit (2 s): leaving takes that long, and the pool's thread ends after it, not only when
    # the module's last exit hook stops what is left.
    program = (
        "import asyncio, atexit, os, sys, time\n"
        "def pool_threads():\n"
        "    names = []\n"
        "    for t in os.listdir('/proc/self/task'):\n"
        "        try:\n"
        "            names.append(open(f'/proc/self/task/{t}/comm').read())\n"
        "        except OSError:  # the thread ended meanwhile\n"
        "            pass\n"
        "    return [n for n in names if n.startswith('lumo connection')]\n"
        "def late():\n"
        "    async def leave():\n"
        "        started = time.monotonic()\n"
        "        async with pool:\n"
        "            pass\n"
        "        waited = time.monotonic() - started\n"
        "        gone = time.monotonic() + float(os.environ['LUMO_TEST_TIMEOUT'])\n"
        "        while pool_threads() and time.monotonic() < gone:  # the thread's own end, after the pool's\n"
        "            time.sleep(0.01)\n"
        "        print('left', waited > 1.5, len(pool_threads()), flush=True)\n"
        "        print('aexit', await pool.__aexit__(None, None, None), flush=True)\n"
        "    asyncio.run(leave())\n"
        "atexit.register(late)\n"
        "import lumo_voice\n"
        "async def stuck():\n"
        "    pool = lumo_voice.LumoConnectionPool()\n"
        "    room = pool.join_room(sys.argv[1], sys.argv[2])\n"
        "    await asyncio.wait_for(room.joined(), float(os.environ['LUMO_TEST_TIMEOUT']))\n"
        "    socket = room.create_socket(int(sys.argv[3]))\n"
        "    for _ in range(5):\n"
        "        socket.send(os.urandom(4 * 1024 * 1024))\n"
        "    await asyncio.sleep(0.5)\n"
        "    return pool, room\n"
        "pool, room = asyncio.run(stuck())\n"
        "print('inside', len(pool_threads()), flush=True)\n")
    with StoppedReceiver(server, "late-aexit-rx") as receiver:
        done = run_program(program, server.gateway, server.token("late-aexit", receiver.room), str(receiver.peer))
    assert (done.returncode, done.stdout, done.stderr) == (0, "inside 1\nleft True 0\naexit False\n", "")


def test_a_program_that_exits_with_many_reads_pending_exits_cleanly():
    # Module-level pool and room, a gateway that never answers (the pool thread is inside
    # the HTTP and TLS libraries), and many reads and joined() waits still pending when the
    # program ends, held by nothing but the library: the runtime threads let go of them
    # while the interpreter finalises, and no native thread may touch Python, a torn-down
    # static or a library already cleaned up by exit() then.
    program = (
        "import asyncio, socket\n"
        "import lumo_voice\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(16)\n"
        "gateway = f'127.0.0.1:{s.getsockname()[1]}'  # accepts and never answers\n"
        "claims = '{\"rid\": \"room\", \"uid\": \"alice\", \"exp\": 9999999999}'\n"
        "token = lumo_voice.LumoTokenGenerator.generate().sign(claims)\n"
        "pool = lumo_voice.LumoConnectionPool()\n"
        "room = pool.join_room(gateway, token=token)\n"
        "async def main():\n"
        "    streams = (room.datagrams(), room.rpcs(), room.sockets())\n"
        "    for s in streams:\n"
        "        for _ in range(300):\n"
        "            s.__anext__()\n"
        "    for _ in range(100):\n"
        "        room.joined()\n"
        "    await asyncio.sleep(0.01)\n"
        "asyncio.run(main())\n"
        "print('done', flush=True)\n")
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(4) as runs:
        results = list(runs.map(lambda _: run_program(program), range(12)))
    for done in results:
        assert (done.returncode, done.stdout.strip()) == (0, "done"), done.stderr[-2000:]
