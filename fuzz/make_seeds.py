#!/usr/bin/python3
"""Writes the starting inputs of every fuzzing harness into OUT/<harness>/, made from the
test fixtures (the MessagePack, record and datagram examples) and from a few hand-written
protocol examples. The harnesses' replay tests run them, and `make fuzz` starts each corpus
from them.

Usage: make_seeds.py SOURCE_DIR OUT
"""
import base64
import json
import os
import shutil
import struct
import sys


def fixture_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            yield line.rstrip("\n").split("\t")


def u16(n):
    return struct.pack(">H", n)


def piece(b):
    return u16(len(b)) + b


def main():
    source, out = sys.argv[1], sys.argv[2]
    tests = os.path.join(source, "common", "tests")
    values, texts, records, replies, datagrams = [], [], [], [], []
    for kind, name, *rest in fixture_lines(os.path.join(tests, "msgpack", "data", "python_fixtures.txt")):
        if kind == "json":
            texts.append(rest[0].encode())
            values.append(bytes.fromhex(rest[1]))
        else:
            values.append(bytes.fromhex(rest[0]))
    for kind, name, *rest in fixture_lines(os.path.join(tests, "wire", "data", "records_fixtures.txt")):
        raw = bytes.fromhex(rest[0])
        if kind == "record":
            records.append(raw)
        elif kind == "read":
            replies.append(raw)
        elif kind == "datagram":
            datagrams.append(raw)
            texts.append(rest[1].encode())

    def msgpack_str(s):
        b = s.encode()
        return bytes([0xA0 | len(b)]) + b if len(b) < 32 else b"\xd9" + bytes([len(b)]) + b

    def msgpack_map(pairs):
        return bytes([0x80 | len(pairs)]) + b"".join(k + v for k, v in pairs)

    def message(name, body):
        return msgpack_map([(msgpack_str(name), msgpack_map(body))])

    server_messages = [
        message("Joined", [(msgpack_str("room_id"), msgpack_str("r")), (msgpack_str("own_peer_id"), b"\x07")]),
        message("PeerJoined", [(msgpack_str("peer_id"), b"\x08"), (msgpack_str("user_data"), b"\xc4\x04\x81\xa1\x61\x01")]),
        message("PeerChanged", [(msgpack_str("peer_id"), b"\x08"), (msgpack_str("user_data"), b"\xc4\x02\x92\x01")]),
        message("MessageReceived", [(msgpack_str("sender_peer_id"), b"\x05"), (msgpack_str("message"), b"\xc4\x03\x93\x01\x02")]),
        message("NewReconnectToken", [(msgpack_str("token"), msgpack_str("t1"))]),
        message("PeerLeft", [(msgpack_str("peer_id"), b"\x08")]),
    ]

    calls = [
        b'{"Ping":{"id":7}}',
        b'{"SendMessage":{"peer_ids":[1,2],"message":{"a":[1,2.5,null]}}}',
        b'{"ChangeSelf":{"user_data":{"name":"x"},"tags":["t"],"parameters":{"k":1}}}',
        b'{"SetChannelMasks":{"masks":[[3,1],[0,18446744073709551615]],"reset":true}}',
        b'{"token":"abc","room_id":"r","user_data":{"n":1},"parameters":{"__internal":{"allow_invalid_certificates":true}}}',
        b'{"jsonrpc":"2.0","id":1,"result":{"token":"eyJ0"}}',
        b'{"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"no"}}',
        b'[true,false]',
    ]

    status_200 = b"\x00\x00\xd9"  # field section: static entry 25, ":status" "200"
    connect = b"\x00\x00" + bytes([0xD1, 0xC0 | 23, 0x50, 0x0B]) + b"example.com" + bytes([0x51, 0x05]) + b"/room"
    h3_frames = [
        b"\x04\x08\x01\x00\x08\x01\x33\x01\xc0\x00",  # SETTINGS
        b"\x01" + bytes([len(status_200)]) + status_200,  # HEADERS
        b"\x00\x03abc",  # DATA
        b"\x21\x02xy",  # reserved
        b"\x40\x41\x00",  # WebTransport stream
        b"\x01" + bytes([len(connect)]) + connect,
    ]

    def b64url(b):
        return base64.urlsafe_b64encode(b).rstrip(b"=")

    claims = json.dumps({"uid": "u", "cid": "c", "rid": ["r"], "adr": "h:4433", "aud": "sfu", "sub": "connect",
                         "exp": 2000000000}).encode()
    none_token = b64url(b'{"alg":"none"}') + b"." + b64url(claims) + b"."
    tokens = [
        b"\x00" + base64.b64encode(bytes(range(33))),
        b"\x01" + b'{"alg":"EdDSA","kid":"abcdefghijkl"}',
        b"\x01" + claims,
        b"\x02" + none_token,
        b"\x02" + b64url(b'{"alg":"EdDSA","kid":"x"}') + b"." + b64url(claims) + b"." + b64url(bytes(64)),
        b"\x03" + claims,
    ]

    socket_streams = [b"\x00" + b"\x02ab\x00", b"\x03" + b"\xcd\x01\x2c" + bytes(300) + b"\x01z", b"\x01\xd1\x00\x02hi"]

    opus_silence = b"\xf8\xff\xfe"
    voice = [b"\x00" + d for d in datagrams]
    audio = []
    for setup in (0, 5):
        seq = bytes([setup])
        for d in voice:
            seq += b"\x00" + piece(d) + b"\xff"
        audio.append(seq)
    audio.append(b"\x04" + b"\x00" + piece(b"\x00\x01\x07\x90\x83\x01\x01\x02\xcd\x03\xc0\x04\xc4\x03" + opus_silence) + b"\xff\xc0")

    sealed = [
        b"\x01" + b"\x00" + piece(b"\x81\xa1\x61\x01") + b"\x01" + piece(b"hi") + b"\x03" + b"\x02" + piece(b"\xf8\xff\xfe")
        + b"\x03" + b"\x04\x00\x05\x40" + b"\x05\x01" + piece(b"\x01\x02") + b"\x10" + b"\x00\x00\x00\x04" * 6,
        b"\x00" + b"\x00" + piece(b"\xc0") + b"\x02" + piece(b"") + b"\x01" + piece(b"") + b"\x04\x00\x01\x01",
    ]

    seeds = {
        "msgpack": values + records + replies,
        "records": [b"\x00" + b"".join(records), b"\x07" + b"".join(records + replies)] + [b"\x01" + r for r in records],
        "json": texts + calls,
        # A depth bound byte (125: a peer's value in an event), then the MessagePack bytes.
        "peer_json": [b"\x7d" + v for v in values + records + replies] + [
            b"\x7d" + b"\x91" * 130 + b"\xc0",  # deeper than the bound
            b"\x03\x81\xa1a\x92\xc4\x01\x00\xd5\xff\x01\x02",  # binary and ext at the bound
            b"\xff\x84\x01\xc2\xcb\x3f\xb9\x99\x99\x99\x99\x99\x9a\xc3\xca\x3d\xcc\xcc\xcd\xc0\xc0\xa1\x7f\xa2\x01\xff",
            b"\x7d\x81\xc0\x01",  # a key without a name
        ],
        "python_json": texts + calls + [
            b"-0", b"1e400", b"18446744073709551616", b"-9223372036854775809", b'"\\ud800"', b'"\\ud83d\\ude00"',
            b'{"b":1,"a":2,"b":[3,{"\xc3\xa9":0,"z":1}]}', b"NaN", b" [1.5e-7, 0.1, 1E+2] ", b"[" * 128 + b"]" * 128,
        ],
        "h3_frames": [b"\x00" + b"".join(h3_frames)] + [bytes([i]) + f for i, f in enumerate(h3_frames)],
        "qpack": [b"\x00" + status_200, b"\x00" + connect, b"\x01" + bytes.fromhex("a8eb10649c"), b"\x01\xff\xff\xff\xfc"],
        "datagram": datagrams,
        "tokens": tokens,
        "room_messages": [b"".join(server_messages)] + server_messages,
        "socket_messages": socket_streams,
        "sealed": sealed,
        "audio_decoder": audio,
    }
    for name, inputs in seeds.items():
        folder = os.path.join(out, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder, exist_ok=True)  # another run may be making it at the same time
        for i, b in enumerate(inputs):
            with open(os.path.join(folder, f"seed-{i:03d}"), "wb") as f:
                f.write(b)


if __name__ == "__main__":
    main()
