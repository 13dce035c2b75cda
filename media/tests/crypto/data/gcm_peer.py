#!/usr/bin/python3
"""Independent peer for the cipher tests: seals and opens the sealed forms with Python's
cryptography (AESGCM), hashlib (PBKDF2) and msgpack, from one JSON request file.

Request: a JSON list of objects with "op":
  pbkdf2: password, salt (hex), iterations  -> {"key": hex}
  seal:   kind ("message", "user_data", "datagram"), master, salt, counter, plaintext
          (hex), and for datagrams header (hex: kind byte and the two header values)
          -> {"sealed": hex}
  open:   kind, master, salt (the sender's, for messages and datagrams), sealed (hex)
          -> {"plaintext": hex} or {"error": text}
Prints the JSON list of results.
"""
import hashlib
import json
import sys

import msgpack
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HEADER = b"LUMO\x01Qev"
MARKER = 0x4C554D4F
KINDS = {"datagram": 0, "user_data": 1, "message": 2}


def peer_key(master, salt):
    return hashlib.pbkdf2_hmac("sha256", master, salt, 600, 32)


def nonce(counter, kind):
    return counter.to_bytes(4, "little") + bytes([0, kind + 1]) + bytes(6)


def frame(kind, salt, counter, body, header):
    if kind == "message":
        return HEADER + msgpack.packb([counter, body])
    if kind == "user_data":
        return HEADER + msgpack.packb([salt, counter, body])
    return header + msgpack.packb({6: [MARKER, counter, body]})


def seal(req):
    kind = req["kind"]
    master, salt = bytes.fromhex(req["master"]), bytes.fromhex(req["salt"])
    plaintext = bytes.fromhex(req["plaintext"])
    header = bytes.fromhex(req.get("header", ""))
    counter = req["counter"]
    # Everything in front of the ciphertext is authenticated: frame a placeholder body of
    # the right length and cut it off.
    placeholder = frame(kind, salt, counter, bytes(len(plaintext) + 16), header)
    aad = placeholder[: len(placeholder) - len(plaintext) - 16]
    body = AESGCM(peer_key(master, salt)).encrypt(nonce(counter, KINDS[kind]), plaintext, aad)
    sealed = frame(kind, salt, counter, body, header)
    assert sealed[: len(aad)] == aad
    return {"sealed": sealed.hex()}


def open_(req):
    kind = req["kind"]
    master = bytes.fromhex(req["master"])
    data = bytes.fromhex(req["sealed"])
    if kind == "datagram":
        unpacker = msgpack.Unpacker(raw=True, strict_map_key=False)
        unpacker.feed(data[1:])
        unpacker.unpack()
        unpacker.unpack()
        entry = unpacker.unpack()
        (key, value), = entry.items()
        assert key == 6
        marker, counter, body = value
        assert marker == MARKER
        salt = bytes.fromhex(req["salt"])
    else:
        assert data[:8] == HEADER
        items = msgpack.unpackb(data[8:], raw=True)
        if kind == "user_data":
            salt, counter, body = items
        else:
            counter, body = items
            salt = bytes.fromhex(req["salt"])
    aad = data[: len(data) - len(body)]
    try:
        plaintext = AESGCM(peer_key(master, salt)).decrypt(nonce(counter, KINDS[kind]), body, aad)
    except InvalidTag:
        return {"error": "tag"}
    return {"plaintext": plaintext.hex()}


def pbkdf2(req):
    key = hashlib.pbkdf2_hmac("sha256", bytes.fromhex(req["password"]), bytes.fromhex(req["salt"]),
                              req["iterations"], 32)
    return {"key": key.hex()}


def main():
    with open(sys.argv[1]) as f:
        requests = json.load(f)
    ops = {"seal": seal, "open": open_, "pbkdf2": pbkdf2}
    print(json.dumps([ops[r["op"]](r) for r in requests]))


if __name__ == "__main__":
    main()
