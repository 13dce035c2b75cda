"""Rooms without a room server: the classes, join_room's wiring, the join state and streams of
rooms that fail, close or lose their pool, cancel-safe reads, and the bound cipher."""
import asyncio
import gc
import inspect
import json
import os

import pytest

from audio_helpers import BLOCK, tone
from lumo_voice import (LumoAudioEncoderConfig, LumoCipher, LumoConnectionPool, LumoDatagram, LumoDatagramStream,
                        LumoEncoder, LumoError, LumoRoom, LumoRpcStream, LumoSocket, LumoSocketStream,
                        LumoSocketType)
from room_helpers import (JOIN_HELLO_LIMIT, RECORD_LIMIT, at_length, bounded, closed_port_gateway, closed_queue, drain,
                          flooding_gateway, join_hello_length, join_hello_too_long, message_too_long, packed_length,
                          platform_identifier, relayed_length, room_token, run_program, sent_record_length,
                          silent_gateway, too_long, user_data_too_long, wait_for_threads)


def run(coro):
    return asyncio.run(coro)


def status(name, message):
    return {"RoomStatusChanged": {"message": message, "status": name}}


# ---------------------------------------------------------------------------------------------
# Shapes

SIGNATURES = {
    "joined": "($self)",
    "send_datagram": "($self, data)",
    "send_rpc": "($self, rpc)",
    "set_channel_masks": "($self, masks, reset=True)",
    "close": "($self)",
    "datagrams": "($self)",
    "rpcs": "($self)",
    "create_socket": "($self, remote_peer_id, kind=..., priority=0, label=0)",
    "sockets": "($self)",
    "dump": "($self)",
    "__enter__": "($self)",
    "__exit__": "($self, _exc_type, _exc_val, _exc_tb)",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_room_method_signatures(name, signature):
    assert getattr(LumoRoom, name).__text_signature__ == signature


def test_room_docs():
    assert LumoRoom.__doc__.startswith("LUMO room for voice chat communication.")
    assert LumoRoom.dump.__doc__.endswith("parameters is redacted, everything else is verbatim.")
    assert LumoRoom.id.__doc__ == "Get the room's unique reference ID."
    assert LumoDatagram.__doc__.startswith("A voice datagram received from a peer.")
    assert LumoDatagramStream.__doc__ == "Async iterator over incoming datagrams."
    assert LumoRpcStream.__doc__ == "Async iterator over incoming RPCs, each a dict with the event name as its only key."
    assert LumoSocketStream.__doc__ == "Async iterator over incoming socket messages."
    assert LumoSocket.send.__text_signature__ == "($self, data)"


# ---------------------------------------------------------------------------------------------
# join_room's wiring, seen through dump()

def test_dump_before_the_join():
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                room = pool.join_room(gateway, token="secret-token", room_name="lobby", user_data={"n": 1},
                                      parameters={"p": True}, channel_masks={0: 3})
                dump = room.dump()
                assert list(dump) == ["cipher", "gateway", "hello", "id", "is_closed", "join", "own_peer_id",
                                      "server_address"]
                assert dump["cipher"] is False
                assert dump["gateway"] == "https://" + gateway
                assert dump["id"] == room.id
                assert dump["join"] == "pending"
                assert dump["own_peer_id"] is None and dump["server_address"] is None
                hello = dump["hello"]
                assert hello["token"] == "<redacted>"
                assert hello["room_id"] == "lobby" and room.name == "lobby"
                assert hello["parameters"] == {"p": True}
                assert hello["channel_masks"] == [[0, 3]]
                assert hello["platform_identifiers"] == ["kilup-2.0.0", platform_identifier()]
                assert bytes(hello["user_data"]) == b"\x81\xa1n\x01"  # packed MessagePack
                assert room.own_peer_id is None and room.customer is None and room.stats is None
                assert "secret-token" not in repr(dump)

    run(main())


def test_authorization_keeps_its_platform_identifiers_and_ignores_the_fields():
    async def main():
        async with LumoConnectionPool() as pool:
            room = pool.join_room(closed_port_gateway(), token=None, room_name="ignored",
                                  authorization={"token": "t", "platform_identifiers": ["app-1"]})
            hello = room.dump()["hello"]
            assert hello["platform_identifiers"] == ["app-1", "kilup-2.0.0", platform_identifier()]
            assert "room_id" not in hello

    run(main())


GATEWAYS = [
    ("gw.invalid", "https://gw.invalid"),
    ("gw.invalid:8443", "https://gw.invalid:8443"),
    ("http://gw.invalid:80/rpc", "http://gw.invalid:80/rpc"),
    ("https://user:hunter2@gw.invalid/rpc?key=hunter2", "https://user:<redacted>@gw.invalid/rpc?<redacted>"),
]


@pytest.mark.parametrize("given, shown", GATEWAYS)
def test_gateway_normalised_and_redacted(given, shown):
    async def main():
        async with LumoConnectionPool() as pool:
            room = pool.join_room(given, token="t")
            assert room.dump()["gateway"] == shown

    run(main())


def test_room_ids_are_distinct():
    async def main():
        async with LumoConnectionPool() as pool:
            a = pool.join_room(closed_port_gateway(), token="t")
            b = pool.join_room(closed_port_gateway(), token="t")
            assert a.id != b.id and a.id > 0 and b.id > 0

    run(main())


# ---------------------------------------------------------------------------------------------
# Rooms that fail, close or lose their pool

def test_join_against_a_closed_port_fails_and_ends_the_streams():
    async def main():
        async with LumoConnectionPool() as pool:
            room = pool.join_room(closed_port_gateway(), token=room_token())
            with pytest.raises(LumoError) as info:
                await bounded(room.joined())
            reason = str(info.value)
            assert reason.startswith("failed to join room: ")
            rpcs = await drain(room.rpcs())
            assert rpcs[0] == status("joining", "initial connect")
            assert rpcs[-1] == status("closed", reason[len("failed to join room: "):])
            assert all(r["RoomStatusChanged"]["status"] == "joining" for r in rpcs[1:-1])
            assert await drain(room.datagrams()) == []
            assert await drain(room.sockets()) == []
            # The answer reflects the state at the time of the call.
            with pytest.raises(LumoError, match="^failed to join room: "):
                await bounded(room.joined())
            assert await closed_queue(room)
            assert room.dump()["join"] == "failed: " + reason[len("failed to join room: "):]

    run(main())


# Joins through the gateway argv[1] with the token argv[2]; prints what joined() failed with, the
# room's last status and how far the process's resident memory grew meanwhile (its peak, in kB).
JOIN_AND_MEASURE = r'''
import asyncio, json, os, sys
from lumo_voice import LumoConnectionPool, LumoError

def memory_kb(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

async def main():
    async with LumoConnectionPool() as pool:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from here
        before = memory_kb("VmRSS")
        room = pool.join_room(sys.argv[1], token=sys.argv[2])
        try:
            await asyncio.wait_for(room.joined(), float(os.environ["LUMO_TEST_TIMEOUT"]))
            failure = None
        except LumoError as e:
            failure = str(e)
        rpcs = [r async for r in room.rpcs()]
        print(json.dumps({"failure": failure, "last": rpcs[-1], "growth_kb": memory_kb("VmHWM") - before}))

asyncio.run(main())
'''


def test_a_gateway_reply_that_never_ends_fails_the_join_within_bounded_memory(tmp_path):
    """A gateway that streams its reply forever: the client keeps at most 1 MiB of it (README),
    then the join fails as for a reply that is no JSON, naming the limit; the process lives, and
    its memory grows by about that much, not by what the gateway sends."""
    cap = 256 * 1024 * 1024  # what the gateway sends at most: a client that keeps it all grows by that
    with flooding_gateway(str(tmp_path), cap) as (url, ca_file, sent):
        done = run_program(JOIN_AND_MEASURE, url, room_token(), env={"SSL_CERT_FILE": ca_file})
        assert done.returncode == 0, done.stderr
        assert sent() < cap  # the client went away
    result = json.loads(done.stdout.splitlines()[-1])
    reason = "gateway returned invalid json; reply longer than 1048576 bytes"
    assert result["failure"] == "failed to join room: " + reason
    assert result["last"] == status("closed", reason)
    assert result["growth_kb"] < 32 * 1024, result


def test_close_before_the_join():
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                room = pool.join_room(gateway, token=room_token())
                waiting = asyncio.ensure_future(room.joined())
                room.close()
                room.close()  # a second close does nothing more
                with pytest.raises(LumoError, match="^failed to join room: room closed by user request$"):
                    await bounded(waiting)
                rpcs = await drain(room.rpcs())
                assert rpcs[-1] == status("closed", "room closed by user request")
                with pytest.raises(LumoError, match="^failed to join room: room closed by user request$"):
                    await bounded(room.joined())
                room.close()  # on a room that ended: nothing happens
                room.send_rpc({"Ping": {"id": 1}})  # dropped without an error
                room.send_datagram(b"\x00\x01\x00\x90")

    run(main())


def test_with_block_closes_the_room_and_binds_none():
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                room = pool.join_room(gateway, token=room_token())
                with pytest.raises(ValueError):
                    with room as bound:
                        assert bound is None
                        raise ValueError("inside")
                with pytest.raises(LumoError, match="room closed by user request"):
                    await bounded(room.joined())

    run(main())


@pytest.mark.parametrize("how", ["shutdown", "aexit", "release"])
def test_pool_end_closes_every_open_room(how):
    """Pending joined() calls fail and every stream ends; nothing waits forever, and the wait for
    the network thread holds nothing that it or a bridge worker needs."""
    async def main():
        before = wait_for_threads(0)
        with silent_gateway() as gateway:
            pool = LumoConnectionPool()
            rooms = [pool.join_room(gateway, token=room_token()) for _ in range(3)]
            joins = [asyncio.ensure_future(r.joined()) for r in rooms]
            reads = []
            for r in rooms:
                reads += [asyncio.ensure_future(drain(r.rpcs())), asyncio.ensure_future(drain(r.datagrams())),
                          asyncio.ensure_future(drain(r.sockets()))]
            await asyncio.sleep(0.2)  # the joins are under way, the reads wait
            if how == "shutdown":
                pool.shutdown()
            elif how == "aexit":
                assert await pool.__aexit__(None, None, None) is False
            else:
                del pool
                gc.collect()
            for join in joins:
                with pytest.raises(LumoError, match="^failed to join room: connection pool has been shut down$"):
                    await bounded(join)
            for read in reads:
                items = await bounded(read)
                assert all("RoomStatusChanged" in i for i in items if isinstance(i, dict))
            for r in rooms:
                assert r.dump()["join"] == "failed: connection pool has been shut down"
        assert wait_for_threads(before) == before

    run(main())


def test_leaving_async_with_ends_every_room_and_its_thread():
    async def main():
        before = wait_for_threads(0)
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                room = pool.join_room(gateway, token=room_token())
                assert wait_for_threads(before + 1) == before + 1
            rpcs = await drain(room.rpcs())
            assert rpcs[-1] == status("closed", "connection pool has been shut down")
        # The pool's thread has finished its work when shutdown returns; the system may take
        # a moment longer to take the exited thread off its list.
        assert wait_for_threads(before) == before

    run(main())


def test_released_room_ends_its_surviving_streams():
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                room = pool.join_room(gateway, token=room_token())
                rpcs, datagrams = room.rpcs(), room.datagrams()
                first = await bounded(rpcs.__anext__())
                assert first == status("joining", "initial connect")
                del room
                gc.collect()
                assert await drain(datagrams) == []
                rest = await drain(rpcs)
                assert all("RoomStatusChanged" in r for r in rest)

    run(main())


# ---------------------------------------------------------------------------------------------
# Reads

def test_cancelled_reads_lose_nothing():
    """Reads cancelled at every point of their life: each item still reaches exactly one read,
    in order."""
    async def main():
        async with LumoConnectionPool() as pool:
            room = pool.join_room(closed_port_gateway(), token=room_token())
            with pytest.raises(LumoError):
                await bounded(room.joined())
            stream = room.rpcs()
            got = []
            for i in range(60):
                fut = stream.__anext__()
                for _ in range(i % 4):
                    await asyncio.sleep(0)
                if i % 5 == 4:
                    try:
                        got.append(await asyncio.wait_for(fut, 0.0005 * (i % 3)))
                    except asyncio.TimeoutError:
                        pass
                    except StopAsyncIteration:
                        break
                elif not fut.cancel():  # it had its item already: the item is ours
                    try:
                        got.append(fut.result())
                    except StopAsyncIteration:
                        break
            got += await drain(stream)
            assert got[0] == status("joining", "initial connect")
            assert got[-1]["RoomStatusChanged"]["status"] == "closed"
            assert sum(1 for r in got if r["RoomStatusChanged"]["status"] == "closed") == 1
            assert len(got) >= 3

    run(main())


def test_several_stream_objects_share_one_queue():
    async def main():
        async with LumoConnectionPool() as pool:
            room = pool.join_room(closed_port_gateway(), token=room_token())
            a, b = room.rpcs(), room.rpcs()
            items = await bounded(asyncio.gather(drain(a), drain(b)))
            merged = items[0] + items[1]
            assert sum(1 for r in merged if r == status("joining", "initial connect")) == 1
            assert sum(1 for r in merged if r["RoomStatusChanged"]["status"] == "closed") == 1

    run(main())


def test_awaitables_need_a_running_loop():
    pool = LumoConnectionPool()
    try:
        room = pool.join_room(closed_port_gateway(), token="t")
        with pytest.raises(RuntimeError):
            room.joined()
        for stream in (room.rpcs(), room.datagrams(), room.sockets()):
            assert stream.__aiter__() is stream
            with pytest.raises(RuntimeError):
                stream.__anext__()
    finally:
        pool.shutdown()


# ---------------------------------------------------------------------------------------------
# Argument checks and sends before the join

ROOM_ARG_ERRORS = [
    ("send_datagram", (bytearray(b"\x00"),), TypeError, "'bytearray' object cannot be converted to 'PyBytes'"),
    ("send_datagram", (memoryview(b"\x00"),), TypeError, "'memoryview' object cannot be converted to 'PyBytes'"),
    ("set_channel_masks", ([1],), TypeError, "'list' object cannot be converted to 'PyDict'"),
    ("set_channel_masks", ({-1: 1},), OverflowError, "out of range integral type conversion attempted"),
    ("set_channel_masks", ({1: 2**64},), OverflowError, None),
    ("set_channel_masks", ({1: 1}, 1), TypeError, "'int' object cannot be converted to 'PyBool'"),
    ("send_rpc", (object(),), TypeError, None),
    ("create_socket", (2**32,), OverflowError, "out of range integral type conversion attempted"),
    ("create_socket", (1, 0), TypeError, "'int' object is not an instance of 'LumoSocketType'"),
    ("create_socket", (1, LumoSocketType.Reliable, 2**31), OverflowError,
     "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("method, args, exc, message", ROOM_ARG_ERRORS)
def test_room_argument_errors(method, args, exc, message):
    pool = LumoConnectionPool()
    try:
        room = pool.join_room(closed_port_gateway(), token="t")
        with pytest.raises(exc) as info:
            getattr(room, method)(*args)
        if message is not None:
            assert str(info.value) == message
    finally:
        pool.shutdown()


def test_sends_before_the_join_pass_unread():
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                room = pool.join_room(gateway, token=room_token())
                # A datagram claiming sender 7 is refused only once the own peer id is known:
                # before, it reaches the room as it is, which reads its position from it.
                encoder = LumoEncoder(LumoAudioEncoderConfig(), 7)
                encoder.set_position(1.5, -2.0, 0.25, 3)
                encoder.push(tone(BLOCK))
                claims_seven = encoder.pop()[0]
                assert claims_seven[2] == 7
                assert room.send_datagram(claims_seven) is None
                assert room.dump()["hello"]["positions"] == [
                    {"x": {"bits": 24}, "y": {"bits": -32}, "z": {"bits": 4}, "channel": 3}]
                room.send_datagram(bytes([0, 1, 7, 0x90, 0x80]))
                room.send_datagram(b"")
                room.send_rpc({"Ping": {"id": 1}})
                room.set_channel_masks({})
                room.set_channel_masks({0: 1}, reset=False)

    run(main())


# The most a cipher's seal adds to user data and to a message.
USER_DATA_SEAL = 72
MESSAGE_SEAL = 35


def message(n):
    # Its JSON text is a few bytes longer than its record: the record's length counts. Three
    # receivers named with the longest ids make the record one byte longer than the message's
    # relay (which names the sender alone), so the record's limit is the one met first.
    return {"SendMessage": {"peer_ids": [2**32 - 1] * 3, "message": "x" * n}}


def tags_beside_user_data(n):
    # The tags fill the record: user data that long would not fit the join hello.
    return {"ChangeSelf": {"user_data": {"name": "ada"}, "tags": ["x" * n]}}


# A ChangeSelf's relay ("PeerChanged") names the sender: 14 bytes longer than its record for the
# longest peer id, so a ChangeSelf whose record is as long as a reader takes is refused for it.
CHANGE_RELAY_OVER = (rf"^change of {RECORD_LIMIT + 14} bytes as relayed in PeerChanged is too large; at most "
                     rf"{RECORD_LIMIT} bytes fit in one record of the room stream$")


@pytest.mark.parametrize("make, with_cipher, seal, at_limit",
                         [(message, False, 0, None), (tags_beside_user_data, True, USER_DATA_SEAL, CHANGE_RELAY_OVER)],
                         ids=["plain message", "user data with a cipher"])
def test_a_command_whose_record_is_longer_than_a_reader_takes_is_refused(make, with_cipher, seal, at_limit):
    """A server drops a peer that sends a record longer than its reader takes, so send_rpc
    refuses such a command and queues nothing. A record of exactly the limit passes (unless a
    longer record that relays it is refused), one byte more is refused, counted as the room
    writes the record: with a cipher bound, for the longest seal (also before a password is set:
    one may be set before the room sends)."""
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                cipher = LumoCipher() if with_cipher else None
                room = pool.join_room(gateway, token=room_token(), cipher=cipher)
                if at_limit is None:
                    assert room.send_rpc(at_length(make, RECORD_LIMIT, seal)) is None
                else:
                    with pytest.raises(LumoError, match=at_limit):
                        room.send_rpc(at_length(make, RECORD_LIMIT, seal))
                with pytest.raises(LumoError, match=too_long(RECORD_LIMIT + 1)):
                    room.send_rpc(at_length(make, RECORD_LIMIT + 1, seal))

    run(main())


def user_data_at(token, length, seal):
    """User data whose join hello (the token, the user data and the platform identifiers) is
    `length` bytes long, with a cipher's longest seal of `seal` bytes."""
    return at_length(lambda n: {"name": "x" * n}, length, seal,
                     measure=lambda data, seal: join_hello_length({"token": token, "user_data": data}, seal))


@pytest.mark.parametrize("by", ["join_room", "ChangeSelf"])
@pytest.mark.parametrize("with_cipher", [False, True], ids=["plain", "with a cipher"])
def test_user_data_whose_join_hello_leaves_a_rejoin_no_room_is_refused_at_once(by, with_cipher):
    """Every join sends the user data in the join hello, one record of the room stream: a hello
    a server cannot read ends the connection unanswered, after the whole record was sent, and
    the room would try again without end. So join_room and a ChangeSelf refuse at once user data
    whose hello would leave no room for what a rejoin's hello may carry beyond it (a new token
    from the gateway), and queue or make nothing. A hello of exactly the limit passes, one byte
    more is refused, counted as the room writes the hello (by python3-msgpack: the user data
    packed, with a cipher for the longest seal, beside the token and the platform identifiers);
    the refusal says how much user data fits. A cipher of a refused join stays unbound."""
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                token = room_token()
                seal = USER_DATA_SEAL if with_cipher else 0
                fits, over = (user_data_at(token, JOIN_HELLO_LIMIT + extra, seal) for extra in (0, 1))
                refused = user_data_too_long(packed_length(over, seal), packed_length(fits, seal))
                cipher = LumoCipher() if with_cipher else None
                if by == "join_room":
                    with pytest.raises(LumoError, match=refused):
                        pool.join_room(gateway, token=token, user_data=over, cipher=cipher)
                    assert isinstance(pool.join_room(gateway, token=token, user_data=fits, cipher=cipher), LumoRoom)
                else:
                    room = pool.join_room(gateway, token=token, cipher=cipher)
                    assert room.send_rpc({"ChangeSelf": {"user_data": fits}}) is None
                    with pytest.raises(LumoError, match=refused):
                        room.send_rpc({"ChangeSelf": {"user_data": over}})

    run(main())


@pytest.mark.parametrize("field", ["token", "room_name"])
def test_a_join_hello_that_leaves_a_rejoin_no_room_is_refused_whatever_fills_it(field):
    """The join hello is refused as a whole when what the program gave besides user data fills
    it: a hello of exactly the limit passes, one byte more is refused, counted by python3-msgpack."""
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                token = room_token()

                def hello(n):
                    return {"token": "x" * n} if field == "token" else {"token": token, "room_id": "x" * n}

                for length in (JOIN_HELLO_LIMIT, JOIN_HELLO_LIMIT + 1):
                    made = at_length(hello, length, measure=lambda hello, _: join_hello_length(hello))
                    fields = {"token": made["token"], "room_name": made.get("room_id")}
                    if length == JOIN_HELLO_LIMIT:
                        assert isinstance(pool.join_room(gateway, **fields), LumoRoom)
                    else:
                        with pytest.raises(LumoError, match=join_hello_too_long(length)):
                            pool.join_room(gateway, **fields)

    run(main())


def relay(n):
    return {"SendMessage": {"peer_ids": [], "message": "x" * n}}


@pytest.mark.parametrize("with_cipher, seal", [(False, 0), (True, MESSAGE_SEAL)], ids=["plain", "with a cipher"])
def test_a_message_whose_relay_is_longer_than_a_reader_takes_is_refused(with_cipher, seal):
    """The server relays a message to the others in a "MessageReceived" that names its sender,
    longer than the SendMessage record when that names fewer receivers: a relay longer than a
    reader takes would reach no one (a server drops it, or each receiver its connection). So
    send_rpc refuses a message whose relay, counted for the longest sender id and seal (by
    python3-msgpack), would not fit one record, naming how much fits; exactly the limit passes."""
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                room = pool.join_room(gateway, token=room_token(), cipher=LumoCipher() if with_cipher else None)
                fits, over = (at_length(relay, RECORD_LIMIT + extra, seal, measure=relayed_length) for extra in (0, 1))
                assert sent_record_length(fits, seal) < RECORD_LIMIT
                assert room.send_rpc(fits) is None
                length = packed_length(over["SendMessage"]["message"], seal)
                with pytest.raises(LumoError, match=message_too_long(length, length - 1)):
                    room.send_rpc(over)

    run(main())


def test_channel_masks_whose_record_is_longer_than_a_reader_takes_are_refused():
    """set_channel_masks is a command like those of send_rpc: a table of masks whose record is
    longer than a server reads (about a million peers) is refused, and nothing is queued."""
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                room = pool.join_room(gateway, token=room_token())
                assert room.set_channel_masks({peer: 2**64 - 1 for peer in range(1, 100_001)}) is None
                with pytest.raises(LumoError, match=too_long()):
                    room.set_channel_masks({peer: 2**64 - 1 for peer in range(2**31, 2**31 + 1_200_000)})

    run(main())


def test_sockets_need_a_connection_and_ports_run_out():
    async def main():
        with silent_gateway() as gateway:
            async with LumoConnectionPool() as pool:
                room = pool.join_room(gateway, token=room_token())
                for kind in (LumoSocketType.Reliable, LumoSocketType.Unreliable):
                    with pytest.raises(LumoError, match="^failed to create socket; the room is not connected$"):
                        room.create_socket(2, kind)
                if os.environ.get("LUMO_SANITIZE"):
                    return  # a million calls take minutes under the sanitizers
                # Ports are used up by every call, failed ones too.
                for _ in range(2**20 - 3):
                    try:
                        room.create_socket(2)
                    except LumoError:
                        pass
                with pytest.raises(LumoError, match="^no socket ports left on this room$"):
                    room.create_socket(2)

    run(main())


# ---------------------------------------------------------------------------------------------
# The bound cipher

def test_cipher_binds_once():
    async def main():
        async with LumoConnectionPool() as pool:
            cipher = LumoCipher("pw")
            room = pool.join_room(closed_port_gateway(), token=room_token(), cipher=cipher)
            assert room.dump()["cipher"] is True
            with pytest.raises(LumoError):
                await bounded(room.joined())
            for _ in range(2):  # also after the first room has closed
                with pytest.raises(LumoError, match="^cipher is already bound to another room$"):
                    pool.join_room(closed_port_gateway(), token=room_token(), cipher=cipher)
            with pytest.raises(TypeError, match="is not an instance of 'LumoCipher'"):
                pool.join_room(closed_port_gateway(), token="t", cipher="pw")
            # Password changes reach a room that has ended without a fault.
            cipher.set_password("other")
            cipher.set_password(None)

    run(main())
