"""LumoCipher and LumoCryptoPeerStatus: passwords, peer status and the Python surface. The
cipher's way back to its room and the master key of each password spelling are checked natively
by the bindings' C++ tests (bindings/tests/cipher, label "cipher")."""
import inspect

import pytest

from lumo_voice import LumoCipher, LumoCryptoPeerStatus

PASSWORD_TYPE_ERROR = "password must be str or bytes"

# Valid passwords: None (no encryption), str (its UTF-8 bytes), bytes (as they are). The empty
# str and empty bytes are passwords too.
VALID_PASSWORDS = [None, "", "secret", "pässwörd ✓", b"", b"secret", b"\x00\xff\xfe"]

# Everything else, and a str with no UTF-8 encoding (a lone surrogate).
INVALID_PASSWORDS = [
    bytearray(b"secret"),
    memoryview(b"secret"),
    0,
    1.5,
    ["secret"],
    object(),
    "\ud800",
    "ok\udcff",
]


def check_password_type_error(excinfo):
    assert str(excinfo.value) == PASSWORD_TYPE_ERROR
    assert type(excinfo.value) is TypeError
    # Raised as it stands: no "while processing" note.
    assert getattr(excinfo.value, "__notes__", None) is None


@pytest.fixture(scope="module")
def unbound():
    return LumoCipher()


@pytest.mark.parametrize("password", VALID_PASSWORDS, ids=repr)
def test_valid_passwords_construct_and_set(password):
    c = LumoCipher(password)
    assert isinstance(c, LumoCipher)
    assert c.peer_status(5) is LumoCryptoPeerStatus.Unknown
    assert c.set_password(password) is None
    assert c.set_password(password=None) is None


def test_constructor_without_argument_and_by_keyword():
    assert LumoCipher().peer_status(0) is LumoCryptoPeerStatus.Unknown
    assert LumoCipher(password=None).peer_status(0) is LumoCryptoPeerStatus.Unknown
    assert LumoCipher(password=b"k").peer_status(0) is LumoCryptoPeerStatus.Unknown


@pytest.mark.parametrize("password", INVALID_PASSWORDS, ids=repr)
def test_invalid_passwords_in_constructor(password):
    with pytest.raises(TypeError) as positional:
        LumoCipher(password)
    check_password_type_error(positional)
    with pytest.raises(TypeError) as keyword:
        LumoCipher(password=password)
    check_password_type_error(keyword)


@pytest.mark.parametrize("password", INVALID_PASSWORDS, ids=repr)
def test_invalid_passwords_in_set_password(unbound, password):
    with pytest.raises(TypeError) as excinfo:
        unbound.set_password(password)
    check_password_type_error(excinfo)
    # The cipher is still usable after the refused change.
    assert unbound.peer_status(1) is LumoCryptoPeerStatus.Unknown


def test_str_and_its_utf8_bytes_are_the_same_password():
    # Both spellings are accepted by both entry points and leave the cipher in the same
    # observable state. That they give the same master key is checked natively
    # (CipherPassword.StrIsItsUtf8Bytes in bindings/tests/cipher); reading each other's data
    # needs a room.
    text = "pässwörd ✓"
    raw = text.encode("utf-8")
    a, b = LumoCipher(text), LumoCipher(raw)
    for c in (a, b):
        assert c.peer_status(9) is LumoCryptoPeerStatus.Unknown
    a.set_password(raw)
    b.set_password(text)
    assert a.peer_status(9) == b.peer_status(9)


@pytest.mark.parametrize("peer_id", [0, 5, 2**31, 2**32 - 1])
def test_peer_status_of_unknown_peers_on_unbound_cipher(unbound, peer_id):
    status = unbound.peer_status(peer_id)
    assert status is LumoCryptoPeerStatus.Unknown
    assert repr(status) == "LumoCryptoPeerStatus.Unknown"
    assert int(status) == 0
    assert unbound.peer_status(peer_id=peer_id) is status


def test_peer_status_members():
    assert int(LumoCryptoPeerStatus.PasswordMismatch) == -1
    assert LumoCryptoPeerStatus.PasswordMismatch == -1
    assert [int(getattr(LumoCryptoPeerStatus, n)) for n in ("PasswordMismatch", "Unknown", "Unencrypted", "Encrypted")] == [
        -1,
        0,
        1,
        2,
    ]


# (call, exception type, message, note or None)
ARGUMENT_ERRORS = [
    (lambda c: LumoCipher("a", "b"), TypeError,
     "LumoCipher.__new__() takes from 0 to 1 positional arguments but 2 were given", None),
    (lambda c: LumoCipher(key="a"), TypeError,
     "LumoCipher.__new__() got an unexpected keyword argument 'key'", None),
    (lambda c: LumoCipher("a", password="b"), TypeError,
     "LumoCipher.__new__() got multiple values for argument 'password'", None),
    (lambda c: c.set_password(), TypeError,
     "LumoCipher.set_password() missing 1 required positional argument: 'password'", None),
    (lambda c: c.set_password("a", "b"), TypeError,
     "LumoCipher.set_password() takes 1 positional arguments but 2 were given", None),
    (lambda c: c.set_password(pw="a"), TypeError,
     "LumoCipher.set_password() got an unexpected keyword argument 'pw'", None),
    (lambda c: c.peer_status(), TypeError,
     "LumoCipher.peer_status() missing 1 required positional argument: 'peer_id'", None),
    (lambda c: c.peer_status(1, peer_id=1), TypeError,
     "LumoCipher.peer_status() got multiple values for argument 'peer_id'", None),
    (lambda c: c.peer_status(-1), OverflowError,
     "out of range integral type conversion attempted", "while processing 'peer_id'"),
    (lambda c: c.peer_status(2**32), OverflowError,
     "out of range integral type conversion attempted", "while processing 'peer_id'"),
    (lambda c: c.peer_status(2**64), OverflowError,
     "out of range integral type conversion attempted", "while processing 'peer_id'"),
    (lambda c: c.peer_status("5"), TypeError,
     "'str' object cannot be interpreted as an integer", "while processing 'peer_id'"),
    (lambda c: c.peer_status(5.0), TypeError,
     "'float' object cannot be interpreted as an integer", "while processing 'peer_id'"),
    (lambda c: c.peer_status(None), TypeError,
     "'NoneType' object cannot be interpreted as an integer", "while processing 'peer_id'"),
]


@pytest.mark.parametrize("call,exc_type,message,note", ARGUMENT_ERRORS)
def test_argument_errors(unbound, call, exc_type, message, note):
    with pytest.raises(exc_type) as excinfo:
        call(unbound)
    assert type(excinfo.value) is exc_type
    assert str(excinfo.value) == message
    assert getattr(excinfo.value, "__notes__", None) == ([note] if note else None)


def test_class_shape():
    assert LumoCipher.__module__ == "builtins"
    assert repr(LumoCipher) == "<class 'builtins.LumoCipher'>"
    with pytest.raises(TypeError):
        type("Sub", (LumoCipher,), {})
    # No instance attributes; the temporary dies while the AttributeError is being raised,
    # which must keep that error.
    with pytest.raises(AttributeError, match="has no attribute 'extra'"):
        LumoCipher().extra = 1
    with pytest.raises(TypeError):
        LumoCryptoPeerStatus()


def test_signatures():
    sig = inspect.signature(LumoCipher)
    assert list(sig.parameters) == ["password"]
    p = sig.parameters["password"]
    assert p.default is None
    assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert LumoCipher.__text_signature__ == "(password=None)"

    assert str(inspect.signature(LumoCipher.set_password)) == "(self, /, password)"
    assert str(inspect.signature(LumoCipher.peer_status)) == "(self, /, peer_id)"
    c = LumoCipher()
    assert str(inspect.signature(c.set_password)) == "(password)"
    assert str(inspect.signature(c.peer_status)) == "(peer_id)"


def test_docstrings():
    assert LumoCipher.__doc__ == (
        "End-to-end encryption cipher for LUMO rooms.\n"
        "\n"
        "Provides password-based encryption for voice datagrams, messages and peer user data. All peers\n"
        "must use the same password to communicate securely.\n"
        "\n"
        "A cipher instance serves one room. Pass it to `join_room()`; attaching it to a second room\n"
        "raises an error."
    )
    assert LumoCipher.set_password.__doc__ == (
        "Change the encryption password.\n"
        "\n"
        "Takes effect immediately for all subsequent data. When the cipher is already in a room, the\n"
        "own user data is re-encrypted and re-sent so peers can pick up the new key.\n"
        "\n"
        "Args:\n"
        "    password: New password as string or bytes, or None to disable encryption"
    )
    assert LumoCipher.peer_status.__doc__ == (
        "Get the encryption status of a peer.\n"
        "\n"
        "Args:\n"
        "    peer_id: The peer's ID\n"
        "\n"
        "Returns:\n"
        "    LumoCryptoPeerStatus indicating the peer's encryption state"
    )
    assert LumoCryptoPeerStatus.__doc__ == (
        "Encryption status of a peer in an encrypted room.\n"
        "\n"
        "Use this to determine whether communication with a specific peer is secure."
    )
    # Members have no docstring of their own.
    assert LumoCryptoPeerStatus.Encrypted.__doc__ == LumoCryptoPeerStatus.__doc__


def test_cipher_objects_are_independent():
    a, b = LumoCipher(b"one"), LumoCipher()
    a.set_password(None)
    b.set_password(b"two")
    assert a.peer_status(1) is b.peer_status(1) is LumoCryptoPeerStatus.Unknown


def test_key_derivation_lets_other_threads_run():
    # PBKDF2 takes a quarter of a second; it runs without the interpreter lock, so another
    # thread keeps counting while ciphers are made and their passwords changed.
    import threading
    import time
    count = 0
    stop = threading.Event()

    def counter():
        nonlocal count
        while not stop.is_set():
            count += 1

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        time.sleep(0.05)
        for make in (lambda: LumoCipher("pw"), lambda: LumoCipher(b"pw").set_password("other")):
            before = count
            started = time.monotonic()
            make()
            took = time.monotonic() - started
            assert took > 0.05  # a real derivation
            # Held lock: the counter would advance only at the switch interval's edges (0-2).
            assert count - before > 1000, (count - before, took)
    finally:
        stop.set()
        thread.join()
