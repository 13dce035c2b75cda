#!/usr/bin/python3
"""lumo_voice end to end on one machine.

Starts the local room server with its HTTPS gateway on loopback, joins two clients to one room
with the same room password, and has one of them talk to the other: a spoken phrase (made with
espeak-ng) mixed with noise goes through an encoder with voice activity detection, echo/noise
processing (APM) and voice isolation, travels through the room encrypted end to end, and is
decoded and written to a WAV file by the listener. Messages travel both ways as room RPCs and
over a peer socket. The closing report shows what went where, how well the voice survived and
what each part cost.

Usage: demo.py [--phrase TEXT] [--out DIR] [--snr DB] [--server PATH] [--password TEXT]
"""
# Annotations stay unevaluated: `--help` works before the module is found.
from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, TypeAlias

# A missing module is reported after the options are read, so that `--help` always answers,
# whichever interpreter runs it.
IMPORT_ERROR: Optional[ImportError] = None
try:
    import numpy as np
    import numpy.typing as npt

    import lumo_voice
    from lumo_voice import (
        LumoApmConfig,
        LumoAudioDecoderConfig,
        LumoAudioEncoderConfig,
        LumoCipher,
        LumoConnectionPool,
        LumoCryptoPeerStatus,
        LumoDecoder,
        LumoEncoder,
        LumoNoiseSuppressionLevel,
        LumoRoom,
        LumoSocketType,
        LumoVadConfig,
        LumoViConfig,
    )
except ImportError as import_error:
    IMPORT_ERROR = import_error

Signal: TypeAlias = "npt.NDArray[np.float64]"

RATE = 48000
BLOCK = RATE // 50  # 20 ms, one encoder block
ROOM = "demo"
DEFAULT_PASSWORD = "correct horse battery staple"  # the room password both clients share
TIMEOUT = 15.0  # bound of every wait for the network
EFFECT_NAMES = {"a": "APM", "i": "voice isolation", "v": "VAD"}
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PHRASE = ("Voice chat rooms carry speech from one peer to another, "
                  "sealed end to end with a shared password.")


class DemoError(Exception):
    """A step failed; the message says which and why."""


def progress(text: str) -> None:
    print(f"... {text}", flush=True)


@contextlib.contextmanager
def step(name: str) -> Iterator[None]:
    """Turns any failure inside into a DemoError naming the step."""
    try:
        yield
    except DemoError:
        raise
    except (Exception, asyncio.TimeoutError) as e:
        detail = str(e) or type(e).__name__
        raise DemoError(f"{name} failed: {detail}") from e


# ---------------------------------------------------------------------------------------------
# Audio: the phrase, the noise, WAV files, alignment and SNR

def read_wav(path: str) -> Tuple[Signal, int]:
    with wave.open(path, "rb") as f:
        if f.getsampwidth() != 2:
            raise DemoError(f"{path}: expected 16-bit samples")
        raw = f.readframes(f.getnframes())
        channels = f.getnchannels()
        rate = f.getframerate()
    samples = np.frombuffer(raw, dtype="<i2").astype(np.float64) / 32768.0
    if channels > 1:
        samples = samples.reshape(-1, channels).mean(axis=1)
    return samples, rate


def write_wav(path: str, samples: Signal) -> None:
    pcm = (np.clip(samples, -1.0, 1.0) * 32767.0).round().astype("<i2")
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(pcm.tobytes())


def resample(x: Signal, rate_in: int, rate_out: int) -> Signal:
    """Band-limited resampling through the spectrum (the phrase is a few seconds long)."""
    if rate_in == rate_out:
        return x
    n_out = int(round(len(x) * rate_out / rate_in))
    spectrum = np.fft.rfft(x)
    keep = min(len(spectrum), n_out // 2 + 1)
    out_spectrum = np.zeros(n_out // 2 + 1, dtype=complex)
    out_spectrum[:keep] = spectrum[:keep]
    y: Signal = np.fft.irfft(out_spectrum, n_out) * (n_out / len(x))
    return y


def speak(phrase: str, work_dir: str) -> Signal:
    """The phrase spoken by espeak-ng, at 48 kHz, peak at -3 dBFS."""
    espeak = shutil.which("espeak-ng")
    if espeak is None:
        raise DemoError("espeak-ng is not installed (scripts/install-deps installs it)")
    path = os.path.join(work_dir, "phrase.wav")
    result = subprocess.run([espeak, "-v", "en-us", "-s", "160", "-w", path, phrase],
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0 or not os.path.isfile(path):
        raise DemoError(f"espeak-ng failed: {result.stderr.strip() or result.returncode}")
    samples, rate = read_wav(path)
    samples = resample(samples, rate, RATE)
    peak = float(np.max(np.abs(samples))) if len(samples) else 0.0
    if peak == 0.0:
        raise DemoError("espeak-ng produced silence")
    return samples * (0.7 / peak)


def power(x: Signal) -> float:
    return float(np.mean(x * x)) if len(x) else 0.0


def mix_noise(clean: Signal, snr_db: float, seed: int = 17) -> Signal:
    """The clean phrase plus steady noise (white, tilted towards low frequencies like fan or
    street noise) at `snr_db` over the whole phrase."""
    rng = np.random.default_rng(seed)
    white = rng.standard_normal(len(clean) + 32)
    smooth = np.convolve(white, np.ones(16) / 16, mode="same")  # a moving average: low-pass
    white, smooth = white[16:-16], smooth[16:-16]
    noise = 0.5 * white / np.std(white) + smooth / np.std(smooth)
    noise *= np.sqrt(power(clean) / power(noise) / (10.0 ** (snr_db / 10.0)))
    noisy: Signal = clean + noise
    return noisy


def lag_of(reference: Signal, received: Signal) -> int:
    """The lag in samples at which `received` best matches `reference` (cross-correlation
    peak); positive when `received` comes later."""
    n = len(reference) + len(received)
    size = 1 << (n - 1).bit_length()
    corr = np.fft.irfft(np.fft.rfft(received, size) * np.conj(np.fft.rfft(reference, size)), size)
    lag = int(np.argmax(corr))
    return lag - size if lag > size // 2 else lag


def shifted(received: Signal, lag: int, start: int, length: int) -> Signal:
    """`length` samples of `received` from `start + lag`, zeros where it has none."""
    out = np.zeros(length)
    lo, hi = max(start + lag, 0), min(start + lag + length, len(received))
    if hi > lo:
        out[lo - start - lag:hi - start - lag] = received[lo:hi]
    return out


def align(reference: Signal, received: Signal) -> Tuple[Signal, Signal, float, float]:
    """`received` lined up with `reference` by cross-correlation: shifted as a whole by the
    overall lag, and piece by piece (half-second pieces, each by its own lag near the overall
    one: the listener's jitter buffer may change its delay between talk spurts). Also the
    overall lag and the largest change of it, in milliseconds."""
    lag = lag_of(reference, received)
    whole = shifted(received, lag, 0, len(reference))
    pieces = np.zeros_like(reference)
    piece, reach = RATE // 2, RATE // 5
    lags = []
    piece_lag = lag
    for start in range(0, len(reference), piece):
        ref = reference[start:start + piece]
        if power(ref) > 1e-3 * power(reference):  # a silent piece keeps the lag before it
            window = shifted(received, lag - reach, start, len(ref) + 2 * reach)
            piece_lag = lag - reach + lag_of(np.concatenate([ref, np.zeros(2 * reach)]), window)
            lags.append(piece_lag)
        pieces[start:start + len(ref)] = shifted(received, piece_lag, start, len(ref))
    change = max((abs(x - lag) for x in lags), default=0)
    return whole, pieces, 1000.0 * lag / RATE, 1000.0 * change / RATE


def spectrum(x: Signal) -> Signal:
    """Magnitudes of 20 ms Hann-windowed frames every 10 ms."""
    n, hop = RATE // 50, RATE // 100
    if len(x) < n:
        return np.zeros((0, n // 2 + 1))
    frames = np.lib.stride_tricks.sliding_window_view(x, n)[::hop] * np.hanning(n)
    magnitudes: Signal = np.abs(np.fft.rfft(frames, axis=1))
    return magnitudes


def spectral_snr_db(reference: Signal, estimate: Signal) -> float:
    """Signal-to-noise ratio of `estimate` against `reference` over short-time spectral
    magnitudes, after the best overall gain. A voice codec keeps what is heard, not the
    waveform's phase, so a waveform SNR would count the coding as noise; this measure counts
    what is heard: noise left, speech lost or smeared."""
    ref, est = spectrum(reference), spectrum(estimate)
    denom = float(np.sum(est * est))
    gain = float(np.sum(ref * est)) / denom if denom > 0 else 0.0
    error = float(np.sum((ref - gain * est) ** 2))
    if error == 0.0:
        return float("inf")
    return float(10.0 * np.log10(float(np.sum(ref * ref)) / error))


def local_round_trip(signal: Signal) -> Signal:
    """`signal` through a plain encoder and a decoder in the same process, block by block."""
    encoder = make_encoder("")
    decoder = LumoDecoder(LumoAudioDecoderConfig(RATE))
    out: List[float] = []
    for i in range(0, len(signal) - BLOCK + 1, BLOCK):
        encoder.push(signal[i:i + BLOCK].tolist())
        while (item := encoder.pop()) is not None:
            decoder.push(item[0])
        out.extend(decoder.pop(BLOCK)[0])
    return np.array(out, dtype=np.float64)


# ---------------------------------------------------------------------------------------------
# Encoding: the sender's pipelines, timed

# Voice isolation first, then the APM's high-pass filter and noise suppression for what is
# left, then the VAD, which stops sending between phrases (the settings: make_encoder).


@dataclass
class Encoded:
    """One pipeline's output: the datagrams with the index of the 20 ms block each one left
    the encoder at, and the CPU time the encoding took."""
    name: str
    datagrams: List[Tuple[int, bytes]]
    cpu_seconds: float

    @property
    def byte_count(self) -> int:
        return sum(len(d) for _, d in self.datagrams)


def make_encoder(effects: str) -> LumoEncoder:
    """An encoder for 48 kHz mono with the effects named in order: i = voice isolation,
    a = APM, v = voice activity detection."""
    encoder = LumoEncoder(LumoAudioEncoderConfig.voice_mono(RATE))
    pipeline = encoder.pipeline
    for index, effect in enumerate(effects):
        if effect == "a":
            pipeline.insert_apm(index, RATE, False, LumoApmConfig(
                high_pass_filter=True, noise_suppression_level=LumoNoiseSuppressionLevel.Moderate))
        elif effect == "i":
            pipeline.insert_vi(index, LumoViConfig(attenuation_limit_db=100.0))
        elif effect == "v":
            pipeline.insert_vad(index, LumoVadConfig())
    return encoder


def encode_all(pipelines: List[Tuple[str, str]], signal: Signal) -> Dict[str, Encoded]:
    """`signal` through one encoder per pipeline, block by block and encoder by encoder, so
    that a change of the machine's load falls on all of them alike; the CPU time of each
    encoder's push and pop is its cost."""
    encoders = [(name, effects, make_encoder(effects)) for name, effects in pipelines]
    results = {effects: Encoded(name, [], 0.0) for name, effects, _ in encoders}
    starts = range(0, len(signal) - BLOCK + 1, BLOCK)
    reported = 0
    for index, start in enumerate(starts):
        block = signal[start:start + BLOCK].tolist()
        for _name, effects, encoder in encoders:
            result = results[effects]
            started = time.thread_time()
            encoder.push(block)
            while (item := encoder.pop()) is not None:
                result.datagrams.append((index, item[0]))
            result.cpu_seconds += time.thread_time() - started
        done = 100 * (index + 1) // len(starts)
        if done >= reported + 25:
            reported = done - done % 25
            progress(f"encoding: {reported} %")
    return results


# ---------------------------------------------------------------------------------------------
# The room server program

def find_server(explicit: Optional[str]) -> str:
    candidates = [explicit] if explicit else [
        os.environ.get("LUMO_ROOM_SERVER", ""),
        os.path.join(os.environ.get("LUMO_BINARY_DIR", ""), "testing", "lumo-room-server")
        if os.environ.get("LUMO_BINARY_DIR") else "",
        os.path.join(SOURCE_DIR, "build", "rel", "testing", "lumo-room-server"),
    ]
    for path in candidates:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    tried = ", ".join(p for p in candidates if p)
    raise DemoError(f"the room server program lumo-room-server was not found (looked at {tried}); "
                    "build it with `make build-rel` (or run `make demo`), or name it with --server")


class RoomServer:
    """lumo-room-server on loopback: one JSON line when ready, one per command."""

    def __init__(self, path: str) -> None:
        # It makes its certificates first (a second or two): it starts while the audio is prepared.
        self.proc = subprocess.Popen([path, "--host", "127.0.0.1", "--room", ROOM], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.ready: Dict[str, Any] = {}
        self.gateway = ""

    def wait_ready(self) -> None:
        self.ready = json.loads(self._line())
        self.gateway = self.ready["gateway"]

    def _line(self) -> str:
        assert self.proc.stdout is not None
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        if not ready:
            raise DemoError("the room server did not answer in time")
        line = self.proc.stdout.readline()
        if not line:
            err = self.proc.stderr.read() if self.proc.stderr is not None else ""
            raise DemoError(f"the room server ended: {err.strip() or self.proc.poll()}")
        return line

    def command(self, line: str) -> Dict[str, Any]:
        assert self.proc.stdin is not None
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer: Dict[str, Any] = json.loads(self._line())
        if not answer.get("ok"):
            raise DemoError(f"room server command {line.split()[0]!r}: {answer.get('error')}")
        return answer

    def close(self) -> None:
        try:
            if self.proc.stdin is not None:
                self.proc.stdin.close()
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------------------------------------
# Clients

class Mailbox:
    """Every RPC message of a room, kept until a waiter takes it."""

    def __init__(self, room: LumoRoom) -> None:
        self.items: List[Dict[str, Any]] = []
        self.changed = asyncio.Condition()
        self.task = asyncio.create_task(self._read(room))

    async def _read(self, room: LumoRoom) -> None:
        async for rpc in room.rpcs():
            async with self.changed:
                self.items.append(rpc)
                self.changed.notify_all()

    async def take(self, kind: str, match: Callable[[Dict[str, Any]], bool] = lambda body: True,
                   timeout: float = TIMEOUT) -> Dict[str, Any]:
        """The body of the first message of `kind` whose body satisfies `match`."""
        async def find() -> Dict[str, Any]:
            async with self.changed:
                while True:
                    for i, item in enumerate(self.items):
                        body = item.get(kind)
                        if isinstance(body, dict) and match(body):
                            del self.items[i]
                            return body
                    await self.changed.wait()
        try:
            return await asyncio.wait_for(find(), timeout)
        except asyncio.TimeoutError:
            raise DemoError(f"no {kind} message within {timeout:.0f} s") from None


@dataclass
class Client:
    name: str
    pool: LumoConnectionPool
    room: LumoRoom
    cipher: LumoCipher
    peer_id: int
    join_seconds: float
    mailbox: Mailbox
    datagrams_sent: int = 0
    bytes_sent: int = 0
    datagrams_received: int = 0
    bytes_received: int = 0
    extra: Dict[str, Any] = field(default_factory=dict)


async def join(server: RoomServer, name: str, password: str) -> Client:
    token = server.command(f"token {ROOM} {name}")["gateway_token"]
    pool = LumoConnectionPool()  # one pool each: two independent connections, as two machines
    cipher = LumoCipher(password)  # the server relays sealed data and never sees the password
    started = time.monotonic()
    try:
        room = pool.join_room(server.gateway, token, user_data={"name": name}, cipher=cipher)
        mailbox = Mailbox(room)
        peer_id, _room_id, _customer = await asyncio.wait_for(room.joined(), TIMEOUT)
    except BaseException:
        pool.shutdown()
        raise
    return Client(name, pool, room, cipher, peer_id, time.monotonic() - started, mailbox)


async def leave(client: Client) -> None:
    client.room.close()
    client.mailbox.task.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await client.mailbox.task
    client.pool.shutdown()


async def exchange_messages(a: Client, b: Client) -> List[str]:
    """An RPC message each way, then a socket message each way; the lines of the report."""
    lines = []
    a.room.send_rpc({"SendMessage": {"peer_ids": [b.peer_id], "message": {"text": f"hi {b.name}", "from": a.name}}})
    got = await b.mailbox.take("MessageReceived", lambda m: m.get("sender_peer_id") == a.peer_id)
    b.room.send_rpc({"SendMessage": {"peer_ids": [a.peer_id], "message": {"text": f"hi {a.name}", "from": b.name}}})
    back = await a.mailbox.take("MessageReceived", lambda m: m.get("sender_peer_id") == b.peer_id)
    if got["message"].get("text") != f"hi {b.name}" or back["message"].get("text") != f"hi {a.name}":
        raise DemoError(f"RPC messages arrived changed: {got['message']!r}, {back['message']!r}")
    lines.append(f"RPC messages: {a.name} -> {b.name} {json.dumps(got['message'])}, "
                 f"{b.name} -> {a.name} {json.dumps(back['message'])}")

    socket = a.room.create_socket(b.peer_id, LumoSocketType.Reliable, priority=0, label=7)
    socket.send(b"ping over a peer socket")
    incoming = await asyncio.wait_for(b.room.sockets().__anext__(), TIMEOUT)
    if incoming.data != b"ping over a peer socket" or incoming.socket.remote_peer_id != a.peer_id:
        raise DemoError(f"socket message arrived changed: {incoming!r}")
    label = incoming.socket.info.label
    incoming.socket.send(b"pong")
    reply = await asyncio.wait_for(a.room.sockets().__anext__(), TIMEOUT)
    if reply.data != b"pong":
        raise DemoError(f"socket reply arrived changed: {reply.data!r}")
    lines.append(f"peer socket (reliable, label {label}): {a.name} -> {b.name} {incoming.data.decode()!r}, "
                 f"{b.name} -> {a.name} {reply.data.decode()!r}")
    socket.close()
    return lines


def carrying(key: str, value: Any) -> Callable[[Dict[str, Any]], bool]:
    """Matches a "MessageReceived" body whose message is a dict with `key` set to `value`."""
    def match(body: Dict[str, Any]) -> bool:
        message = body.get("message")
        return isinstance(message, dict) and bool(message.get(key) == value)
    return match


async def transmit(sender: Client, receiver: Client, encoded: Encoded, blocks: int) -> Signal:
    """Sends one pipeline's datagrams at the pace they were made (one 20 ms block at a time);
    the receiver decodes what arrives and plays it out at the same pace, as a loudspeaker
    would. Returns what the receiver played."""
    loop = asyncio.get_running_loop()
    decoder = LumoDecoder(LumoAudioDecoderConfig(RATE))
    stream = receiver.room.datagrams()
    tail = 25  # half a second after the last block, for the jitter buffer to empty
    played: List[float] = []
    counts = {"datagrams": 0, "bytes": 0}

    async def receive() -> None:
        async for datagram in stream:
            if datagram.peer_id != sender.peer_id:
                continue
            data = datagram.data
            counts["datagrams"] += 1
            counts["bytes"] += len(data)
            decoder.push(data)

    async def play(start: float) -> None:
        for n in range(blocks + tail):
            await asyncio.sleep(max(0.0, start + n * 0.02 - loop.time()))
            samples, _is_silent = decoder.pop(BLOCK)
            played.extend(samples)

    async def send(start: float) -> None:
        for index, data in encoded.datagrams:
            await asyncio.sleep(max(0.0, start + index * 0.02 - loop.time()))
            sender.room.send_datagram(data)
            sender.datagrams_sent += 1
            sender.bytes_sent += len(data)

    # The sender announces the pass; the listener starts its playback clock when it hears of it.
    sender.room.send_rpc({"SendMessage": {"peer_ids": [receiver.peer_id],
                                          "message": {"pass": encoded.name, "blocks": blocks}}})
    await receiver.mailbox.take("MessageReceived", carrying("pass", encoded.name))
    receiving = asyncio.create_task(receive())
    start = loop.time() + 0.02
    try:
        await asyncio.wait_for(asyncio.gather(send(start), play(start)), blocks * 0.02 + TIMEOUT)
    finally:
        receiving.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await receiving
    receiver.datagrams_received += counts["datagrams"]
    receiver.bytes_received += counts["bytes"]
    # The listener reports back what it got.
    receiver.room.send_rpc({"SendMessage": {"peer_ids": [sender.peer_id], "message": {
        "received": encoded.name, "datagrams": counts["datagrams"], "bytes": counts["bytes"]}}})
    ack = await sender.mailbox.take("MessageReceived",
                                    carrying("received", encoded.name))
    receiver.extra[encoded.name] = ack["message"]
    return np.array(played, dtype=np.float64)


def status_name(status: LumoCryptoPeerStatus) -> str:
    return repr(status).split(".", 1)[1]


async def wait_for_encryption(a: Client, b: Client) -> None:
    """Both peers know each other's key once each has read the other's sealed user data."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if (a.cipher.peer_status(b.peer_id) != LumoCryptoPeerStatus.Unknown
                and b.cipher.peer_status(a.peer_id) != LumoCryptoPeerStatus.Unknown):
            return
        await asyncio.sleep(0.02)
    raise DemoError("the peers' encryption status stayed unknown")


# ---------------------------------------------------------------------------------------------
# The run

@dataclass
class Options:
    phrase: str
    out_dir: str
    snr: float
    server: Optional[str]
    password: str


def parse_args(argv: Optional[List[str]] = None) -> Options:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[1] if __doc__ else None)
    parser.add_argument("--phrase", default=DEFAULT_PHRASE, help="what the talker says (espeak-ng)")
    parser.add_argument("--out", default="demo-out", help="folder for the WAV files (default: demo-out)")
    parser.add_argument("--snr", type=float, default=5.0, help="noise level as SNR in dB (default: 5)")
    parser.add_argument("--server", default=None,
                        help="path of lumo-room-server (default: build/rel/testing/lumo-room-server)")
    parser.add_argument("--password", default=DEFAULT_PASSWORD,
                        help="the room password both clients encrypt with (default: a fixed demo password)")
    args = parser.parse_args(argv)
    return Options(args.phrase, args.out, args.snr, args.server, args.password)


async def network_part(server: RoomServer, password: str, passes: List[Encoded], blocks: int,
                       report: List[str]) -> Dict[str, Signal]:
    with step("joining the room"):
        alice = await join(server, "alice", password)
        try:
            bob = await join(server, "bob", password)
        except BaseException:
            await leave(alice)
            raise
    clients = (alice, bob)
    try:
        with step("waiting for the peers to see each other"):
            await alice.mailbox.take("PeerJoined", lambda m: m.get("peer_id") == bob.peer_id)
            await bob.mailbox.take("PeerJoined", lambda m: m.get("peer_id") == alice.peer_id)
            await wait_for_encryption(alice, bob)
        with step("exchanging messages"):
            message_lines = await exchange_messages(alice, bob)
        received: Dict[str, Signal] = {}
        for encoded in passes:
            progress(f"sending {encoded.name}: {len(encoded.datagrams)} datagrams over {blocks * 0.02:.1f} s")
            with step(f"sending {encoded.name}"):
                received[encoded.name] = await transmit(alice, bob, encoded, blocks)
        with step("reading the server's view"):
            peers = [p for p in server.command("peers")["peers"] if p["room"] == ROOM and p["present"]]

        report.append(f"room {ROOM!r} on {server.ready['server']} through gateway {server.gateway}")
        report.append(f"peers: {len(peers)} present: " + ", ".join(
            f"{p['user']} (peer {p['peer_id']}, {p['datagrams']} datagrams, {p['calls']} calls)" for p in peers))
        for c in clients:
            report.append(f"join time {c.name}: {1000 * c.join_seconds:.0f} ms (token exchange, QUIC/TLS, room hello)")
        for c, other in ((alice, bob), (bob, alice)):
            report.append(f"encryption: {c.name} sees {other.name} as {status_name(c.cipher.peer_status(other.peer_id))}")
        report.extend(message_lines)
        report.append(f"voice {alice.name} -> {bob.name}: sent {alice.datagrams_sent} datagrams "
                      f"({alice.bytes_sent} bytes), received {bob.datagrams_received} ({bob.bytes_received} bytes)")
        report.append(f"voice {bob.name} -> {alice.name}: sent {bob.datagrams_sent} datagrams "
                      f"({bob.bytes_sent} bytes), received {alice.datagrams_received} ({alice.bytes_received} bytes)")
        for c in clients:
            stats = c.room.stats
            if stats is None:
                report.append(f"connection {c.name}: not connected")
                continue
            report.append(f"connection {c.name}: rtt {stats.rtt:.2f} ms, cwnd {stats.cwnd} bytes, "
                          f"udp tx {stats.udp_tx_datagrams} datagrams / {stats.udp_tx_bytes} bytes, "
                          f"rx {stats.udp_rx_datagrams} / {stats.udp_rx_bytes}, tx loss {stats.udp_tx_loss:.1f} %, "
                          f"congestion events {stats.congestion_events}")
        return received
    finally:
        for c in clients:
            await leave(c)


def run(options: Options) -> List[str]:
    server_path = find_server(options.server)  # before any work: a missing build fails at once
    with step("starting the room server"):
        server = RoomServer(server_path)
    try:
        return run_with_server(options, server)
    finally:
        server.close()


def run_with_server(options: Options, server: RoomServer) -> List[str]:
    report: List[str] = [f"lumo_voice {lumo_voice.__version__}"]
    with step(f"creating the output folder {options.out_dir}"):
        os.makedirs(options.out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="lumo-demo-") as work_dir:
        with step("speaking the phrase with espeak-ng"):
            progress(f"speaking {options.phrase!r} with espeak-ng")
            phrase = speak(options.phrase, work_dir)
    # Half a second of lead-in and tail: the effects settle and the listener's buffer empties.
    pad = np.zeros(RATE // 2)
    clean = np.concatenate([pad, phrase, pad])
    clean = clean[:len(clean) - len(clean) % BLOCK]
    seconds = len(clean) / RATE
    with step("mixing in noise"):
        noisy = mix_noise(clean, options.snr)
        peak = float(np.max(np.abs(noisy)))
        if peak > 0.99:  # keep the sum inside [-1, 1], the same gain for both
            clean, noisy = clean * (0.99 / peak), noisy * (0.99 / peak)
    with step("writing the input files"):
        write_wav(os.path.join(options.out_dir, "noisy.wav"), noisy)
        write_wav(os.path.join(options.out_dir, "clean.wav"), clean)

    with step("loading the voice isolation model"):
        progress("loading the voice isolation model")
        started = time.monotonic()
        keeper = make_encoder("i")  # keeps the model loaded for the encoders below
        progress(f"model loaded in {1000 * (time.monotonic() - started):.0f} ms")

    # Each effect's cost is what adding it to the pipeline adds to the encoding time.
    pipelines = [("plain encoder", ""), ("APM", "a"), ("speech without voice isolation", "av"),
                 ("speech with voice isolation", "iav")]
    with step("encoding"):
        progress(f"encoding {seconds:.1f} s of noisy speech through {len(pipelines)} pipelines: "
                 + ", ".join(f"{name} ({'+'.join(EFFECT_NAMES[e] for e in effects) or 'no effects'})"
                             for name, effects in pipelines))
        encoded = encode_all(pipelines, noisy)
        codec_only = local_round_trip(clean)
    del keeper
    rtf = {
        "APM (high-pass filter, noise suppression)": encoded["a"].cpu_seconds - encoded[""].cpu_seconds,
        "VAD": encoded["av"].cpu_seconds - encoded["a"].cpu_seconds,
        "voice isolation": encoded["iav"].cpu_seconds - encoded["av"].cpu_seconds,
    }
    without_vi, with_vi = encoded["av"], encoded["iav"]

    with step("starting the room server"):
        server.wait_ready()
        os.environ["SSL_CERT_FILE"] = server.ready["ca_file"]  # trust its CA, before the first join
        os.environ.pop("SSL_CERT_DIR", None)
        progress(f"room server on {server.ready['server']}, gateway {server.gateway}")
    blocks = len(clean) // BLOCK
    received = asyncio.run(network_part(server, options.password, [without_vi, with_vi], blocks, report))
    server.close()  # the server's own lines are read; its certificates go now

    with step("measuring and writing the received speech"):
        results = []
        for encoded_pass in (without_vi, with_vi):
            whole, pieces, lag_ms, change_ms = align(clean, received[encoded_pass.name])
            results.append((encoded_pass, whole, lag_ms, change_ms, spectral_snr_db(clean, pieces)))
        # What the listener played, lined up with clean.wav as a whole.
        write_wav(os.path.join(options.out_dir, "received.wav"), results[1][1])
        write_wav(os.path.join(options.out_dir, "received-without-vi.wav"), results[0][1])
        waveform_snr = 10.0 * np.log10(power(clean) / power(noisy - clean))
        noisy_snr = spectral_snr_db(clean, noisy)
        ceiling = spectral_snr_db(clean, align(clean, codec_only)[1])

    report.append(f"speech: {seconds:.2f} s at {RATE} Hz, noise added at {waveform_snr:.1f} dB SNR")
    report.append("SNR below: short-time spectral magnitudes against the clean phrase, "
                  "after alignment by cross-correlation (per half second)")
    report.append(f"  noisy input: {noisy_snr:.1f} dB; clean phrase through the codec alone: {ceiling:.1f} dB")
    for encoded_pass, _whole, lag_ms, change_ms, snr in results:
        report.append(f"  received {encoded_pass.name}: {snr:.1f} dB "
                      f"({len(encoded_pass.datagrams)} datagrams, {encoded_pass.byte_count} bytes, "
                      f"delay {lag_ms:.0f} ms, changing by up to {change_ms:.0f} ms)")
    report.append(f"encoding without effects: real-time factor {encoded[''].cpu_seconds / seconds:.4f}")
    for name, cpu in rtf.items():
        factor = f"{cpu / seconds:.4f}" if cpu > 0 else "too small to tell from the measurement noise"
        report.append(f"effect {name}: real-time factor {factor}")
    files = ("received.wav", "received-without-vi.wav", "noisy.wav", "clean.wav")
    report.append(f"files: {', '.join(os.path.join(options.out_dir, f) for f in files)}")
    return report


def main(argv: Optional[List[str]] = None) -> int:
    options = parse_args(argv)
    if IMPORT_ERROR is not None:
        print(f"demo: cannot import {IMPORT_ERROR.name} ({IMPORT_ERROR}); run `make demo`, or build with "
              "`make build-rel` and run /usr/bin/python3 with PYTHONPATH=build/rel/python", file=sys.stderr)
        return 1
    try:
        report = run(options)
    except DemoError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1
    except lumo_voice.LumoError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1
    print()
    print("report")
    for line in report:
        print(f"  {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
