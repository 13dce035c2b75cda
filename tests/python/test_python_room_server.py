"""Rooms end to end on loopback: clients of the module against the local room server and its
HTTPS gateway (lumo-room-server) - presence, messages, channel masks, voice, reconnects,
sockets, encrypted rooms and the pool's lifecycle."""
import asyncio
import base64
import json
import os
import re
import struct
import time

import msgpack
import pytest

from audio_helpers import BLOCK, goertzel_power, tone
from lumo_voice import (LumoAudioDecoderConfig, LumoAudioEncoderConfig, LumoCipher, LumoConnectionPool,
                        LumoCryptoPeerStatus, LumoDecoder, LumoEncoder, LumoError, LumoSocketType)
from room_helpers import (JOIN_HELLO_LIMIT, RECORD_LIMIT, TIMEOUT, at_length, bounded, closed_queue, drain,
                          join_hello_length, message_too_long, next_rpc_matching, packed_length, relayed_length,
                          room_token, sent_record_length, silent_gateway, stamped, too_long, unique_name, until,
                          user_data_too_long, wait_for_threads)

MASTER_KEY_SALT = b"lumo_voice_room_master"
# What a sealed voice datagram carries behind its header: a one-entry map that names the seal.
SEALED_VOICE = b"\x81\x06\x93\xceLUMO"


def run(coro):
    return asyncio.run(coro)


async def join(pool, server, user, room="lobby", **kwargs):
    room = pool.join_room(server.gateway, server.token(user, room), **kwargs)
    joined = await bounded(room.joined())
    return room, joined


def is_message(kind, **fields):
    def match(rpc):
        body = rpc.get(kind)
        return body is not None and all(body.get(k) == v for k, v in fields.items())
    return match


def encoded_tone(blocks=50, freq=440.0, bitrate=None):
    """The datagrams of a tone, encoded at `bitrate` (the encoder's default when None)."""
    encoder = LumoEncoder(LumoAudioEncoderConfig(48000, bitrate_bps=bitrate))
    encoder.push(tone(BLOCK * blocks, freq=freq))
    out = []
    while (packet := encoder.pop()) is not None:
        out.append(packet[0])
    return out


async def datagram_senders(stream, quiet):
    """The senders of the datagrams that arrive until none has come for `quiet` seconds."""
    senders = []
    try:
        while True:
            senders.append((await asyncio.wait_for(stream.__anext__(), quiet)).peer_id)
    except asyncio.TimeoutError:
        return senders


def msgpack_uint_length(data, i):
    """The length of the MessagePack unsigned integer at data[i]."""
    return 1 + {0xCC: 1, 0xCD: 2, 0xCE: 4, 0xCF: 8}.get(data[i], 0)


def sender_of(datagram):
    """The sender peer id of a voice datagram (prefix byte, kind byte, MessagePack uint)."""
    size = msgpack_uint_length(datagram, 2)
    return datagram[2] if size == 1 else int.from_bytes(datagram[3:2 + size], "big")


# ---------------------------------------------------------------------------------------------
# Presence, messages, channel masks and voice

def test_three_clients(server):
    async def main():
        async with LumoConnectionPool() as pool:
            a_token = server.token("ann")
            a = pool.join_room(server.gateway, a_token, user_data={"name": "ann"})
            a_id, room_id, customer = await bounded(a.joined())
            assert room_id == "lobby" and isinstance(customer, str) and a_id > 0
            assert a.customer == customer and a.own_peer_id == a_id and a.name == "lobby"
            b, (b_id, _, _) = await join(pool, server, "bob", user_data={"name": "bob", "n": [1, 2]})
            c, (c_id, _, _) = await join(pool, server, "cid", user_data=None)
            assert len({a_id, b_id, c_id}) == 3
            a_rpcs, b_rpcs, c_rpcs = a.rpcs(), b.rpcs(), c.rpcs()
            # Presence with user data as Python values, both ways.
            seen = await next_rpc_matching(a_rpcs, is_message("PeerJoined", peer_id=b_id))
            assert seen["PeerJoined"]["user_data"] == {"name": "bob", "n": [1, 2]}
            await next_rpc_matching(a_rpcs, is_message("PeerJoined", peer_id=c_id))
            seen = await next_rpc_matching(c_rpcs, is_message("PeerJoined", peer_id=a_id))
            assert seen["PeerJoined"]["user_data"] == {"name": "ann"}
            await next_rpc_matching(c_rpcs, is_message("PeerJoined", peer_id=b_id))
            # Messages to all and to one.
            a.send_rpc({"SendMessage": {"peer_ids": [], "message": {"text": "hello all"}}})
            for stream in (b_rpcs, c_rpcs):
                got = await next_rpc_matching(stream, is_message("MessageReceived", sender_peer_id=a_id))
                assert got["MessageReceived"]["message"] == {"text": "hello all"}
            b.send_rpc({"SendMessage": {"peer_ids": [a_id], "message": "just you"}})
            got = await next_rpc_matching(a_rpcs, is_message("MessageReceived", sender_peer_id=b_id))
            assert got["MessageReceived"]["message"] == "just you"
            # Channel masks reach the server as the call the room writes.
            c.set_channel_masks({a_id: 1, 0: 3}, reset=False)
            c.send_rpc({"Ping": {"id": 7}})
            await next_rpc_matching(c_rpcs, lambda r: "Pong" in r)
            calls = [json.loads(t) for t in server.command(f"calls lobby {c_id}")["calls"]]
            masks = [x["SetChannelMasks"] for x in calls if "SetChannelMasks" in x]
            assert masks and masks[-1]["reset"] is False
            assert sorted(map(tuple, masks[-1]["masks"])) == sorted([(a_id, 1), (0, 3)])
            # The dump hides the token.
            dump = a.dump()
            assert dump["hello"]["token"] == "<redacted>" and dump["join"] == "joined"
            assert dump["own_peer_id"] == a_id and dump["server_address"]
            assert a_token not in repr(dump)

    run(main())


def test_voice_reaches_the_others_and_plays_back(server):
    room_name = unique_name("voice")  # every datagram the listeners get is the talker's

    async def main():
        async with LumoConnectionPool() as pool:
            a, (a_id, _, _) = await join(pool, server, "talker", room_name)
            b, (b_id, _, _) = await join(pool, server, "listener", room_name)
            c, _ = await join(pool, server, "third", room_name)
            packets = encoded_tone()
            for data in packets:
                assert sender_of(data) == 0
                a.send_datagram(data)
                await asyncio.sleep(0.002)
            for room in (b, c):
                decoder = LumoDecoder(LumoAudioDecoderConfig(48000))
                stream = room.datagrams()
                received = 0
                while received < len(packets) * 0.8:
                    d = await bounded(stream.__anext__())
                    assert d.peer_id == a_id and d.room_ref == room.id
                    assert sender_of(d.data) == a_id  # stamped with the sender's id
                    assert repr(d).startswith(f"LumoDatagram(peer_id={a_id}, ssrc_id=")
                    decoder.push(d.data)
                    received += 1
                samples = []
                for _ in range(received):
                    samples += decoder.pop(BLOCK)[0]
                steady = samples[len(samples) // 3:]
                assert max(steady) > 0.2
                assert goertzel_power(steady, 440.0, 48000) > 100 * goertzel_power(steady, 880.0, 48000)
            # A foreign sender id is refused; the own id passes unchanged.
            foreign = bytes([0, 1, (b_id if b_id < 0x80 else 0x7F)]) + packets[0][3:]
            with pytest.raises(LumoError, match=f"^datagram claims sender {foreign[2]}, but own peer id is {a_id}$"):
                a.send_datagram(foreign)
            stats = a.stats
            assert stats.udp_tx_datagrams > 0 and stats.udp_tx_bytes > 0
            assert stats.udp_rx_datagrams > 0 and stats.udp_rx_bytes > 0
            assert stats.cwnd > 0 and stats.rtt > 0.0 and 0.0 <= stats.udp_tx_loss <= 100.0

    run(main())


# What a cipher adds to a voice datagram whose audio packet is 240 bytes or more, from the first
# counter value it applies to: the MessagePack head of the counter widens at 128, 256 and 65,536.
SEAL_OVERHEAD_FROM_COUNTER = [(1, 28), (128, 29), (256, 30), (65_536, 32)]


@pytest.mark.parametrize("password, largest, overhead",
                         [(None, 454_400, 0), ("room password", 441_600, SEAL_OVERHEAD_FROM_COUNTER[-1][1])])
def test_largest_bitrate_whose_datagrams_fit_one_quic_datagram(server, password, largest, overhead):
    """The largest bitrates the README gives: their datagrams are 1158 bytes on the wire (sealed
    with a cipher) and arrive; 400 bps more (one byte of Opus per datagram) and none arrives,
    each refused by send_datagram while connected. Peer ids stay below 128 in a room of its
    own, as the README's figures assume.

    With a cipher the figure must hold for a call of any length, so it is checked under the
    widest counter head, after 65,535 sealed datagrams. send_datagram seals before it checks
    the size, so these are 1158-byte datagrams, each sealed and refused without any traffic,
    and each refusal names the sealed size: the README's overhead at every counter on the way."""
    room_name = unique_name("bitrate-sealed" if password else "bitrate-plain")  # each run's ids count from 1

    def datagrams_at(bitrate):
        return encoded_tone(5, bitrate=bitrate)

    async def main():
        async with LumoConnectionPool() as pool:
            rooms = []
            for user in ("talker", "listener"):
                room = pool.join_room(server.gateway, server.token(user, room=room_name),
                                      cipher=LumoCipher(password) if password else None)
                rooms.append((room, await bounded(room.joined())))
            (talker, (talker_id, _, _)), (listener, _) = rooms
            stream = listener.datagrams()
            if password:
                whole = datagrams_at(454_400)[0]
                widest_from = SEAL_OVERHEAD_FROM_COUNTER[-1][0]
                sealed_sizes = []
                for _ in range(1, widest_from):
                    try:
                        talker.send_datagram(whole)
                    except LumoError as e:
                        sealed_sizes.append(int(re.match(r"datagram of (\d+) bytes is too large", str(e))[1]))
                assert len(sealed_sizes) == widest_from - 1
                # (first counter, overhead) wherever the overhead changes.
                steps = [(counter, size - len(whole)) for counter, size in enumerate(sealed_sizes, 1)
                         if counter == 1 or size != sealed_sizes[counter - 2]]
                assert steps == SEAL_OVERHEAD_FROM_COUNTER[:-1]

            fitting = datagrams_at(largest)
            assert {len(d) for d in fitting} == {1158 - overhead}
            for data in fitting:
                talker.send_datagram(data)
            for _ in fitting:
                assert (await bounded(stream.__anext__())).peer_id == talker_id
            at_server = server.command(f"datagrams {room_name} {talker_id}")
            assert at_server["count"] == len(fitting)
            assert {len(h) // 2 for h in at_server["first"]} == {1158}
            if password:
                # Sealed under counters from 65,536 on: MessagePack uint 32 (CE).
                assert all(SEALED_VOICE + b"\xce" in bytes.fromhex(h) for h in at_server["first"])

            too_large = datagrams_at(largest + 400)
            assert {len(d) for d in too_large} == {1159 - overhead}
            for data in too_large:
                with pytest.raises(LumoError, match="datagram of 1159 bytes is too large"):
                    talker.send_datagram(data)
            with pytest.raises(asyncio.TimeoutError):
                await bounded(stream.__anext__(), 1.0)
            assert server.command(f"datagrams {room_name} {talker_id}")["count"] == len(fitting)
            for room, _ in rooms:
                room.close()

    run(main())


def test_reads_cancelled_by_timeouts_lose_no_message(server):
    """A reader that gives up on reads all the time (asyncio.wait_for with tiny limits) still
    gets every message exactly once, in order."""
    async def main():
        async with LumoConnectionPool() as pool:
            a, _ = await join(pool, server, "sender")
            b, (b_id, _, _) = await join(pool, server, "impatient")
            stream = b.rpcs()
            sent = 0
            got, timeouts, attempt = [], 0, 0
            # Most reads wait too short to get their item; every fifth waits long enough even on
            # a busy machine, so the loop always makes progress.
            limits = (0.0005, 0.0015, 0.0045, 0.0135, 2.0)
            deadline = asyncio.get_running_loop().time() + TIMEOUT
            while len(got) < 200 and asyncio.get_running_loop().time() < deadline:
                attempt += 1
                # The messages go out a few at a time, so that reads find the queue empty too.
                for n in range(sent, min(200, sent + 3)):
                    a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": n}})
                sent = min(200, sent + 3)
                try:
                    # A read given up at once (an item queued already is its result), then one
                    # that may or may not wait long enough.
                    rpc = await asyncio.wait_for(stream.__anext__(), 0)
                    if "MessageReceived" in rpc:
                        got.append(rpc["MessageReceived"]["message"])
                except asyncio.TimeoutError:
                    timeouts += 1
                try:
                    rpc = await asyncio.wait_for(stream.__anext__(), limits[attempt % 5])
                except asyncio.TimeoutError:
                    timeouts += 1
                    continue
                if "MessageReceived" in rpc:
                    got.append(rpc["MessageReceived"]["message"])
            assert got == list(range(200))
            assert timeouts > 0

    run(main())


async def quiet_stream(stream, quiet=0.5):
    """Reads a stream until nothing has come for `quiet` seconds."""
    while True:
        try:
            await asyncio.wait_for(stream.__anext__(), quiet)
        except asyncio.TimeoutError:
            return


def message_of(rpc):
    return rpc["MessageReceived"]["message"]


def two_rooms_on(loop, pool, server, names, rooms):
    """Joins a talker and a listener on `loop` (which stops then): the talker, the listener's
    peer id and its RPC stream, read until quiet. The listener is kept in `rooms`: a released
    room ends its streams. A room of their own: the next item of the stream is the talker's."""
    room_name = unique_name(names[1])

    async def setup():
        a, _ = await join(pool, server, names[0], room_name)
        b, (b_id, _, _) = await join(pool, server, names[1], room_name)
        rooms.append(b)
        stream = b.rpcs()
        await quiet_stream(stream)
        return a, b_id, stream

    return loop.run_until_complete(setup())


async def start_read(stream):
    """A read of `stream` made on the running loop, left to that loop."""
    return stream.__anext__()


def test_a_stopped_loop_neither_blocks_other_readers_nor_loses_an_item(server):
    """A read left pending on a loop that stops (phases run with run_until_complete) holds
    the queue's line only until it has its item: other loops read on, and when that loop
    is closed with the item's completion unrun, the item goes back to the queue."""
    pool = LumoConnectionPool()
    loop1 = asyncio.new_event_loop()
    rooms = []
    try:
        async def next_message(stream):
            got = await next_rpc_matching(stream, lambda r: "MessageReceived" in r)
            return message_of(got)

        a, b_id, stream = two_rooms_on(loop1, pool, server, ("phases-a", "phases-b"), rooms)
        loop1.run_until_complete(start_read(stream))  # pending on loop1, which stops now
        for text in ("one", "two"):
            a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": text}})
        time.sleep(0.5)  # both arrive; the pending read takes "one"
        assert asyncio.run(next_message(stream)) == "two"
        loop1.close()  # the completion of "one" is dropped unrun: "one" goes back
        assert asyncio.run(next_message(stream)) == "one"
        # A loop closed while its read still waits: the loop refuses the completion.
        loop3 = asyncio.new_event_loop()
        loop3.run_until_complete(start_read(stream))
        loop3.close()
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "three"}})
        assert asyncio.run(next_message(stream)) == "three"
    finally:
        if not loop1.is_closed():
            loop1.close()
        pool.shutdown()


def test_reads_keep_their_order_across_the_fast_and_the_waiting_path(server):
    """A read whose item is queued already comes back done; a read begun on an empty queue
    waits; several waiting reads are served by one wake-up. Either way each read gets the next
    item in the order the reads began."""
    room_name = unique_name("order")  # every item of the stream is the talker's

    async def main():
        async with LumoConnectionPool() as pool:
            a, _ = await join(pool, server, "order-a", room_name)
            b, (b_id, _, _) = await join(pool, server, "order-b", room_name)
            stream = b.rpcs()
            await quiet_stream(stream)
            n = 0
            for _ in range(8):
                # Three reads wait on the empty queue, then six messages come.
                waiting = [stream.__anext__() for _ in range(3)]
                assert not any(f.done() for f in waiting)
                for k in range(6):
                    a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": n + k}})
                assert [message_of(r) for r in await bounded(asyncio.gather(*waiting))] == [n, n + 1, n + 2]
                await asyncio.sleep(0.5)  # the other three are queued by now: reads come back done
                fast = [stream.__anext__() for _ in range(3)]
                assert all(f.done() for f in fast)
                assert [message_of(f.result()) for f in fast] == [n + 3, n + 4, n + 5]
                n += 6
            # A read that comes back done can no longer be cancelled: its item is the caller's.
            a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "kept"}})
            await asyncio.sleep(0.5)
            done = stream.__anext__()
            assert done.done() and not done.cancel()
            assert message_of(done.result()) == "kept"

    run(main())


def test_a_read_cancelled_after_taking_its_item_gives_it_back(server):
    """The item of a read that Python cancels after the read took it goes to the next read,
    also while the cancelled read's loop is not running (its cancel callback has not run)."""
    pool = LumoConnectionPool()
    loop1 = asyncio.new_event_loop()
    rooms = []
    try:
        a, b_id, stream = two_rooms_on(loop1, pool, server, ("cancel-a", "cancel-b"), rooms)
        taker = loop1.run_until_complete(start_read(stream))  # waits; loop1 stops
        assert not taker.done()
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "taken"}})
        time.sleep(0.5)  # the waiting read takes it; its completion waits for loop1
        assert taker.cancel()

        async def next_read():
            return message_of(await bounded(stream.__anext__()))

        assert asyncio.run(next_read()) == "taken"
        loop1.run_until_complete(asyncio.sleep(0.05))  # the completion finds the read cancelled
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "after"}})
        assert asyncio.run(next_read()) == "after"  # nothing came back twice
    finally:
        loop1.close()
        pool.shutdown()


@pytest.mark.parametrize("how", ["cancelled-callbacks-run", "cancelled-callbacks-not-run-yet", "loop-closed"])
def test_items_of_failed_reads_come_back_in_the_order_they_arrived(server, how):
    """Two waiting reads each take a message, then fail in the order they were made (Python
    cancels them, or their loop is closed with the completions unrun): the next reads get
    the messages in the order they arrived, before the one that came after them."""
    pool = LumoConnectionPool()
    loop1 = asyncio.new_event_loop()
    rooms = []
    try:
        a, b_id, stream = two_rooms_on(loop1, pool, server, (f"order-{how}-a", f"order-{how}-b"), rooms)
        first = loop1.run_until_complete(start_read(stream))
        second = loop1.run_until_complete(start_read(stream))
        for text in ("one", "two"):
            a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": text}})
        time.sleep(0.5)  # each read takes its message; the completions wait for loop1
        if how == "loop-closed":
            loop1.close()
        else:
            assert first.cancel() and second.cancel()
            if how == "cancelled-callbacks-run":
                loop1.run_until_complete(asyncio.sleep(0.05))
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "three"}})

        async def next_three():
            return [message_of(await bounded(stream.__anext__())) for _ in range(3)]

        assert asyncio.run(next_three()) == ["one", "two", "three"]
    finally:
        if not loop1.is_closed():
            loop1.close()
        pool.shutdown()


def test_shutdown_ends_waiting_reads_and_keeps_queued_items(server):
    room_name = unique_name("end")  # no other peer's coming or going reaches the waiting reads

    async def main():
        pool = LumoConnectionPool()
        a, _ = await join(pool, server, "end-a", room_name)
        b, (b_id, _, _) = await join(pool, server, "end-b", room_name)
        rpcs, datagrams = b.rpcs(), b.datagrams()
        await quiet_stream(rpcs)
        waiting = [asyncio.ensure_future(datagrams.__anext__()) for _ in range(3)]
        waiting += [asyncio.ensure_future(rpcs.__anext__()) for _ in range(2)]
        await asyncio.sleep(0.1)
        pool.shutdown()
        for read in waiting[:3]:
            with pytest.raises(StopAsyncIteration):
                await bounded(read)
        # The one status the shutdown brings ("closed") goes to the first waiting read; the
        # other read sees the stream's end.
        assert await bounded(waiting[3]) == {"RoomStatusChanged": {"message": "connection pool has been shut down",
                                                                   "status": "closed"}}
        with pytest.raises(StopAsyncIteration):
            await bounded(waiting[4])
        assert await drain(rpcs) == []
        with pytest.raises(StopAsyncIteration):
            await bounded(rpcs.__anext__())

    run(main())


def nested_message(levels, peer_ids=()):
    """A SendMessage command whose message is `levels` lists deep: the command is two levels more."""
    value = 1
    for _ in range(levels):
        value = [value]
    return {"SendMessage": {"peer_ids": list(peer_ids), "message": value}}


def test_a_command_that_does_not_read_is_refused_and_costs_nothing(server):
    """send_rpc reads the command as the room task would: one it could not read raises and is
    not queued, so the connection (and what the other peers see) stays as it was; so does one
    whose record is longer than the server reads. A value JSON cannot carry is refused by the
    conversion before that, with the README's exception types."""
    not_read = "^invalid rpc format: .+"
    long_text = "x" * 20_000_000
    long_record = sent_record_length({"SendMessage": {"peer_ids": [], "message": long_text}})
    refused = [
        ({"SendMessage": {"message": long_text}}, LumoError, too_long(long_record)),
        ({"Nope": {}}, LumoError, not_read),
        ("hello", LumoError, not_read),
        ({"SendMessage": 5}, LumoError, not_read),
        ({"Ping": {"id": 1}, "SendMessage": {"peer_ids": [], "message": 1}}, LumoError, not_read),
        (nested_message(126), LumoError, "^invalid rpc format: recursion limit exceeded"),  # 128 levels
        (nested_message(510), LumoError, "^invalid rpc format: recursion limit exceeded"),  # 1 inside 512
        (nested_message(511), ValueError, "^value is nested too deeply to convert to JSON$"),  # 1 inside 513
        ({"SendMessage": {"peer_ids": [], "message": float("nan")}}, ValueError, "^float is not finite"),
        ({"SendMessage": {"peer_ids": [], "message": float("-inf")}}, ValueError, "^float is not finite"),
        ({"SendMessage": {"peer_ids": [], "message": 2**64}}, ValueError, "^int is too large"),
        ({"SendMessage": {"peer_ids": [], "message": -2**63 - 1}}, ValueError, "^int is too small"),
        ({"SendMessage": {"peer_ids": [], "message": {1: 2}}}, TypeError, "^dictionary keys must be str"),
        ({"SendMessage": {"peer_ids": [], "message": b"x"}}, TypeError, "^'bytes' object cannot be converted"),
    ]
    async def main():
        async with LumoConnectionPool() as pool:
            a, (a_id, _, _) = await join(pool, server, "typo")
            b, (b_id, _, _) = await join(pool, server, "witness")
            a_rpcs, b_rpcs = a.rpcs(), b.rpcs()
            await next_rpc_matching(a_rpcs, is_message("PeerJoined", peer_id=b_id))
            await next_rpc_matching(b_rpcs, is_message("PeerJoined", peer_id=a_id))
            for bad, exc, message in refused:
                with pytest.raises(exc, match=message):
                    a.send_rpc(bad)
            # The edges that pass: 127 levels, and the integers at both ends of the range.
            edges = {"SendMessage": {"peer_ids": [a_id], "message": [-2**63, 2**64 - 1]}}
            for good in (nested_message(125, [a_id]), edges):
                assert a.send_rpc(good) is None
            a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "still here"}})
            seen = []
            got = await next_rpc_matching(b_rpcs, lambda r: seen.append(r) or "MessageReceived" in r)
            assert got["MessageReceived"] == {"sender_peer_id": a_id, "message": "still here"}
            assert not any("PeerLeft" in r or "PeerJoined" in r for r in seen), seen
            assert a.own_peer_id == a_id
            calls = [json.loads(t) for t in server.command(f"calls lobby {a_id}")["calls"]]
            assert not any("Nope" in c or c == "hello" for c in calls)

    run(main())


SIXTEEN_MIB_SLOW = pytest.mark.skipif(
    bool(os.environ.get("LUMO_SANITIZE")),
    reason="16 MiB through the room streams takes a quarter of a minute under the sanitizers")


@SIXTEEN_MIB_SLOW
def test_a_message_at_the_relay_limit_reaches_the_others_whole(server):
    """The server relays a message in a "MessageReceived" that names its sender, longer than a
    SendMessage that names no receivers. A message whose relay, counted for the longest sender
    id, is as long as a reader takes reaches the other peer whole; one byte more is refused by
    send_rpc (the server would drop its relay, or cost every other peer its connection), and
    what comes after is relayed as usual, on the same connections."""
    def relay(n):
        return {"SendMessage": {"peer_ids": [], "message": "x" * n}}

    async def main():
        async with LumoConnectionPool() as pool:
            a, (a_id, _, _) = await join(pool, server, "loud")
            b, (b_id, _, _) = await join(pool, server, "ear")
            b_rpcs = b.rpcs()
            await next_rpc_matching(b_rpcs, is_message("PeerJoined", peer_id=a_id))
            fits, over = (at_length(relay, RECORD_LIMIT + extra, measure=relayed_length) for extra in (0, 1))
            with pytest.raises(LumoError, match=message_too_long()):
                a.send_rpc(over)
            a.send_rpc(fits)
            a.send_rpc({"SendMessage": {"message": "after"}})
            seen = []
            got = await next_rpc_matching(b_rpcs, lambda r: seen.append(r) or "MessageReceived" in r)
            assert got["MessageReceived"] == {"sender_peer_id": a_id, "message": fits["SendMessage"]["message"]}
            got = await next_rpc_matching(b_rpcs, lambda r: seen.append(r) or "MessageReceived" in r)
            assert got["MessageReceived"] == {"sender_peer_id": a_id, "message": "after"}
            assert not any("RoomStatusChanged" in r for r in seen)
            assert (a.own_peer_id, b.own_peer_id) == (a_id, b_id)

    run(main())


@SIXTEEN_MIB_SLOW
def test_user_data_at_the_join_hello_limit_comes_back_with_a_rejoin(server):
    """User data that a ChangeSelf may set is user data that every rejoin can send: with the
    join hello at its limit (counted by python3-msgpack with the token the room joined with and
    the room id the server named), the others see the change, and after a lost connection the
    rejoin with it; one byte more is refused at once, and the connection stays."""
    async def main():
        async with LumoConnectionPool() as pool:
            token = server.command("token lobby ada")["room_token"]  # a direct join keeps this token
            a = pool.join_room(server.gateway, token)
            a_id, _, _ = await bounded(a.joined())
            b, _ = await join(pool, server, "bob")
            b_rpcs = b.rpcs()
            await next_rpc_matching(b_rpcs, is_message("PeerJoined", peer_id=a_id))

            def hello_length(data, seal):
                return join_hello_length({"token": token, "room_id": "lobby", "user_data": data}, seal)

            fits, over = (at_length(lambda n: {"name": "x" * n}, JOIN_HELLO_LIMIT + extra, measure=hello_length)
                          for extra in (0, 1))
            with pytest.raises(LumoError, match=user_data_too_long(packed_length(over), packed_length(fits))):
                a.send_rpc({"ChangeSelf": {"user_data": over}})
            a.send_rpc({"ChangeSelf": {"user_data": fits}})
            changed = await next_rpc_matching(b_rpcs, is_message("PeerChanged", peer_id=a_id))
            assert changed["PeerChanged"]["user_data"] == fits
            server.command(f"drop lobby {a_id} quic")
            rejoined = await next_rpc_matching(b_rpcs, lambda r: "PeerJoined" in r)
            assert rejoined["PeerJoined"]["user_data"] == fits and rejoined["PeerJoined"]["peer_id"] != a_id

    run(main())


@SIXTEEN_MIB_SLOW
def test_a_rejoin_whose_hello_no_record_holds_ends_the_room_unsent(server):
    """The join hello keeps room for a longer token at a rejoin, but a server may hand the room
    one ("NewReconnectToken") longer than that room. With user data at the join hello's limit
    and such a token, no rejoin's hello fits one record of the room stream: each attempt is
    refused before it connects, as a rejection, so the room's retry rule ends the room after the
    third, with a text that names the hello's length as the room would write it (by
    python3-msgpack) and the limit. (Each attempt used to upload the hello for the server to end
    the connection unread, and the room tried without end.)"""
    async def main():
        async with LumoConnectionPool() as pool:
            token = server.command("token lobby ada")["room_token"]  # a direct join keeps this token

            def hello_length(data, _seal):
                return join_hello_length({"token": token, "user_data": data})

            user_data = at_length(lambda n: {"name": "x" * n}, JOIN_HELLO_LIMIT, measure=hello_length)
            a = pool.join_room(server.gateway, token, user_data=user_data)
            a_id, _, _ = await bounded(a.joined())
            a_rpcs = a.rpcs()
            # A token the room decodes and connects with directly, padded with a claim so that
            # the rejoin's hello is just too long.
            head, payload, signature = token.split(".")
            claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))

            def padded(pad):
                claims["pad"] = "x" * pad
                body = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
                return f"{head}.{body}.{signature}"

            # The rejoin's hello around a token of 64 KiB or more (whose head then takes 5 bytes).
            frame = join_hello_length({"token": "x" * 70000, "room_id": "lobby", "user_data": user_data}) - 70000
            pad = 3 * (RECORD_LIMIT - frame - len(padded(0))) // 4 - 4  # base64 takes 4/3 of the bytes
            while frame + len(padded(pad)) <= RECORD_LIMIT:  # each step adds one or two bytes
                pad += 1
            long_token = padded(pad)
            hello = join_hello_length({"token": long_token, "room_id": "lobby", "user_data": user_data})
            server.command(f"record lobby {a_id} {msgpack.packb({'NewReconnectToken': {'token': long_token}}).hex()}")
            await next_rpc_matching(a_rpcs, lambda r: "NewReconnectToken" in r)
            refused = (f"join hello of {hello} bytes is too large; at most {RECORD_LIMIT} bytes fit in one record of "
                       f"the room stream")
            server.command(f"drop lobby {a_id} quic")
            statuses = []
            await next_rpc_matching(a_rpcs, lambda r: "RoomStatusChanged" in r and statuses.append(
                r["RoomStatusChanged"]) or statuses[-1:] == [{"status": "closed", "message": refused}], timeout=TIMEOUT)
            assert RECORD_LIMIT < hello <= RECORD_LIMIT + 2
            assert statuses == [{"status": "joining", "message": "connection lost"}] + [
                {"status": "joining", "message": refused}] * 2 + [{"status": "closed", "message": refused}]

    run(main())


# A server keeps a peer's user data, tags and parameters and tells each peer that joins later
# of them together in one "PeerJoined"; a ChangeSelf reaches the others in a "PeerChanged" with
# the fields it carries. Both name the peer, counted here for the longest peer id, by
# python3-msgpack: user data packed, as binary, with a cipher `seal` bytes longer.
LONGEST_PEER_ID = 2**32 - 1
USER_DATA_SEAL = 72


def sent_fields(change, seal):
    return {k: bytes(packed_length(v, seal)) if k == "user_data" else v for k, v in change.items()}


def peer_joined_length(state, seal=0):
    """The "PeerJoined" of a peer whose kept state is `state` (its user data, and its tags and
    parameters when set)."""
    return len(msgpack.packb({"PeerJoined": {"peer_id": LONGEST_PEER_ID, **sent_fields(state, seal)}}))


def peer_changed_length(change, seal=0):
    """The "PeerChanged" that relays the ChangeSelf fields `change`."""
    return len(msgpack.packb({"PeerChanged": {"peer_id": LONGEST_PEER_ID, **sent_fields(change, seal)}}))


def change_relay_too_long(length):
    return (rf"^change of {length} bytes as relayed in PeerChanged is too large; at most {RECORD_LIMIT} bytes fit "
            rf"in one record of the room stream$")


def state_too_long(length):
    return (rf"^user data, tags and parameters of {length} bytes as told in PeerJoined are too large; at most "
            rf"{RECORD_LIMIT} bytes fit in one record of the room stream$")


def change_at(make, length, state, seal, measure="joined"):
    """The ChangeSelf command {"ChangeSelf": make(n)} for the n with which the "PeerJoined" of the
    state after it (or, with measure "changed", its "PeerChanged") is `length` bytes long."""
    def record(command, seal):
        change = command["ChangeSelf"]
        return peer_joined_length({**state, **change}, seal) if measure == "joined" else \
            peer_changed_length(change, seal)
    return at_length(lambda n: {"ChangeSelf": make(n)}, length, seal, measure=record)


def tags(n):
    return {"tags": ["x" * n]}


def parameters(n):
    return {"parameters": {"k": "x" * n}}


def user_data(n):
    return {"user_data": {"name": "x" * n}}


def user_data_and_tags(n):
    return {"user_data": {"name": "ada"}, "tags": ["x" * n]}


NAME = {"name": "ada"}
NINE_MB = {"name": "u" * 9_000_000}
# Each case: the user data of the join, then steps, each a change (a function of the state kept
# so far) and whether send_rpc takes it ("ok"), or refuses it for its "PeerJoined" ("joined") or
# its "PeerChanged" ("changed"), whose length the refusal names.
STATE_CASES = {
    "tags one byte over, then at the limit": (NAME, [
        (lambda st, seal: change_at(tags, RECORD_LIMIT + 1, st, seal), "joined"),
        (lambda st, seal: change_at(tags, RECORD_LIMIT, st, seal), "ok")]),
    "parameters one byte over, then at the limit": (NAME, [
        (lambda st, seal: change_at(parameters, RECORD_LIMIT + 1, st, seal), "joined"),
        (lambda st, seal: change_at(parameters, RECORD_LIMIT, st, seal), "ok")]),
    "tags of 9 MB beside user data of 9 MB from the join": (NINE_MB, [
        (lambda st, seal: {"ChangeSelf": tags(9_000_000)}, "joined"),
        (lambda st, seal: change_at(tags, RECORD_LIMIT, st, seal), "ok")]),
    "user data beside tags set before": (NAME, [
        (lambda st, seal: {"ChangeSelf": tags(1_500_000)}, "ok"),
        (lambda st, seal: change_at(user_data, RECORD_LIMIT + 1, st, seal), "joined"),
        (lambda st, seal: change_at(user_data, RECORD_LIMIT, st, seal), "ok")]),
    "tags that replace long ones leave room for parameters": (NAME, [
        (lambda st, seal: {"ChangeSelf": tags(9_000_000)}, "ok"),
        (lambda st, seal: {"ChangeSelf": tags(1)}, "ok"),
        (lambda st, seal: {"ChangeSelf": parameters(9_000_000)}, "ok"),
        (lambda st, seal: {"ChangeSelf": tags(9_000_000)}, "joined")]),
    "user data and tags whose relay is one byte longer than their PeerJoined": (NAME, [
        (lambda st, seal: change_at(user_data_and_tags, RECORD_LIMIT + 1, st, seal, "changed"), "changed"),
        (lambda st, seal: change_at(user_data_and_tags, RECORD_LIMIT, st, seal, "changed"), "ok")]),
}


@pytest.mark.parametrize("case", STATE_CASES)
@pytest.mark.parametrize("with_cipher", [False, True], ids=["plain", "with a cipher"])
def test_a_change_whose_peer_records_no_reader_takes_is_refused(case, with_cipher):
    """A server relays a ChangeSelf in a "PeerChanged" and tells each later joiner of the peer's
    user data, tags and parameters together in a "PeerJoined": the state after the change, what
    it carries in place of what was kept, the rest as before (user data from the join, tags and
    parameters from earlier changes). send_rpc refuses a change either record of which would be
    longer than a record of the room stream, naming that record's length as counted by
    python3-msgpack (for the longest peer id, with a cipher for the longest seal); exactly the
    limit passes, and a refused change leaves the kept state as it was."""
    join_user_data, steps = STATE_CASES[case]

    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                seal = USER_DATA_SEAL if with_cipher else 0
                room = pool.join_room(gateway, token=room_token(), user_data=join_user_data,
                                      cipher=LumoCipher() if with_cipher else None)
                state = {"user_data": join_user_data}
                for make, outcome in steps:
                    command = make(state, seal)
                    change = command["ChangeSelf"]
                    joined, changed = peer_joined_length({**state, **change}, seal), peer_changed_length(change, seal)
                    if outcome == "ok":
                        assert max(joined, changed) <= RECORD_LIMIT
                        assert room.send_rpc(command) is None
                        state.update(change)
                    elif outcome == "joined":
                        assert changed <= RECORD_LIMIT < joined
                        with pytest.raises(LumoError, match=state_too_long(joined)):
                            room.send_rpc(command)
                    else:
                        assert joined <= RECORD_LIMIT < changed
                        with pytest.raises(LumoError, match=change_relay_too_long(changed)):
                            room.send_rpc(command)

    run(main())


def test_user_data_of_a_change_the_room_never_sent_is_not_counted_as_held():
    """A command that comes while the room is not connected is lost (here, against a gateway that
    never answers, every one), and the next join sends the user data the room keeps: a server may
    hold that, not what the lost change set. So tags of 9 MB are refused beside user data of
    9 MB from the join even after a ChangeSelf set short user data, counted by python3-msgpack."""
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                room = pool.join_room(gateway, token=room_token(), user_data=NINE_MB)
                assert room.send_rpc({"ChangeSelf": {"user_data": NAME}}) is None
                length = peer_joined_length({"user_data": NINE_MB, **tags(9_000_000)})
                with pytest.raises(LumoError, match=state_too_long(length)):
                    room.send_rpc({"ChangeSelf": tags(9_000_000)})
                assert bytes(room.dump()["hello"]["user_data"]) == msgpack.packb(NINE_MB)  # what a join sends

    run(main())


@SIXTEEN_MIB_SLOW
def test_tags_beside_user_data_that_a_later_joiner_can_be_told_of_reach_it_whole(server):
    """With user data of 9 MB from the join, tags of 9 MB are refused (each later joiner would be
    told of both in one "PeerJoined" longer than a record, lose its connection over it and
    rejoin for good); tags with which that "PeerJoined" is as long as a reader takes, counted by
    python3-msgpack for the longest peer id, reach the others, and a peer that joins later is
    told of them and of the user data whole, and stays joined."""
    async def main():
        async with LumoConnectionPool() as pool:
            a, (a_id, _, _) = await join(pool, server, "ada", user_data=NINE_MB)
            b, _ = await join(pool, server, "bob")
            b_rpcs = b.rpcs()
            await next_rpc_matching(b_rpcs, is_message("PeerJoined", peer_id=a_id))
            state = {"user_data": NINE_MB}
            with pytest.raises(LumoError, match=state_too_long(peer_joined_length({**state, **tags(9_000_000)}))):
                a.send_rpc({"ChangeSelf": tags(9_000_000)})
            fits = change_at(tags, RECORD_LIMIT, state, 0)
            a.send_rpc(fits)
            changed = await next_rpc_matching(b_rpcs, is_message("PeerChanged", peer_id=a_id))
            assert changed["PeerChanged"]["tags"] == fits["ChangeSelf"]["tags"]
            c, (c_id, _, _) = await join(pool, server, "cy")
            c_rpcs = c.rpcs()
            seen = []
            told = await next_rpc_matching(c_rpcs, lambda r: seen.append(r) or is_message("PeerJoined", peer_id=a_id)(r))
            assert told["PeerJoined"] == {"peer_id": a_id, "user_data": NINE_MB, "tags": fits["ChangeSelf"]["tags"]}
            a.send_rpc({"SendMessage": {"peer_ids": [c_id], "message": "after"}})
            got = await next_rpc_matching(c_rpcs, lambda r: seen.append(r) or "MessageReceived" in r)
            assert got["MessageReceived"] == {"sender_peer_id": a_id, "message": "after"}
            assert [r["RoomStatusChanged"] for r in seen if "RoomStatusChanged" in r] == [
                {"status": "joining", "message": "initial connect"}, {"status": "joined", "message": ""}]
            assert c.own_peer_id == c_id

    run(main())


def test_a_datagram_too_large_for_quic_is_refused_while_connected(server):
    too_large = re.compile(r"datagram of (\d+) bytes is too large; at most (\d+) bytes fit in one QUIC datagram")

    def sizes_of(error):
        m = too_large.fullmatch(str(error))
        assert m, str(error)
        return int(m.group(1)), int(m.group(2))

    def packets_at(bitrate):
        return encoded_tone(5, freq=3000.0, bitrate=bitrate)

    async def main():
        async with LumoConnectionPool() as pool:
            # Not connected yet: dropped as before, without an error.
            early = pool.join_room(server.gateway, server.token("early"))
            early.send_datagram(bytes(5000))
            a, _ = await join(pool, server, "big")
            with pytest.raises(LumoError) as info:
                a.send_datagram(bytes(5000))
            sent, limit = sizes_of(info.value)
            assert sent == 5000 and 1000 < limit < 1500
            a.send_datagram(bytes(limit))  # exactly what fits
            # An encoder at the highest bitrate makes datagrams of about 1,290 bytes.
            loud = packets_at(510000)
            assert all(len(p) > limit for p in loud)
            for data in loud:
                with pytest.raises(LumoError) as info:
                    a.send_datagram(data)
                assert sizes_of(info.value) == (len(data), limit)
            # Sealing counts: a datagram that fits plain is refused once sealed.
            c, _ = await join(pool, server, "big-sealed", cipher=LumoCipher("pw"))
            near = packets_at((limit - 10 - 22) * 400)[-1]  # about 10 bytes below the limit
            assert limit - 20 < len(near) <= limit
            a.send_datagram(near)
            with pytest.raises(LumoError) as info:
                c.send_datagram(near)
            sealed, at_most = sizes_of(info.value)
            assert sealed > len(near) and at_most == limit
            c.send_datagram(encoded_tone(blocks=1)[0])  # an ordinary one passes sealed

    run(main())


@pytest.mark.parametrize("password", [None, "pw"], ids=["plain", "sealed"])
def test_an_empty_datagram_is_refused_while_connected_and_the_room_goes_on(server, password):
    """An empty datagram has not even the stream prefix: while connected it is refused (plain
    or sealed alike) and nothing reaches the connection, which keeps carrying voice."""
    def cipher():
        return LumoCipher(password) if password else None

    room_name = unique_name("empty")  # the first datagram the listener gets is the talker's

    async def main():
        async with LumoConnectionPool() as pool:
            if password is None:  # not connected yet: dropped as before, without an error
                early = pool.join_room(server.gateway, server.token("empty-early", room_name))
                assert early.send_datagram(b"") is None
            a, (a_id, _, _) = await join(pool, server, f"empty-a-{password}", room_name, cipher=cipher())
            b, _ = await join(pool, server, f"empty-b-{password}", room_name, cipher=cipher())
            await next_rpc_matching(b.rpcs(), is_message("PeerJoined", peer_id=a_id))
            for _ in range(3):
                with pytest.raises(LumoError, match=r"^datagram is empty; a voice datagram carries at least "
                                                    r"its stream prefix$"):
                    a.send_datagram(b"")
            datagrams = b.datagrams()
            packets = encoded_tone(blocks=3)
            for data in packets:
                a.send_datagram(data)
            d = await bounded(datagrams.__anext__())
            assert d.peer_id == a_id and sender_of(d.data) == a_id
            assert a.dump()["join"] == "joined" and a.dump()["server_address"] is not None

    run(main())


async def datagrams_until_quiet(stream, sender, quiet=0.5):
    """The datagrams that arrive until one of `sender` has come and then none for `quiet`
    seconds. Datagrams keep no order with the room stream or a socket stream: what came there
    after them tells nothing of whether they have arrived."""
    out = []
    try:
        while not any(d.peer_id == sender for d in out):
            out.append(await bounded(stream.__anext__()))
        while True:
            out.append(await asyncio.wait_for(stream.__anext__(), quiet))
    except asyncio.TimeoutError:
        return out


def test_a_peers_unreadable_datagrams_are_dropped_and_every_listener_stays(server):
    """Any peer can send bytes that do not read as a datagram. A listener, plain or sealed,
    drops them and keeps its connection, its peer id and its sockets; the peer's readable
    datagrams and socket messages after them arrive. A sealed peer can seal bytes that do not
    read behind a voice header: what the sealed listener opens is read as a plain listener
    reads what a plain peer sends, so both receive the same, the readable ones."""
    async def main():
        async with LumoConnectionPool() as pool:
            a, (a_id, _, _) = await join(pool, server, "unreadable-a", cipher=LumoCipher("pw"))
            p, (p_id, _, _) = await join(pool, server, "unreadable-p")
            plain, (plain_id, _, _) = await join(pool, server, "unreadable-plain")
            sealed, (sealed_id, _, _) = await join(pool, server, "unreadable-sealed", cipher=LumoCipher("pw"))
            listeners = [(plain, plain_id, plain.rpcs(), plain.datagrams(), plain.sockets(), b"to plain"),
                         (sealed, sealed_id, sealed.rpcs(), sealed.datagrams(), sealed.sockets(), b"to sealed")]
            for _, _, rpcs, _, _, _ in listeners:
                await next_rpc_matching(rpcs, is_message("PeerJoined", peer_id=a_id))
                await next_rpc_matching(rpcs, is_message("PeerJoined", peer_id=p_id))

            # An unreliable socket from the peer to each listener, shown by its first message.
            outs, inbound_ids = [], []
            for _, peer_id, _, _, sockets, text in listeners:
                out = a.create_socket(peer_id, LumoSocketType.Unreliable)
                for _ in range(3):  # unreliable: one is enough
                    out.send(text)
                msg = await bounded(sockets.__anext__())
                assert msg.data == text
                outs.append(out)
                inbound_ids.append(msg.socket.id)
            # A socket datagram cut short behind its address: the peer's own bytes, cut.
            sent = [bytes.fromhex(h) for h in server.command(f"datagrams lobby {a_id}")["first"]]
            cut_sockets = []
            for *_, text in listeners:
                whole = next(d for d in sent if d[1] == 2 and d.endswith(text))
                cut_sockets.append(whole[:2 + msgpack_uint_length(whole, 2)])

            # Voice datagrams whose audio packet does not read. A plain peer's are dropped by
            # every listener; a sealed peer's are sealed, the sealed listener opens them.
            behind_a_voice_header = [
                b"\x00\x01\x00\x90",                          # no audio packet
                b"\x00\x01\x00\x90\x13\x37",                  # random bytes for the packet
                b"\x00\x01\x00\x90\x81\x04\xc4\x7f\x00",       # the packet's payload cut short
            ]
            unreadable = [
                bytes(8),                               # positions that are no array
                b"\x00\x00\x00",                        # voice header cut short
                b"\x00\x00\x00\x90\xde\xad\xbe\xef",    # random bytes behind a voice header
                b"\x00\x01\x00\x91\x94\x40\x00\x00\x00",  # a voice header naming channel 64
                *cut_sockets,
                *behind_a_voice_header,
            ]
            tone = encoded_tone(blocks=3)
            for data in unreadable:
                a.send_datagram(data)
            for data in behind_a_voice_header:
                p.send_datagram(data)
            for data in tone:
                a.send_datagram(data)
                p.send_datagram(data)
            for out in outs:
                for _ in range(3):
                    out.send(b"after")
            a.send_rpc({"SendMessage": {"peer_ids": [plain_id, sealed_id], "message": "after"}})

            received = {}
            for (room, peer_id, rpcs, datagrams, sockets, _), inbound_id, sender_id in zip(
                    listeners, inbound_ids, (p_id, a_id)):
                # A reconnect would show as a Joining status ahead of the message.
                rpc = await next_rpc_matching(rpcs, lambda r: "MessageReceived" in r or "RoomStatusChanged" in r)
                assert "MessageReceived" in rpc, rpc
                received[peer_id] = await datagrams_until_quiet(datagrams, sender_id)
                msg = await next_rpc_matching(sockets, lambda m: m.data == b"after")
                assert msg.socket.id == inbound_id
                assert room.own_peer_id == peer_id and room.dump()["join"] == "joined"

            # The plain listener from the plain peer, the sealed one from the sealed peer: the
            # tone's datagrams only (datagrams are not resent, so some may be missing), each of
            # which a decoder takes.
            for listener_id, sender_id in [(plain_id, p_id), (sealed_id, a_id)]:
                got = [d.data for d in received[listener_id] if d.peer_id == sender_id]
                expected = [stamped(d, sender_id) for d in tone]
                assert got and all(d in expected for d in got), (listener_id, [d.hex() for d in got])
                decoder = LumoDecoder(LumoAudioDecoderConfig(48000))
                for d in received[listener_id]:
                    if d.peer_id == sender_id:
                        decoder.push(d.data)
            # The plain listener gets the sealed peer's voice too, as sealed bytes: byte for
            # byte what the peer sent (a sealed peer puts its own id in before it seals), the
            # tone's among them.
            sent = [bytes.fromhex(h) for h in server.command(f"datagrams lobby {a_id}")["first"]]
            got = [d.data for d in received[plain_id] if d.peer_id == a_id]
            assert got and all(d in sent and SEALED_VOICE in d for d in got), [d.hex() for d in got]
            # The tone's: 27 bytes longer, the seal's marker (8), counter (1), bin head (2), tag (16).
            assert any(len(d) == len(tone[0]) + 27 for d in got), ([len(d) for d in got], [len(t) for t in tone])

    run(main())


def test_a_server_message_whose_values_do_not_read_or_show_costs_no_reconnect(server):
    """Whatever a peer sets reaches the others inside a server message, and the server relays a
    peer's "ChangeSelf" as it is: parameters nested too deep for the event's JSON, or for the
    reader, arrive as their MessagePack bytes; a record that does not read at all is dropped
    alone. The listener keeps its connection and its peer id, and the next message reads. Bytes
    that break the stream's framing are another matter: they cost a reconnect."""
    def text(s):
        return bytes([0xA0 | len(s)]) + s.encode()

    def peer_changed(peer, field, value):
        return b"\x81" + text("PeerChanged") + b"\x82" + text("peer_id") + bytes([peer]) + text(field) + value

    def nested(levels):
        return b"\x91" * levels + b"\x01"

    async def main():
        async with LumoConnectionPool() as pool:
            listener, (listener_id, _, _) = await join(pool, server, "values-listener")
            rpcs = listener.rpcs()
            await next_rpc_matching(rpcs, lambda r: "Joined" in r)
            records = [
                (peer_changed(9, "parameters", nested(126)), [0x91] * 126 + [0x01]),  # too deep for JSON
                (peer_changed(9, "tags", nested(600)), [0x91] * 600 + [0x01]),         # too deep to read
                (b"\x81" + text("PeerChanged") + nested(600), None),                  # does not read
            ]
            pong = b"\x81" + text("Pong") + b"\x81" + text("id") + b"\x07"
            # What the records can show; a reconnect would show as a status change.
            def watched(rpc):
                return bool({"PeerChanged", "Pong", "RoomStatusChanged"} & set(rpc))
            for record, shown in records:
                server.command(f"record lobby {listener_id} {(record + pong).hex()}")
                if shown is not None:
                    got = await next_rpc_matching(rpcs, watched)
                    assert list(got) == ["PeerChanged"], got
                    field = "parameters" if "parameters" in got["PeerChanged"] else "tags"
                    assert got["PeerChanged"] == {"peer_id": 9, field: shown}
                # Dropped alone: the next record is the next message, and no reconnect.
                assert await next_rpc_matching(rpcs, watched) == {"Pong": {"id": 7}}
            assert listener.own_peer_id == listener_id and listener.dump()["join"] == "joined"
            # Bytes that delimit no value (0xc1, which MessagePack never uses, where a record
            # starts), and heads that announce more than a record may hold (a string of 4 GiB,
            # an array or map of 2^32 - 1 entries, each entry at least a byte), break the stream
            # itself at once: the connection is lost and the room rejoins with a new peer id
            # (README: "What arrives on a room's streams"); what follows is never waited for.
            for head in ["c1", "db ffffffff", "dd ffffffff", "df ffffffff"]:
                broken = bytes.fromhex(head) + pong
                server.command(f"record lobby {listener.own_peer_id} {broken.hex()}")
                got = await next_rpc_matching(rpcs, watched)
                assert got == {"RoomStatusChanged": {"message": "connection lost", "status": "joining"}}, (head, got)
                gone = listener.own_peer_id
                rejoined = await next_rpc_matching(rpcs, lambda r: "Joined" in r)
                assert rejoined["Joined"]["own_peer_id"] not in (gone, None)
                assert listener.own_peer_id == rejoined["Joined"]["own_peer_id"]

    run(main())


def test_joined_reads_a_server_message_as_rpcs_shows_it(server):
    """A server message's name is its first key in sorted order, a repeated key with its last
    value: the join result that joined() gives is the one the "Joined" message carries exactly
    when rpcs() shows that message as a dict whose first key is "Joined", and otherwise stays as
    it was."""
    def joined(peer):
        return {"Joined": {"own_peer_id": peer, "room_id": f"room-{peer}", "customer": f"customer-{peer}"}}

    def server_message(*members):
        """A map of the (key, value) members in this order, a repeated key as often as given."""
        return bytes([0x80 | len(members)]) + b"".join(msgpack.packb(k) + msgpack.packb(v) for k, v in members)

    def member(peer):
        return ("Joined", joined(peer)["Joined"])

    cases = [
        # (the server message, the join result's own peer id afterwards; None: unchanged)
        (server_message(member(70)), 70),
        (server_message(member(71), ("Aaa", 1)), None),
        (server_message(("Zzz", {}), member(72)), 72),
        (server_message(member(73), member(74)), 74),
        (server_message(member(75), ("Joined", {"own_peer_id": 75})), None),
        (server_message(member(76), ("Join", [])), None),
        (server_message(("Joined0", {}), member(77), ("Pong", {"id": 1})), 77),
    ]

    room_name = unique_name("joined-as-rpcs")  # each message shown is the record injected

    async def main():
        async with LumoConnectionPool() as pool:
            listener, state = await join(pool, server, "joined-as-rpcs-listener", room_name)
            listener_id = state[0]
            rpcs = listener.rpcs()
            await next_rpc_matching(rpcs, lambda r: "Joined" in r)
            wrong = []
            for record, peer in cases:
                server.command(f"record {room_name} {listener_id} {record.hex()}")
                shown = await bounded(rpcs.__anext__())
                assert list(shown) == sorted(shown), shown
                # The join state is written before the message is queued.
                now = await bounded(listener.joined())
                if peer is not None:
                    assert next(iter(shown)) == "Joined" and shown["Joined"] == joined(peer)["Joined"], shown
                    state = (peer, f"room-{peer}", f"customer-{peer}")
                if now != state:
                    wrong.append((shown, now, state))
                    state = now
            assert not wrong, wrong

    run(main())


def test_joined_and_the_own_peer_id_read_a_server_message_alike(server):
    """The room's own bookkeeping reads a server message as rpcs() shows it, as joined() does:
    after each injected message, the own peer id (the one the room's datagrams carry) is the one
    joined() gives. An own peer id that does not fit 32 bits is no peer id: own_peer_id is None
    and joined() stays as it was, as for any "Joined" without a valid own peer id."""
    def body(peer):
        return {"own_peer_id": peer, "room_id": f"room-{peer}", "customer": f"customer-{peer}"}

    def server_message(*members):
        return bytes([0x80 | len(members)]) + b"".join(msgpack.packb(k) + msgpack.packb(v) for k, v in members)

    cases = [
        # (the server message, joined()'s own peer id afterwards, own_peer_id afterwards)
        (server_message(("Joined", body(70))), 70, 70),
        (server_message(("Joined", body(71)), ("Aaa", 1)), 70, 70),
        (server_message(("Zzz", {}), ("Joined", body(72))), 72, 72),
        (server_message(("Joined", body(73)), ("Joined", body(74))), 74, 74),
        (server_message(("Joined0", {}), ("Joined", body(79))), 79, 79),
        (server_message(("Joined", body(2**33))), 79, None),
        (server_message(("Joined", body(80))), 80, 80),
    ]

    async def main():
        async with LumoConnectionPool() as pool:
            listener, state = await join(pool, server, "joined-and-own-id-listener")
            rpcs = listener.rpcs()
            await next_rpc_matching(rpcs, lambda r: "Joined" in r)
            seen = []
            for record, joined_id, own_id in cases:
                server.command(f"record lobby {state[0]} {record.hex()}")
                await next_rpc_matching(rpcs, lambda r: "Joined" in r)
                now = await bounded(listener.joined())
                seen.append((now[0], listener.own_peer_id))
            assert seen == [(joined_id, own_id) for _, joined_id, own_id in cases]

    run(main())


@SIXTEEN_MIB_SLOW
def test_tags_a_lost_connection_took_are_not_counted_after_the_rejoin(server):
    """A server forgets a peer's tags and parameters with its connection: the rejoin's hello
    carries the user data alone. So after tags of 9 MB, a lost connection and a rejoin, user data
    of 9 MB is taken (a later joiner is told of it in a "PeerJoined" that a record holds, counted
    by python3-msgpack) and reaches the other peer; before the rejoin it is refused."""
    async def main():
        async with LumoConnectionPool() as pool:
            a, (a_id, _, _) = await join(pool, server, "tags-then-rejoin")
            b, _ = await join(pool, server, "tags-then-rejoin-watcher")
            a_rpcs, b_rpcs = a.rpcs(), b.rpcs()
            await next_rpc_matching(b_rpcs, is_message("PeerJoined", peer_id=a_id))
            a.send_rpc({"ChangeSelf": tags(9_000_000)})
            await next_rpc_matching(b_rpcs, is_message("PeerChanged", peer_id=a_id), timeout=TIMEOUT)
            both = peer_joined_length({"user_data": NINE_MB, **tags(9_000_000)})
            with pytest.raises(LumoError, match=state_too_long(both)):
                a.send_rpc({"ChangeSelf": {"user_data": NINE_MB}})
            server.command(f"drop lobby {a_id} quic")
            again = await next_rpc_matching(
                a_rpcs, lambda r: "Joined" in r and r["Joined"]["own_peer_id"] != a_id, timeout=TIMEOUT)
            rejoined = again["Joined"]["own_peer_id"]
            told = await next_rpc_matching(b_rpcs, is_message("PeerJoined", peer_id=rejoined), timeout=TIMEOUT)
            assert "tags" not in told["PeerJoined"]
            assert peer_joined_length({"user_data": NINE_MB}) <= RECORD_LIMIT
            assert a.send_rpc({"ChangeSelf": {"user_data": NINE_MB}}) is None
            changed = await next_rpc_matching(b_rpcs, is_message("PeerChanged", peer_id=rejoined), timeout=TIMEOUT)
            assert changed["PeerChanged"]["user_data"] == NINE_MB

    run(main())


def test_voice_keeps_coming_while_a_message_of_many_one_byte_values_arrives(server):
    """A peer's message made of one-byte values ([None] * n packs to about n bytes, so a record
    holds millions of them), as the server relays it: the listener's network thread reads it in
    one cheap pass, so another peer's voice, on the same thread, keeps arriving meanwhile (a
    generous bound, for a loaded machine and a sanitizer build), and the message arrives whole."""
    import msgpack
    values = 4_000_000
    # Seconds; what the old reading (a tree of the values, then of the event's text) took
    # several times over: about 2 s in a release build, 10 s and more in a sanitizer build.
    largest_gap = 5.0 if os.environ.get("LUMO_SANITIZE") else 1.2

    async def main():
        async with LumoConnectionPool() as listener_pool, LumoConnectionPool() as talker_pool:
            listener, (listener_id, _, _) = await join(listener_pool, server, "many-values-listener")
            talker, (talker_id, _, _) = await join(talker_pool, server, "many-values-talker")
            rpcs = listener.rpcs()
            voice = encoded_tone(blocks=5)[-1]
            arrivals = []

            async def talk():
                while True:
                    talker.send_datagram(voice)
                    await asyncio.sleep(0.02)

            async def listen():
                async for datagram in listener.datagrams():
                    if datagram.peer_id == talker_id:
                        arrivals.append(time.monotonic())

            tasks = [asyncio.ensure_future(talk()), asyncio.ensure_future(listen())]
            try:
                while len(arrivals) < 10:
                    await bounded(asyncio.sleep(0.05))
                nils = b"\xdd" + values.to_bytes(4, "big") + b"\xc0" * values
                record = msgpack.packb({"MessageReceived": {"sender_peer_id": talker_id, "message": nils}})
                sent = time.monotonic()
                await asyncio.get_running_loop().run_in_executor(
                    None, server.command, f"record lobby {listener_id} {record.hex()}")
                # Voice for at least 3 s after the send (the record has arrived by then), and on
                # until it has come steadily for a second again, or until a minute has passed.
                while time.monotonic() < sent + 60:
                    await asyncio.sleep(0.1)
                    now = time.monotonic()
                    if now >= sent + 3 and len([t for t in arrivals if t >= now - 1]) >= 25:
                        break
                times = [sent] + [t for t in arrivals if t > sent] + [time.monotonic()]
                gap = max(b - a for a, b in zip(times, times[1:]))
                assert gap < largest_gap, f"no voice for {gap:.1f} s"
                message = await next_rpc_matching(rpcs, lambda r: "MessageReceived" in r)
                assert message == {"MessageReceived": {"sender_peer_id": talker_id, "message": [None] * values}}
            finally:
                for task in tasks:
                    task.cancel()
                await asyncio.gather(*tasks, return_exceptions=True)

    run(main())


# ---------------------------------------------------------------------------------------------
# Reconnect and close

def test_dropped_connection_rejoins_and_close_ends_everything(server):
    async def main():
        async with LumoConnectionPool() as pool:
            a, (a_id, _, _) = await join(pool, server, "dropper")
            rpcs = a.rpcs()
            await next_rpc_matching(rpcs, lambda r: "Joined" in r)  # the first join
            server.command(f"drop lobby {a_id} quic")
            joining = await next_rpc_matching(rpcs, lambda r: r.get("RoomStatusChanged", {}).get("status") == "joining")
            assert joining["RoomStatusChanged"]["message"]
            rejoined = await next_rpc_matching(rpcs, lambda r: "Joined" in r)
            new_id = rejoined["Joined"]["own_peer_id"]
            own, room_id, _ = await bounded(a.joined())
            assert own == new_id and room_id == "lobby"
            a.close()
            rest = await drain(rpcs)
            assert rest[-1] == {"RoomStatusChanged": {"message": "room closed by user request", "status": "closed"}}
            assert await drain(a.datagrams()) == []
            with pytest.raises(LumoError, match="^failed to join room: room closed by user request$"):
                await bounded(a.joined())
            assert await closed_queue(a)

    run(main())


# ---------------------------------------------------------------------------------------------
# Sockets

def test_sockets(server):
    async def main():
        async with LumoConnectionPool() as pool:
            a, (a_id, _, _) = await join(pool, server, "sock-a")
            b, (b_id, _, _) = await join(pool, server, "sock-b")
            a_in, b_in = a.sockets(), b.sockets()
            # Reliable: the inbound socket shows up with its first message and is answered on it.
            out = a.create_socket(b_id, priority=3, label=9)
            assert repr(out) == f"LumoSocket(id={out.id}, remote_peer_id={b_id}, kind=0, inbound=false)"
            out.send(b"ping")
            out.send(b"")
            msg = await bounded(b_in.__anext__())
            assert msg.data == b"ping"
            inbound = msg.socket
            info = inbound.info
            assert info.is_inbound is True and info.kind is LumoSocketType.Reliable
            assert info.remote_peer_id == a_id and info.priority == 3 and info.label == 9
            assert msg.socket.id == inbound.id and msg.socket is not inbound
            assert repr(msg) == f"LumoSocketMessage(socket_id={inbound.id}, peer_id={a_id}, len=4)"
            assert (await bounded(b_in.__anext__())).data == b""
            inbound.send(b"pong")
            reply = await bounded(a_in.__anext__())
            assert reply.data == b"pong" and reply.socket.id == out.id
            # A multi-megabyte message arrives whole; the unsent count returns to 0.
            big = bytes(range(256)) * 8192
            out.send(big)
            assert (await bounded(b_in.__anext__())).data == big
            assert await until(lambda: out.info.unsent_bytes == 0)
            # Unreliable messages.
            dgram = a.create_socket(b_id, LumoSocketType.Unreliable)
            assert dgram.info.kind is LumoSocketType.Unreliable and dgram.info.unsent_bytes == 0
            for _ in range(5):  # unreliable: some may be lost, one is enough
                dgram.send(b"fire")
            got = await bounded(b_in.__anext__())
            assert got.data == b"fire" and got.socket.info.kind is LumoSocketType.Unreliable
            # Oversized messages fail.
            with pytest.raises(LumoError, match=r"^message can be at most \d+ bytes long$"):
                dgram.send(b"x" * 70000)
            with pytest.raises(LumoError, match="^message can be at most 10485760 bytes long$"):
                out.send(b"x" * 10485761)
            # After close(), and after a reconnect, sends fail.
            out.close()
            out.close()
            with pytest.raises(LumoError, match="^socket closed$"):
                out.send(b"late")
            again = a.create_socket(b_id)
            rpcs = a.rpcs()
            await next_rpc_matching(rpcs, lambda r: "Joined" in r)  # the first join
            server.command(f"drop lobby {a_id} quic")
            await next_rpc_matching(rpcs, lambda r: r.get("RoomStatusChanged", {}).get("status") == "joining")
            await next_rpc_matching(rpcs, lambda r: "Joined" in r)
            for s in (again, dgram):
                with pytest.raises(LumoError, match="^socket closed$"):
                    s.send(b"after reconnect")

    run(main())


def peer_stream_message(stream, length):
    """The message of stream `stream` of the room server's `streams` control: byte i is
    (7 * stream + i) mod 251."""
    start = 7 * stream % 251
    cycle = bytes(range(251))
    return ((cycle[start:] + cycle[:start]) * (length // 251 + 1))[:length]


def test_socket_messages_past_the_budget_are_stopped_and_later_ones_arrive(server):
    """Ten peers' socket messages of 10 MiB, each cut short on a stream that stays open: the
    client takes as many as its 64 MiB for unfinished messages hold (six) and stops the other
    streams; the room stays on its connection, and later messages arrive whole on sockets()."""
    async def main():
        async with LumoConnectionPool() as pool:
            room, (peer, _, _) = await join(pool, server, "cut-short")
            sockets = room.sockets()
            # 1.5 MiB of each: more than a stream's transport window, so only what the client
            # reads is acknowledged.
            flood = await asyncio.to_thread(server.command, f"streams lobby {peer} message 10 10485760 1572864")
            assert flood["settled"] and flood["opened"] == 10, flood
            assert flood["stopped"] == 4, flood
            later = await asyncio.to_thread(server.command, f"streams lobby {peer} message 3 100000 100000 finish")
            assert later["settled"] and later["stopped"] == 0, later
            got = [await bounded(sockets.__anext__()) for _ in range(3)]
            got.sort(key=lambda m: m.socket.info.remote_peer_id)
            for k, message in enumerate(got):
                assert message.socket.info.remote_peer_id == 1000 + k
                assert message.data == peer_stream_message(k, 100000)
            mine = [p for p in server.command("peers")["peers"] if p["user"] == "cut-short"]
            assert [(p["peer_id"], p["present"]) for p in mine] == [(peer, True)]

    run(main())


# ---------------------------------------------------------------------------------------------
# Encrypted rooms

def open_sealed(sealed, prefix_len):
    """Opens a sealed item with python3-cryptography: `prefix_len` bytes in front of the
    counter, then the counter, the bin length, the ciphertext and the tag."""
    i = prefix_len
    marker = sealed[i]
    if marker < 0x80:
        counter, i = marker, i + 1
    else:
        size = {0xCC: 1, 0xCD: 2, 0xCE: 4}[marker]
        counter, i = int.from_bytes(sealed[i + 1:i + 1 + size], "big"), i + 1 + size
    size = {0xC4: 1, 0xC5: 2, 0xC6: 4}[sealed[i]]
    length = int.from_bytes(sealed[i + 1:i + 1 + size], "big")
    i += 1 + size
    assert len(sealed) == i + length
    return counter, sealed[:i], sealed[i:]


def aes_open(key, kind, counter, aad, body):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    nonce = struct.pack("<I", counter) + bytes([0, kind + 1]) + bytes(6)
    return AESGCM(key).decrypt(nonce, body, aad)


def peer_key(password, salt):
    import hashlib
    master = hashlib.pbkdf2_hmac("sha256", password, MASTER_KEY_SALT, 600000, 32)
    return hashlib.pbkdf2_hmac("sha256", master, salt, 600, 32)


def test_encrypted_room(server):
    room_name = unique_name("encrypted")  # the first datagram b gets is a's

    async def main():
        async with LumoConnectionPool() as pool:
            ca, cb, cw = LumoCipher("pw"), LumoCipher(b"pw"), LumoCipher("wrong")
            a, (a_id, _, _) = await join(pool, server, "enc-a", room_name, user_data={"secret": "a"}, cipher=ca)
            b, (b_id, _, _) = await join(pool, server, "enc-b", room_name, user_data={"secret": "b"}, cipher=cb)
            a_rpcs, b_rpcs = a.rpcs(), b.rpcs()
            seen = await next_rpc_matching(a_rpcs, is_message("PeerJoined", peer_id=b_id))
            assert seen["PeerJoined"]["user_data"] == {"secret": "b"}
            assert ca.peer_status(b_id) == LumoCryptoPeerStatus.Encrypted
            seen = await next_rpc_matching(b_rpcs, is_message("PeerJoined", peer_id=a_id))
            assert seen["PeerJoined"]["user_data"] == {"secret": "a"}
            assert cb.peer_status(a_id) == LumoCryptoPeerStatus.Encrypted
            # Messages and voice pass sealed.
            a.send_rpc({"SendMessage": {"peer_ids": [], "message": {"m": "sealed hello"}}})
            got = await next_rpc_matching(b_rpcs, is_message("MessageReceived", sender_peer_id=a_id))
            assert got["MessageReceived"]["message"] == {"m": "sealed hello"}
            packets = encoded_tone(blocks=10)
            for data in packets:
                a.send_datagram(data)
            d = await bounded(b.datagrams().__anext__())
            assert d.peer_id == a_id and sender_of(d.data) == a_id
            # What the server relayed is sealed: python3-cryptography opens it with the key
            # derived from the password and the salt in a's sealed user data.
            ca.set_password("pw")  # the own user data is re-sent, sealed, with a new salt
            await next_rpc_matching(b_rpcs, is_message("PeerChanged", peer_id=a_id))
            calls = [json.loads(t) for t in server.command(f"calls {room_name} {a_id}")["calls"]]
            user_data = bytes([x for x in calls if "ChangeSelf" in x][-1]["ChangeSelf"]["user_data"])
            assert user_data[:8] == b"LUMO\x01Qev" and user_data[8:11] == b"\x93\xc4\x20"
            salt = user_data[11:43]
            key = peer_key(b"pw", salt)
            counter, aad, body = open_sealed(user_data, 43)
            import msgpack
            assert msgpack.unpackb(aes_open(key, 1, counter, aad, body)) == {"secret": "a"}
            message = bytes([x for x in calls if "SendMessage" in x][-1]["SendMessage"]["message"])
            assert message[:9] == b"LUMO\x01Qev\x92"
            # (that message was sealed with the salt before the password change)
            a.send_rpc({"SendMessage": {"peer_ids": [], "message": "second"}})
            await next_rpc_matching(b_rpcs, is_message("MessageReceived", sender_peer_id=a_id))
            calls = [json.loads(t) for t in server.command(f"calls {room_name} {a_id}")["calls"]]
            message = bytes([x for x in calls if "SendMessage" in x][-1]["SendMessage"]["message"])
            counter, aad, body = open_sealed(message, 9)
            assert msgpack.unpackb(aes_open(key, 2, counter, aad, body)) == "second"
            for data in packets:
                a.send_datagram(data)
            def relayed():
                return server.command(f"datagrams {room_name} {a_id}")
            await until(lambda: relayed()["count"] >= 2 * len(packets))  # loopback loses none
            last = bytes.fromhex(relayed()["first"][-1])  # sealed under the new salt
            marker = last.index(b"\x81\x06\x93\xceLUMO")
            counter, aad, body = open_sealed(last[1:], marker - 1 + 8)
            plain = aes_open(key, 0, counter, aad, body)
            assert plain in [p[marker:] for p in packets]  # the audio packet map, byte for byte
            # A wrong password: PasswordMismatch, and nothing gets through.
            w, (w_id, _, _) = await join(pool, server, "enc-w", room_name, user_data={"secret": "w"}, cipher=cw)
            w_rpcs = w.rpcs()
            await next_rpc_matching(a_rpcs, is_message("PeerJoined", peer_id=w_id))
            assert ca.peer_status(w_id) == LumoCryptoPeerStatus.PasswordMismatch
            await next_rpc_matching(w_rpcs, is_message("PeerJoined", peer_id=a_id))
            assert cw.peer_status(a_id) == LumoCryptoPeerStatus.PasswordMismatch
            w_datagrams = w.datagrams()
            a.send_rpc({"SendMessage": {"peer_ids": [w_id], "message": "not for you"}})
            for data in packets:
                a.send_datagram(data)
            assert await datagram_senders(w_datagrams, 0.5) == []
            # set_password recovers: PeerChanged for the peers that became readable.
            cw.set_password("pw")
            changed = await next_rpc_matching(w_rpcs, is_message("PeerChanged", peer_id=a_id))
            assert changed["PeerChanged"]["user_data"] == {"secret": "a"}
            assert cw.peer_status(a_id) == LumoCryptoPeerStatus.Encrypted
            a.send_rpc({"SendMessage": {"peer_ids": [w_id], "message": "now you"}})
            got = await next_rpc_matching(w_rpcs, is_message("MessageReceived", sender_peer_id=a_id))
            assert got["MessageReceived"]["message"] == "now you"  # "not for you" never arrived
            # A plain client's datagrams are dropped by the encrypted ones.
            p, (p_id, _, _) = await join(pool, server, "plain", room_name)
            for data in encoded_tone(blocks=5):
                p.send_datagram(data)
            assert p_id not in await datagram_senders(b.datagrams(), 0.5)
            assert cb.peer_status(p_id) == LumoCryptoPeerStatus.PasswordMismatch  # plain in an encrypted room

    run(main())


# ---------------------------------------------------------------------------------------------
# Lifecycle

@pytest.mark.parametrize("how", ["async with", "release"])
def test_pool_end_ends_joined_rooms_and_the_thread(server, how):
    async def main():
        before = wait_for_threads(0)
        pool = LumoConnectionPool()
        a, _ = await join(pool, server, "life-a")
        b, _ = await join(pool, server, "life-b")
        reads = [asyncio.ensure_future(drain(r.rpcs())) for r in (a, b)]
        reads += [asyncio.ensure_future(drain(r.datagrams())) for r in (a, b)]
        await asyncio.sleep(0.1)
        if how == "async with":
            async with pool:
                pass
        else:
            del pool  # its last holder lets it go
        for read in reads:
            await bounded(read)
        for r in (a, b):
            with pytest.raises(LumoError, match="^failed to join room: connection pool has been shut down$"):
                await bounded(r.joined())
        assert wait_for_threads(before) == before

    run(main())


@pytest.mark.parametrize("how", ["shutdown", "async with", "release"])
def test_pool_shutdown_closes_joined_rooms_without_a_reconnect(server, how):
    """A joined room goes straight to "closed" when its pool shuts down: no "joining" for a
    reconnect that never comes."""
    def status_of(rpc):
        return rpc.get("RoomStatusChanged")

    async def main():
        pool = LumoConnectionPool()
        rooms = [(await join(pool, server, f"straight-{i}"))[0] for i in range(3)]
        streams = [room.rpcs() for room in rooms]
        for stream in streams:
            await next_rpc_matching(stream, lambda rpc: (status_of(rpc) or {}).get("status") == "joined")
        if how == "shutdown":
            pool.shutdown()
        elif how == "async with":
            async with pool:
                pass
        else:
            del pool  # its last holder lets it go, without a shutdown
        for stream in streams:
            statuses = [status_of(rpc) for rpc in await drain(stream) if status_of(rpc)]
            assert statuses == [{"message": "connection pool has been shut down", "status": "closed"}]

    run(main())


def test_a_peers_user_data_too_deep_for_json_arrives_as_its_bytes(server):
    """A peer's user data reaches the others inside an event, two levels down: nested as deep as
    a join takes (126 levels), the event would be too deep for the JSON reader and fail the
    listener's rpcs(). It arrives as its MessagePack bytes instead, and the stream goes on."""
    def nested(levels):
        value = 1
        for _ in range(levels):
            value = [value]
        return value

    async def main():
        async with LumoConnectionPool() as pool:
            listener, _ = await join(pool, server, "deep-listener")
            rpcs = listener.rpcs()
            _, (shallow_id, _, _) = await join(pool, server, "deep-125", user_data=nested(125))
            deep, (deep_id, _, _) = await join(pool, server, "deep-126", user_data=nested(126))
            seen = await next_rpc_matching(rpcs, is_message("PeerJoined", peer_id=shallow_id))
            assert seen["PeerJoined"]["user_data"] == nested(125)
            seen = await next_rpc_matching(rpcs, is_message("PeerJoined", peer_id=deep_id))
            assert seen["PeerJoined"]["user_data"] == [0x91] * 126 + [0x01]
            deep.send_rpc({"SendMessage": {"peer_ids": [], "message": "still here"}})
            got = await next_rpc_matching(rpcs, is_message("MessageReceived", sender_peer_id=deep_id))
            assert got["MessageReceived"]["message"] == "still here"

    run(main())
