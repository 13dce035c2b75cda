#!/usr/bin/python3
"""Joins a room and listens: prints room events, decodes each peer's voice with a decoder of
its own, and answers every socket message with an echo.

Usage: room_client.py GATEWAY TOKEN [PASSWORD]
"""
import asyncio
import sys
from typing import Any, Dict, Optional

from lumo_voice import (
    LumoAudioDecoderConfig,
    LumoCipher,
    LumoConnectionPool,
    LumoCryptoPeerStatus,
    LumoDecoder,
    LumoError,
    LumoRoom,
    LumoSocketType,
)

RATE = 48000


async def print_events(room: LumoRoom, cipher: Optional[LumoCipher]) -> None:
    async for rpc in room.rpcs():
        name, body = next(iter(rpc.items()))
        line = f"{name}: {body}"
        if cipher is not None and isinstance(body, dict) and "peer_id" in body:
            status = cipher.peer_status(int(body["peer_id"]))
            if status == LumoCryptoPeerStatus.PasswordMismatch:
                line += " (different password)"
        print(line)


async def play_voices(room: LumoRoom) -> None:
    decoders: Dict[int, LumoDecoder] = {}
    async for datagram in room.datagrams():
        decoder = decoders.get(datagram.peer_id)
        if decoder is None:
            decoder = decoders[datagram.peer_id] = LumoDecoder(LumoAudioDecoderConfig(RATE))
        # Any peer can send a damaged datagram: push or pop raise LumoError for it, and the
        # next one decodes as usual.
        try:
            decoder.push(datagram.data)
            samples, is_silent = decoder.pop(RATE // 50)
        except LumoError as error:
            print(f"skipped a datagram of peer {datagram.peer_id}: {error}", file=sys.stderr)
            continue
        if not is_silent:
            level = max(abs(s) for s in samples)
            print(f"peer {datagram.peer_id} speaks, level {level:.2f}")


async def echo_sockets(room: LumoRoom) -> None:
    async for message in room.sockets():
        socket = message.socket
        info = socket.info
        print(f"{len(message.data)} bytes from peer {socket.remote_peer_id} "
              f"({'reliable' if info.kind == LumoSocketType.Reliable else 'unreliable'})")
        socket.send(message.data)


async def main(gateway: str, token: str, password: Optional[str]) -> None:
    # A cipher derives its key from the password when it is made, which takes a fifth of a
    # second: made on a worker thread, it leaves the event loop free meanwhile.
    cipher = await asyncio.to_thread(LumoCipher, password) if password is not None else None
    user_data: Dict[str, Any] = {"name": "listener"}
    async with LumoConnectionPool() as pool:
        room = pool.join_room(gateway, token, user_data=user_data, cipher=cipher)
        with room:  # closes the room when the block is left
            # Bounded: a gateway that never answers would keep joined() waiting.
            own_peer_id, room_id, customer = await asyncio.wait_for(room.joined(), 15)
            print(f"joined {room_id} of {customer} as peer {own_peer_id}")
            stats = room.stats
            if stats is not None:
                print(f"round trip {stats.rtt:.1f} ms")
            await asyncio.gather(print_events(room, cipher), play_voices(room), echo_sockets(room))


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    try:
        asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None))
    except KeyboardInterrupt:
        # Ctrl-C: asyncio.run has cancelled main(), which left the room and the pool on its
        # way out; end as an interrupted program does, without a traceback.
        sys.exit(130)
