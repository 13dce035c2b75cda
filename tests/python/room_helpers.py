"""Shared helpers of the room tests: gateways that fail in known ways, the pool's thread count,
bounded waits, what leaving may lose, the platform identifier the module is expected to send, the lengths of a
command's record, of a join hello and of a message's relay, programs in an interpreter of their
own, the lines a child program writes, names no other test takes, a peer that stopped reading,
and a voice datagram as its receiver sees it."""
import asyncio
import contextlib
import itertools
import json
import os
import platform
import queue
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import msgpack
import pytest
from lumo_voice import LumoTokenGenerator

# A wait for something to start, answer or end (the room server's ready line, a join, a peer's
# message, a thread's or a child program's end) only bounds a hang: it returns as soon as that
# happens, so its bound allows for a loaded machine (a shared CI runner, the sanitizer build) and
# costs nothing on an idle one. LUMO_TEST_TIMEOUT (seconds) sets it for a machine slower still; the
# programs the tests start read it too. What a test measures (a limit it checks, a time in which
# nothing may arrive) is bounded by that instead.
TIMEOUT = float(os.environ.setdefault("LUMO_TEST_TIMEOUT", "60"))


# How long leaving holds what the server has not yet acknowledged (README, "Leaving a pool").
DRAIN_LIMIT = 2.0


def skip_if_the_limit_ran_out(what, handed_over, ended):
    """What leaving loses is only what the server had not acknowledged when its limit ran out: a
    machine too loaded to move `what` in that time. When the end took the whole limit (from
    `handed_over`, the moment the program let go, to `ended`, when the loss showed), the test
    is skipped and says so; a loss sooner is a fault, left for the caller's assertion to fail."""
    if ended - handed_over >= DRAIN_LIMIT:
        pytest.skip(f"{what} not acknowledged within the {DRAIN_LIMIT} s leaving holds it (the end took "
                    f"{ended - handed_over:.2f} s): a machine too loaded to send it in time")


def platform_identifier():
    return f"{platform.system().lower()}-{platform.machine()}"


def room_token(room="room", user="alice"):
    generator = LumoTokenGenerator.generate()
    return generator.sign(f'{{"rid": "{room}", "uid": "{user}", "cid": "customer", "exp": 9999999999}}')


@contextlib.contextmanager
def silent_gateway():
    """A loopback port that accepts connections and never answers: a join waits there."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    try:
        yield f"127.0.0.1:{s.getsockname()[1]}"
    finally:
        s.close()


def closed_port_gateway():
    """A loopback address where nothing listens."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"127.0.0.1:{port}"


def make_https_credentials(folder):
    """A CA and a certificate for 127.0.0.1 that it signed, made with python3-cryptography, as
    files in `folder`: (ca_file, cert_file, key_file)."""
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())

    def cert(subject, public_key, extensions):
        builder = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name("test ca"))
                   .public_key(public_key).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(hours=1))
                   .not_valid_after(now + datetime.timedelta(days=1)))
        for extension, critical in extensions:
            builder = builder.add_extension(extension, critical=critical)
        return builder.sign(ca_key, hashes.SHA256())

    ca = cert("test ca", ca_key.public_key(), [(x509.BasicConstraints(ca=True, path_length=None), True)])
    leaf = cert("127.0.0.1", key.public_key(),
                [(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)])
    files = [os.path.join(folder, n) for n in ("ca.pem", "cert.pem", "key.pem")]
    for path, data in zip(files, [ca.public_bytes(serialization.Encoding.PEM),
                                  leaf.public_bytes(serialization.Encoding.PEM),
                                  key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                    serialization.NoEncryption())]):
        with open(path, "wb") as f:
            f.write(data)
    return tuple(files)


@contextlib.contextmanager
def flooding_gateway(folder, cap):
    """An HTTPS gateway on 127.0.0.1 that answers every request with a chunked body that does not
    end: it sends until the client goes away, or `cap` bytes, so that a client that keeps it all
    cannot take the machine. Yields (url, ca_file, sent): the CA file to trust (SSL_CERT_FILE),
    and a function giving the bytes of body sent so far."""
    ca_file, cert_file, key_file = make_https_credentials(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(0.1)
    stop = threading.Event()
    sent = [0]
    piece = b"%x\r\n%s\r\n" % (64 * 1024, b"x" * (64 * 1024))

    def serve():
        while not stop.is_set():
            try:
                raw, _ = listener.accept()
            except socket.timeout:
                continue
            raw.settimeout(TIMEOUT)
            try:
                with context.wrap_socket(raw, server_side=True) as conn:
                    request = b""
                    while b"\r\n\r\n" not in request:
                        chunk = conn.recv(4096)
                        if not chunk:
                            raise ConnectionError("the request ended early")
                        request += chunk
                    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                 b"transfer-encoding: chunked\r\n\r\n")
                    while sent[0] < cap and not stop.is_set():
                        conn.sendall(piece)
                        sent[0] += 64 * 1024
            except (OSError, ConnectionError):
                pass  # the client went away

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"https://127.0.0.1:{listener.getsockname()[1]}/rpc", ca_file, lambda: sent[0]
    finally:
        stop.set()
        thread.join(TIMEOUT)
        listener.close()


def pool_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:  # the thread ended meanwhile
            pass
    return [n for n in names if n.startswith("lumo connection")]


def wait_until(check, timeout=TIMEOUT):
    """Calls `check` until it gives a true value or `timeout` has passed; its last value."""
    deadline = time.monotonic() + timeout
    while not (value := check()) and time.monotonic() < deadline:
        time.sleep(0.01)
    return value


async def until(check, timeout=TIMEOUT):
    """wait_until in a coroutine: the event loop runs on between the calls."""
    deadline = time.monotonic() + timeout
    while not (value := check()) and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    return value


def wait_for_threads(count, timeout=TIMEOUT):
    """The number of the pool threads, once it is `count` or `timeout` has passed."""
    wait_until(lambda: len(pool_threads()) == count, timeout)
    return len(pool_threads())


async def bounded(awaitable, timeout=TIMEOUT):
    return await asyncio.wait_for(awaitable, timeout)


async def drain(stream, timeout=TIMEOUT):
    """Every item of a stream until it ends."""
    async def collect():
        return [item async for item in stream]
    return await asyncio.wait_for(collect(), timeout)


async def closed_queue(room):
    """Whether the room's command queue is closed, waiting for it: the worker closes its queue
    just after it has reported Closed."""
    return await until(lambda: room.dump()["is_closed"])


async def next_rpc_matching(stream, predicate, timeout=TIMEOUT):
    async def find():
        async for rpc in stream:
            if predicate(rpc):
                return rpc
        raise AssertionError("stream ended before a matching message")
    return await asyncio.wait_for(find(), timeout)


# The most bytes the room stream's reader takes in one record, the server's as the module's.
RECORD_LIMIT = 16 * 1024 * 1024


def too_long(length=r"\d+"):
    """The refusal of a command whose record is `length` bytes long, as a pattern."""
    return rf"^rpc of {length} bytes is too large; at most {RECORD_LIMIT} bytes fit in one record of the room stream$"


def sent_record_length(command, seal=0):
    """The length of the record the room writes for `command`, by python3-msgpack: the message
    or user data packed, sent as binary and, with a cipher, `seal` bytes longer."""
    name, body = next(iter(command.items()))
    packed_field = {"SendMessage": "message", "ChangeSelf": "user_data"}[name]
    sent = {k: (bytes(len(msgpack.packb(v)) + seal) if k == packed_field else v) for k, v in body.items()}
    return len(msgpack.packb({name: sent}))


def at_length(make, length, seal=0, measure=sent_record_length):
    """make(n) for the n whose record is `length` bytes long by measure(make(n), seal) (by default
    the command's record), where each unit of n adds one byte to the record once the heads have
    their longest form (from 65536 bytes)."""
    base = 70000
    made = make(base + length - measure(make(base), seal))
    assert measure(made, seal) == length
    return made


# What a rejoin's hello may carry beyond today's, which the join hello a program sets up leaves
# free of the record limit: a new token from the gateway (whose reply is at most 1 MiB) and 64 KiB
# for the room id the server names, the own positions and the default channel mask.
REJOIN_RESERVE = 1024 * 1024 + 64 * 1024
JOIN_HELLO_LIMIT = RECORD_LIMIT - REJOIN_RESERVE
# The platform identifiers the module puts after a join's own.
PLATFORM_IDENTIFIERS = ["kilup-2.0.0", platform_identifier()]


def packed_length(value, seal=0):
    """The length of user data or a message as the room sends it: packed and, with a cipher,
    `seal` bytes longer."""
    return len(msgpack.packb(value)) + seal


def join_hello_length(hello, seal=0):
    """The length of the join hello the room writes for the join parameters `hello` (a dict of
    join_room's fields: "token", optional "room_id" and "user_data"), by python3-msgpack: the
    user data packed, sent as binary and, with a cipher, `seal` bytes longer; the module's
    platform identifiers added."""
    sent = dict(hello, platform_identifiers=PLATFORM_IDENTIFIERS)
    if "user_data" in hello:
        sent["user_data"] = bytes(packed_length(hello["user_data"], seal))
    return len(msgpack.packb({"Room": sent}))


def relayed_length(command, seal=0):
    """The length of the record in which a server relays the message of the SendMessage
    `command` to the other peers, by python3-msgpack: "MessageReceived" with the longest sender
    id and the message packed, as binary, `seal` bytes longer with a cipher."""
    message = bytes(packed_length(command["SendMessage"]["message"], seal))
    return len(msgpack.packb({"MessageReceived": {"sender_peer_id": 2**32 - 1, "message": message}}))


def user_data_too_long(length=r"\d+", most=r"\d+"):
    """The refusal of user data `length` bytes long (as sent) of which `most` fit, as a pattern."""
    return rf"^user data of {length} bytes is too large; at most {most} bytes fit in the join hello$"


def join_hello_too_long(length=r"\d+"):
    """The refusal of a join hello `length` bytes long, as a pattern."""
    return (rf"^join hello of {length} bytes is too large; at most {JOIN_HELLO_LIMIT} bytes fit with room for a "
            rf"rejoin's new token in one record of the room stream$")


def message_too_long(length=r"\d+", most=r"\d+"):
    """The refusal of a message `length` bytes long (as sent) of which `most` fit, as a pattern."""
    return (rf"^message of {length} bytes is too large; at most {most} bytes fit in the record that relays it to "
            rf"the other peers$")


SOURCE_DIR = os.environ.get("LUMO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("LUMO_BINARY_DIR", os.path.join(SOURCE_DIR, "build", "rel"))
ROOM_SERVER = os.path.join(BINARY_DIR, "testing", "lumo-room-server")


def readme_usage_example():
    """The Python example of README.md's Usage section, as written there."""
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Usage\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.DOTALL)
    assert len(blocks) == 1, "the Usage section holds one Python example"
    return blocks[0]


class ChildLines:
    """The lines a child program writes to `pipe` (a text file object), read as they come by a
    thread of its own: each line is there as soon as it was written, also when one write held
    several (a readiness wait on the descriptor would miss those the file object had already
    buffered)."""

    def __init__(self, pipe):
        self._lines = queue.Queue()
        self._ended = False
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        try:
            for line in pipe:
                self._lines.put(line)
        except (OSError, ValueError):  # the pipe was closed on this side
            pass
        finally:
            self._lines.put(None)

    def next(self, timeout=None):
        """The next line, waited for at most `timeout` (TIMEOUT unless given); None once the
        program has closed its end and every line was taken. TimeoutError when none came."""
        if self._ended:
            return None
        try:
            line = self._lines.get(timeout=TIMEOUT if timeout is None else timeout)
        except queue.Empty:
            raise TimeoutError(f"no line within {TIMEOUT if timeout is None else timeout} s") from None
        self._ended = line is None
        return line


_NAMES = itertools.count()


def unique_name(prefix):
    """`prefix` with a number no other call in this process gives: a room of one run of a test
    (also under --repeat), whose peers no other run sees come or go."""
    return f"{prefix}-{os.getpid()}-{next(_NAMES)}"


class RoomServer:
    """The local room server program with its gateway: one command line in, one JSON line out.
    Starting it points the module's TLS trust (SSL_CERT_FILE) at its CA, which has to happen
    before the first join of the process."""

    def __init__(self):
        # A sanitizer build's server carries its runtimes itself: no preloading for it.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.proc = subprocess.Popen([ROOM_SERVER, "--room", "lobby"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        self.lines = ChildLines(self.proc.stdout)
        self.ready = json.loads(self._line())
        self.gateway = self.ready["gateway"]
        os.environ["SSL_CERT_FILE"] = self.ready["ca_file"]
        os.environ.pop("SSL_CERT_DIR", None)

    def _line(self):
        try:
            line = self.lines.next()
        except TimeoutError:
            raise AssertionError("the room server did not answer in time") from None
        assert line is not None, "the room server ended"
        return line

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self._line())
        assert answer.get("ok"), answer
        return answer

    def token(self, user, room="lobby"):
        return self.command(f"token {room} {user}")["gateway_token"]

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=TIMEOUT)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def run_program(source, *args, timeout=3 * TIMEOUT, env=None):
    """Runs `source` in an interpreter of its own with `args` as its arguments, the module under
    test first on its path, and `env` added to the environment; the completed process, its output
    captured as text. The time limit only bounds a hang: it is longer than the waits inside."""
    import lumo_voice
    env = dict(os.environ, **(env or {}))
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(lumo_voice.__file__))] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.run([sys.executable, "-c", source, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


# A receiver that reports what arrives: its peer id, then a line per socket message (its length
# and first byte) and per peer that left. The room stream and the socket stream are two streams
# with no order between them: with "rpcs first" it reads socket messages only once it has
# reported a PeerLeft, as a program may that reads them in that order.
RECEIVER = r'''
import asyncio, os, sys
from lumo_voice import LumoConnectionPool

TIMEOUT = float(os.environ["LUMO_TEST_TIMEOUT"])

async def main():
    pool = LumoConnectionPool()
    room = pool.join_room(sys.argv[1], sys.argv[2])
    peer, _, _ = await asyncio.wait_for(room.joined(), TIMEOUT)
    sockets, left_seen = room.sockets(), asyncio.Event()
    print(peer, flush=True)

    async def messages():
        if sys.argv[3] == "rpcs first":
            await left_seen.wait()
        async for m in sockets:
            print("message", len(m.data), m.data[0], flush=True)

    async def left():
        async for r in room.rpcs():
            if "PeerLeft" in r:
                print("left", r["PeerLeft"]["peer_id"], flush=True)
                left_seen.set()

    await asyncio.wait_for(asyncio.gather(messages(), left()), 10 * TIMEOUT)  # a test ends it sooner

asyncio.run(main())
'''


class StoppedReceiver:
    """A peer in a process of its own (RECEIVER) that joined `room` (by default one of its own,
    in `self.room`) and was then stopped (SIGSTOP): the server's buffers towards it fill, so a
    sender's last bytes are never acknowledged. `order` is RECEIVER's: "as they come" or "rpcs
    first"."""

    def __init__(self, server, user, room=None, order="as they come"):
        self.room = room or unique_name("stopped")
        self.proc = subprocess.Popen([sys.executable, "-c", RECEIVER, server.gateway,
                                      server.token(user, self.room), order],
                                     stdout=subprocess.PIPE, text=True)
        self.lines = ChildLines(self.proc.stdout)
        try:
            self.peer = int(self.line())
        except BaseException:
            self.end()
            raise
        self.proc.send_signal(signal.SIGSTOP)

    def line(self, timeout=None):
        """The receiver's next line, waited for at most `timeout` (TIMEOUT unless given)."""
        try:
            line = self.lines.next(timeout)
        except TimeoutError:
            raise AssertionError("the receiver said nothing in time") from None
        assert line is not None, "the receiver ended"
        return line.strip()

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def end(self):
        self.resume()
        self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.end()


def stamped(datagram, peer_id):
    """A voice datagram of sender 0 as it arrives: the sender's peer id put in."""
    assert datagram[2] == 0
    for marker, size in [(None, 0), (0xCC, 1), (0xCD, 2), (0xCE, 4)]:
        if peer_id < (0x80 if marker is None else 1 << (8 * size)):
            uint = bytes([peer_id]) if marker is None else bytes([marker]) + peer_id.to_bytes(size, "big")
            return datagram[:2] + uint + datagram[3:]
    raise ValueError(peer_id)
