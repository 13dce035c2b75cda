"""A room where nobody says anything for longer than the client's 30 s idle timeout stays
joined on the local room server: same connection, same peer id, no status change. A file of its
own, so its wall time runs beside the other suites instead of after them."""
import asyncio

import pytest

from lumo_voice import LumoConnectionPool
from room_helpers import bounded, next_rpc_matching, unique_name

QUIET = 36.0  # seconds: past the client's idle timeout, with room for a late timer


def test_a_client_alone_in_a_quiet_room_stays_joined(server):
    quiet_room = unique_name("quiet")  # no other test's (or run's) peer comes or goes there

    async def main():
        async with LumoConnectionPool() as pool:
            room = pool.join_room(server.gateway, server.token("hermit", quiet_room))
            peer_id, _, _ = await bounded(room.joined())
            rpcs = room.rpcs()
            await next_rpc_matching(rpcs, lambda r: "Joined" in r)
            # Nothing to read while the room is quiet: a status change here is the fault.
            with pytest.raises(asyncio.TimeoutError):
                got = await asyncio.wait_for(rpcs.__anext__(), QUIET)
                pytest.fail(f"the quiet room reported {got}")
            assert room.own_peer_id == peer_id
            # The connection is the one it had: a newcomer's message reaches it under that id.
            other = pool.join_room(server.gateway, server.token("visitor", quiet_room))
            other_id, _, _ = await bounded(other.joined())
            other.send_rpc({"SendMessage": {"peer_ids": [peer_id], "message": "anyone here?"}})
            got = await next_rpc_matching(rpcs, lambda r: "MessageReceived" in r or "RoomStatusChanged" in r)
            assert "MessageReceived" in got, got
            assert got["MessageReceived"]["sender_peer_id"] == other_id
            assert got["MessageReceived"]["message"] == "anyone here?"
            assert room.own_peer_id == peer_id

    asyncio.run(main())
