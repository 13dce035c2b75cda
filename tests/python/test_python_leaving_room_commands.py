"""What a room's commands took before the room or its pool ends reaches the server. A message
handed to `send_rpc` and a table handed to `set_channel_masks`, the room or the pool ended at
once (nothing awaited between), arrive: the other peer gets the message whole before the
sender's `PeerLeft`, and the server holds the masks call, whichever way the end comes:
`close()`, leaving `with room:`, the room let go, `shutdown()`, leaving `async with`, the pool
let go, the room closed and then the pool shut down, or the program's exit.

The receiver is a pool of its own in this process; a sender that exits runs in its own
interpreter, with a time limit."""
import asyncio
import json
import os
import time

import pytest

from lumo_voice import LumoConnectionPool
from room_helpers import TIMEOUT, bounded, next_rpc_matching, run_program, skip_if_the_limit_ran_out, unique_name

SIXTEEN_MB_SLOW = pytest.mark.skipif(
    bool(os.environ.get("LUMO_SANITIZE")),
    reason="16 MB through the room streams takes a quarter of a minute under the sanitizers")

SIZES = {
    "100": 100,
    "1MB": 1_000_000,
    "16MB": pytest.param(16_000_000, marks=SIXTEEN_MB_SLOW),
}
MASKS = {0: 5}


def message(size):
    return "".join(chr(ord("a") + i % 26) for i in range(26)) * (size // 26) + "m" * (size % 26)


async def end(holder, how):
    """Ends the sender in `holder` (its pool and room, no other reference to them left) as `how`
    says, at once. Returns what that way of ending keeps: the pool when only the room ends (shut
    down by the caller once the checks are done), the room when only the pool ends."""
    pool, room = holder.pop("pool"), holder.pop("room")
    if how == "close":
        room.close()
        return pool, None
    if how == "with room":
        with room:
            pass
        return pool, None
    if how == "room let go":
        del room
        return pool, None
    if how == "shutdown":
        pool.shutdown()
    elif how == "async with":
        async with pool:
            pass
    elif how == "pool let go":
        del pool  # its last holder lets it go (the room holds it weakly)
        return None, room
    elif how == "room closed, shutdown":
        room.close()
        pool.shutdown()
    else:
        raise AssertionError(how)
    return pool, room


# A sender in its own interpreter: argv gateway, token, size, masks. It joins, hands over the
# message and the masks, and ends the program at once, its pool never shut down (the room is
# kept by the module's globals until the interpreter's finalisation).
SENDER = r'''
import asyncio, json, os, sys, time
from lumo_voice import LumoConnectionPool

gateway, token, size, masks = sys.argv[1:]
TIMEOUT = float(os.environ["LUMO_TEST_TIMEOUT"])
KEPT = []

async def send():
    pool = LumoConnectionPool()
    room = pool.join_room(gateway, token)
    await asyncio.wait_for(room.joined(), TIMEOUT)
    KEPT.extend([pool, room])
    text = "".join(chr(ord("a") + i % 26) for i in range(26)) * (int(size) // 26) + "m" * (int(size) % 26)
    room.send_rpc({"SendMessage": {"message": text}})
    room.set_channel_masks({int(k): v for k, v in json.loads(masks).items()})
    print("handed over", time.monotonic(), flush=True)

asyncio.run(send())
'''

IN_PROCESS = ["close", "with room", "room let go", "shutdown", "async with", "pool let go", "room closed, shutdown"]
OWN_PROCESS = ["exit"]


@pytest.mark.parametrize("size", list(SIZES.values()), ids=list(SIZES))
@pytest.mark.parametrize("how", IN_PROCESS + OWN_PROCESS)
def test_what_the_room_took_before_its_end_reaches_the_server(server, how, size):
    room_name = unique_name("leave")
    text = message(size)

    async def main():
        receiver = LumoConnectionPool()
        try:
            b = receiver.join_room(server.gateway, server.token("leave-rx", room_name))
            await bounded(b.joined())
            rpcs = b.rpcs()
            token = server.token("leave-tx", room_name)
            kept = None
            if how in IN_PROCESS:
                pool = LumoConnectionPool()
                a = pool.join_room(server.gateway, token)
                a_id, _, _ = await bounded(a.joined())
                await next_rpc_matching(rpcs, lambda r: r.get("PeerJoined", {}).get("peer_id") == a_id)
                a.send_rpc({"SendMessage": {"message": text}})
                a.set_channel_masks(MASKS)
                holder = {"pool": pool, "room": a}
                del pool, a
                handed_over = time.monotonic()
                kept = await end(holder, how)
                sender = None
            else:
                args = [server.gateway, token, str(size), json.dumps(MASKS)]
                sender = asyncio.ensure_future(asyncio.to_thread(run_program, SENDER, *args))
                joined = await next_rpc_matching(rpcs, lambda r: "PeerJoined" in r, 2 * TIMEOUT)
                a_id = joined["PeerJoined"]["peer_id"]
            # The room stream keeps its order: the message comes before the sender's PeerLeft.
            first = await next_rpc_matching(
                rpcs, lambda r: r.get("MessageReceived", {}).get("sender_peer_id") == a_id or
                r.get("PeerLeft", {}).get("peer_id") == a_id, 2 * TIMEOUT)
            if "MessageReceived" not in first:
                ended = time.monotonic()
                if sender is not None:
                    done = await sender
                    handed_over = float(done.stdout.split()[-1])
                skip_if_the_limit_ran_out(f"a message of {size} bytes", handed_over, ended)
            assert "MessageReceived" in first, f"only {first}"
            got = first["MessageReceived"]["message"]
            assert len(got) == len(text)
            assert got == text
            await next_rpc_matching(rpcs, lambda r: r.get("PeerLeft", {}).get("peer_id") == a_id, 2 * TIMEOUT)
            if sender is not None:
                done = await sender
                assert done.returncode == 0, done.stdout + done.stderr
            if size <= 1_000_000:  # the server shows the message's bytes too: a long line for 16 MB
                calls = [json.loads(t) for t in server.command(f"calls {room_name} {a_id}")["calls"]]
                masks = [c["SetChannelMasks"] for c in calls if "SetChannelMasks" in c]
                assert masks == [{"masks": [[0, 5]], "reset": True}], [list(c) for c in calls]
        finally:
            if kept is not None and kept[0] is not None:
                kept[0].shutdown()
            receiver.shutdown()

    asyncio.run(main())
