"""LumoTokenGenerator against independent peers (python3-jwt, python3-cryptography)."""
import base64
import hashlib
import inspect
import json

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

from lumo_voice import LumoError, LumoTokenGenerator


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def public_key_obj(gen):
    return Ed25519PublicKey.from_public_bytes(b64url_decode(gen.public_key))


def test_generated_key_shapes_and_round_trip():
    g = LumoTokenGenerator.generate()
    assert len(g.access_key) == 44
    assert len(g.key_id) == 12
    assert len(g.public_key) == 43
    for ch in "=+/":
        assert ch not in g.public_key
    assert g.public_key == g.public_key
    again = LumoTokenGenerator.from_access_key(g.access_key)
    assert again.access_key == g.access_key
    assert again.key_id == g.key_id
    assert again.public_key == g.public_key


def test_access_key_and_key_id_layout():
    g = LumoTokenGenerator.generate()
    raw = base64.b64decode(g.access_key, validate=True)
    assert len(raw) == 33 and raw[0] == 0x01
    kid = base64.b64decode(g.key_id, validate=True)
    assert len(kid) == 9 and kid[0] == 0x01
    # The key id folds SHA-512 of the public key to 8 bytes by XOR.
    digest = hashlib.sha512(b64url_decode(g.public_key)).digest()
    fold = bytearray(8)
    for i, byte in enumerate(digest):
        fold[i % 8] ^= byte
    assert kid[1:] == bytes(fold)


def test_signed_tokens_verify_with_pyjwt():
    g = LumoTokenGenerator.generate()
    claims = {"rid": "room-1", "uid": "alice", "sub": "connect"}
    token = g.sign(json.dumps(claims))
    header = jwt.get_unverified_header(token)
    assert header == {"alg": "EdDSA", "kid": g.key_id}
    decoded = jwt.decode(token, key=public_key_obj(g), algorithms=["EdDSA"], options={"verify_aud": False})
    assert decoded == claims
    other = LumoTokenGenerator.generate()
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(token, key=public_key_obj(other), algorithms=["EdDSA"])


def test_sign_empty_and_non_json_payloads():
    g = LumoTokenGenerator.generate()
    empty = g.sign("")
    head, middle, sig = empty.split(".")
    assert middle == "" and head and sig
    assert g.sign("not json").count(".") == 2


def test_pyjwt_signature_over_our_key_is_the_same_scheme():
    # PyJWT, given the private key of our access key, the same header and the same payload,
    # signs the very same token: the same JWS layout and deterministic Ed25519 over that key.
    g = LumoTokenGenerator.generate()
    token = g.sign('{"x":1}')
    head, body, sig = token.split(".")
    private = Ed25519PrivateKey.from_private_bytes(base64.b64decode(g.access_key)[1:])
    public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert public == b64url_decode(g.public_key)
    header = json.loads(b64url_decode(head))
    theirs = jwt.api_jws.PyJWS().encode(b'{"x":1}', private, algorithm="EdDSA", headers={**header, "typ": None})
    assert theirs == token
    public_key_obj(g).verify(b64url_decode(sig), f"{head}.{body}".encode())


@pytest.mark.parametrize(
    "make_bad, message_prefix",
    [
        (lambda k: "x", "invalid access key: token contains invalid base64 encoding ("),
        (lambda k: k[:43], "invalid access key: token contains invalid base64 encoding ("),
        (lambda k: " " + k + " ", "invalid access key: token contains invalid base64 encoding ("),
    ],
)
def test_malformed_access_keys(make_bad, message_prefix):
    key = LumoTokenGenerator.generate().access_key
    with pytest.raises(LumoError) as info:
        LumoTokenGenerator.from_access_key(make_bad(key))
    assert str(info.value).startswith(message_prefix)
    # The error never quotes a character of the key.
    assert key[5:15] not in str(info.value)


def test_wrong_check_byte_is_a_format_error():
    raw = bytearray(base64.b64decode(LumoTokenGenerator.generate().access_key))
    raw[32] ^= 0xFF
    bad = base64.b64encode(bytes(raw)).decode()
    with pytest.raises(LumoError) as info:
        LumoTokenGenerator.from_access_key(bad)
    assert str(info.value) == "invalid access key: token is not formatted correctly"


def test_signatures_and_docs():
    assert str(inspect.signature(LumoTokenGenerator.from_access_key)) == "(access_key)"
    assert str(inspect.signature(LumoTokenGenerator.generate)) == "()"
    g = LumoTokenGenerator.generate()
    assert str(inspect.signature(g.sign)) == "(payload)"
    assert LumoTokenGenerator.__doc__.startswith("LUMO token generator for creating authentication tokens.")
    assert LumoTokenGenerator.sign.__doc__.startswith("Sign a token payload and return the complete JWT.")
    assert type(g).__module__ == "builtins"
    with pytest.raises(TypeError):
        LumoTokenGenerator()


ARG_ERRORS = [
    (lambda g: g.sign(), TypeError, "LumoTokenGenerator.sign() missing 1 required positional argument: 'payload'"),
    (lambda g: g.sign("a", "b"), TypeError, "LumoTokenGenerator.sign() takes 1 positional arguments but 2 were given"),
    (lambda g: g.sign(payload="a", extra=1), TypeError, "LumoTokenGenerator.sign() got an unexpected keyword argument 'extra'"),
    (lambda g: g.sign("a", payload="b"), TypeError, "LumoTokenGenerator.sign() got multiple values for argument 'payload'"),
    (lambda g: LumoTokenGenerator.generate(1), TypeError, "LumoTokenGenerator.generate() takes 0 positional arguments but 1 was given"),
    (lambda g: g.sign(b"bytes"), TypeError, "'bytes' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("call, exc_type, message", ARG_ERRORS)
def test_argument_errors(call, exc_type, message):
    g = LumoTokenGenerator.generate()
    with pytest.raises(exc_type) as info:
        call(g)
    assert str(info.value) == message


def test_conversion_error_carries_the_parameter_note():
    with pytest.raises(TypeError) as info:
        LumoTokenGenerator.from_access_key(access_key=5)
    assert info.value.__notes__ == ["while processing 'access_key'"]


def test_keyword_arguments_work():
    g = LumoTokenGenerator.generate()
    assert LumoTokenGenerator.from_access_key(access_key=g.access_key).key_id == g.key_id
    assert g.sign(payload="{}").count(".") == 2
