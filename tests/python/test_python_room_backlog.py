"""A server that sends large records back to back: what the client reads of the room stream
ahead of its events is bounded (the stream's flow control holds the server meanwhile), every
event still arrives in order, and leaving does not work through the records the server queued.
Against the local room server, whose `record` command queues records for a peer."""
import asyncio
import binascii
import json
import os
import time

import msgpack

from lumo_voice import LumoConnectionPool
from room_helpers import DRAIN_LIMIT, bounded, next_rpc_matching

SANITIZE = bool(os.environ.get("LUMO_SANITIZE"))
MIB = 1 << 20


def run(coro):
    return asyncio.run(coro)


async def join(pool, server, user):
    room = pool.join_room(server.gateway, server.token(user))
    joined = await bounded(room.joined())
    return room, joined


def relayed_nils(sender, count):
    """A peer's message of `count` nils ([None] * count), as the server relays it: about `count`
    bytes, and five times as many in the event's JSON text. The sender's id tells records
    apart."""
    message = b"\xdd" + count.to_bytes(4, "big") + b"\xc0" * count
    return msgpack.packb({"MessageReceived": {"sender_peer_id": sender, "message": message}}, use_bin_type=True)


def send_record_command(server, peer_id, record, times=1):
    """Has the server queue `record` for the peer `times` in a row, with one command written as
    bytes (a text of this size written as a string takes seconds)."""
    server.proc.stdin.flush()
    out = server.proc.stdin.buffer
    out.write(f"record lobby {peer_id} ".encode())
    out.write(binascii.hexlify(record))
    out.write(f" {times}\n".encode())
    out.flush()
    answer = json.loads(server._line())
    assert answer.get("ok"), answer


async def queue_records(server, peer_id, record, times=1):
    """The same from a thread (the loop goes on)."""
    await asyncio.get_running_loop().run_in_executor(None, send_record_command, server, peer_id, record, times)


def resident():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


async def until_resident_settles(most=30.0):
    """Waits until the resident size has stayed within 8 MB for two seconds (at most `most`)."""
    start = time.monotonic()
    last, since = resident(), time.monotonic()
    while time.monotonic() - since < 2.0 and time.monotonic() - start < most:
        await asyncio.sleep(0.1)
        now = resident()
        if abs(now - last) > 8e6:
            last, since = now, time.monotonic()


def test_leaving_with_many_large_records_queued_does_not_work_through_them(server):
    """Thirty large records queued for a peer at once, the first of them arrived: leaving
    `async with` returns without writing the events of the others (it used to write each one's
    text in turn: 13 to 16 s for records of 16 MiB). Leaving may wait for the one text being
    written when it began (its event still comes before the room's end) and for the 2 s a
    connection's end holds. The first event cost this machine, at its load then, one record's
    transfer, its text and its reading: twice that bounds one text, where working through the
    queue costs 29. The time itself is the benchmark's."""
    values = 4 * MIB if SANITIZE else 16 * MIB - 100
    count = 30

    async def main():
        async with LumoConnectionPool() as pool:
            listener, (listener_id, _, _) = await join(pool, server, "backlog-leaver")
            rpcs = listener.rpcs()
            queued = time.monotonic()
            await queue_records(server, listener_id, relayed_nils(7, values), count)
            await next_rpc_matching(rpcs, lambda r: "MessageReceived" in r)
            start = time.monotonic()
        return start - queued, time.monotonic() - start

    first, took = run(main())
    assert took < max(5.0, DRAIN_LIMIT + 2 * first), f"leaving took {took:.1f} s; the first event {first:.1f} s"


def test_records_read_ahead_of_their_events_stay_within_a_bound(server):
    """Twelve large records queued at once for a peer that reads its events only later: the
    peer's memory meanwhile grows by a few records' worth (those read ahead, and their events'
    texts), not by what the server sent (it used to read the whole room stream as fast as it
    came, and write every event's text), and then every event arrives, in order."""
    values = 2 * MIB if SANITIZE else 16 * MIB - 100
    count = 12
    # Read ahead at most: 32 MiB of records and one more record (48 MiB), their texts (five
    # bytes a value: 250 MB), the record the reader is reading (16 MiB); with room for the
    # allocator. What the server sends is 200 MB of records and 1 GB of texts.
    bound = 500e6

    async def main():
        async with LumoConnectionPool() as pool:
            listener, (listener_id, _, _) = await join(pool, server, "backlog-reader")
            rpcs = listener.rpcs()
            await next_rpc_matching(rpcs, lambda r: "Joined" in r)
            before = resident()
            for i in range(count):
                await queue_records(server, listener_id, relayed_nils(i, values))
            await until_resident_settles()
            growth = resident() - before
            seen = []
            while len(seen) < count:
                event = await next_rpc_matching(rpcs, lambda r: "MessageReceived" in r)
                body = event["MessageReceived"]
                assert len(body["message"]) == values and body["message"][-1] is None
                seen.append(body["sender_peer_id"])
                del event, body
            return seen, growth

    seen, growth = run(main())
    assert seen == list(range(count))
    assert growth < bound, f"resident size grew by {growth / 1e6:.0f} MB"
