#!/usr/bin/python3
"""The cost of a room event on the receiving side, against the local room server
(lumo-room-server): the server sends a receiver in this process a "MessageReceived" record, as it
relays a peer's message, while a third peer (a program of its own) sends a voice datagram every
20 ms. Two cases:

  - a record of 16 MiB made of one-byte values: the message that
    `room.send_rpc({"SendMessage": {"message": [None] * 16777100}})` sends;
  - a typical small event (a short chat message), many of them in a row, figures per event.

For each:
  - network thread: the CPU time the receiver's pool thread spends on the record(s), from the
    record's sending until that thread is idle again (the CPU it spends on voice meanwhile, as
    measured just before, taken off), and that wall time;
  - longest voice gap: the longest time between two of the third peer's datagrams, read on the
    event loop meanwhile (the event itself is not read then);
  - for the big record, the voice gap and the network thread's CPU each as a share of
    `json.loads` of the event's text in the same run: what the record costs other peers' voice,
    and the network thread, against what reading the event costs the program; beside them the
    network thread's CPU for a record of the same bytes that the room drops as it reads it,
    which is what receiving the record over QUIC and reading it costs, without its event;
  - Python conversion: the time `await rpcs().__anext__()` takes for the queued event (the
    interpreter lock is held for it), beside `json.loads` of the same text;
  - peak memory (big record): the growth of the process's peak resident size until the event has
    been read.

Then a table of shapes (`conversion_table`): one "MessageReceived" record of each shape below,
each read through `await rpcs().__anext__()` and set beside `json.loads` of the same text in the
same run (the best of two): the 16 MiB record of one-byte values, a map of repeated keys, a map of
10^6 distinct keys (in key order and shuffled), long strings full of escapes, numbers, nesting at
the depth limit, many small objects; then maps whose keys, in no order, share a long prefix (of
Latin, Cyrillic or CJK characters, or of exactly 8 bytes), lists of objects whose keys come in no
order (17 keys after a shared prefix, 1,000 keys after a shared prefix, 16 keys in reverse), and
many short non-ASCII strings. A shape whose reading takes more than twice `json.loads` is marked
"SLOW".

Last, records back to back (`records_back_to_back`): N records of 16 MiB in a row for a listener
while the third peer talks: the longest voice gap as a share of `json.loads` of one record's event
text, the listener's peak memory, every event in order; and the time leaving takes with records
queued (`async with`, `shutdown()`, the pool let go).

Usage: bench/python_event_bench.py [BUILD_DIR] [--json OUT] [--values N] [--small N]
                                   [--table-only | --no-table] [--records N] [--leave-records N]
                                   [--back-to-back with|without|only]
BUILD_DIR (default build/rel) holds python/ (the module) and testing/lumo-room-server; to set
another module beside it, give a directory whose python/ holds that module and whose testing/
links to a built tree's.
"""
import argparse
import asyncio
import json
import os
import random
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VALUES = 16777100  # one-byte values: the record stays within 16 MiB
SMALL_EVENTS = 1000
SMALL_MESSAGE = {"kind": "chat", "text": "see you at eight", "seq": 7}
VOICE_INTERVAL = 0.02
IDLE_WINDOW = 0.5  # the network thread counts as idle after this long with (almost) no CPU

# The third peer: joins, prints its peer id, sends a voice datagram every 20 ms until its input
# ends, then prints the times it sent them (a loaded machine may hold the talker itself).
TALKER = r'''
import asyncio, json, sys, threading, time
from lumo_voice import LumoAudioEncoderConfig, LumoConnectionPool, LumoEncoder

async def main(gateway, token):
    encoder = LumoEncoder(LumoAudioEncoderConfig(48000))
    encoder.push([0.25 * ((i // 24) % 2 * 2 - 1) for i in range(960 * 3)])
    packets = []
    while (packet := encoder.pop()) is not None:
        packets.append(packet[0])
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.call_soon_threadsafe(done.set)), daemon=True).start()
    async with LumoConnectionPool() as pool:
        room = pool.join_room(gateway, token)
        peer_id, _, _ = await asyncio.wait_for(room.joined(), 30)
        print(peer_id, flush=True)
        sent = []
        while not done.is_set():
            room.send_datagram(packets[-1])
            sent.append(time.monotonic())
            await asyncio.sleep(INTERVAL)
        room.close()
    print(json.dumps(sent), flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2]))
'''.replace("INTERVAL", repr(VOICE_INTERVAL))


def packed_nils(count):
    """The MessagePack array of `count` nils (what the module packs [None] * count to)."""
    return b"\xdd" + count.to_bytes(4, "big") + b"\xc0" * count


def message_received(msgpack, sender, packed_message):
    return msgpack.packb({"MessageReceived": {"sender_peer_id": sender, "message": packed_message}},
                         use_bin_type=True)


def event_text(sender, value):
    """The event's JSON text as the room writes it."""
    return json.dumps({"MessageReceived": {"sender_peer_id": sender, "message": value}}, separators=(",", ":"))


class NetworkThread:
    """The CPU time of this process's connection pool thread (there is one pool)."""

    def __init__(self):
        tasks = [t for t in os.listdir("/proc/self/task")
                 if open(f"/proc/self/task/{t}/comm").read().strip() == "lumo connection"]
        assert len(tasks) == 1, tasks
        self.path = f"/proc/self/task/{tasks[0]}/schedstat"

    def cpu(self):
        with open(self.path) as f:
            return int(f.read().split()[0]) / 1e9


def text_writers():
    """How many threads of this process are writing a large event's text."""
    count = 0
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{t}/comm") as f:
                count += f.read().strip() == "lumo event text"
        except OSError:
            pass  # ended meanwhile
    return count


class VoiceLog:
    """Arrival times of the third peer's datagrams, read on the event loop."""

    def __init__(self, room, peer_id):
        self.times = []
        self.task = asyncio.ensure_future(self._read(room, peer_id))

    async def _read(self, room, peer_id):
        async for datagram in room.datagrams():
            if datagram.peer_id == peer_id:
                self.times.append(time.monotonic())

    def longest_gap(self, start, end):
        times = [t for t in self.times if start <= t <= end]
        edges = [start] + times + [end]
        return max(b - a for a, b in zip(edges, edges[1:]))

    async def stop(self):
        self.task.cancel()
        try:
            await self.task
        except asyncio.CancelledError:
            pass


async def voice_cpu_rate(thread, seconds=1.0):
    """The network thread's CPU per second while only voice arrives."""
    c0, t0 = thread.cpu(), time.monotonic()
    await asyncio.sleep(seconds)
    return (thread.cpu() - c0) / (time.monotonic() - t0)


def start_talker(server, user):
    """Starts the talker as `user`: the process and its peer id, once it has joined."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    talker = subprocess.Popen([sys.executable, "-c", TALKER, server.gateway, server.token(user)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    return talker, int(talker.stdout.readline())


def stop_talker(talker):
    """Ends the talker (None: none was started): its input closed, then killed if it lingers.
    The times it sent its datagrams (empty when it gave none)."""
    if talker is None:
        return []
    talker.stdin.close()
    try:
        out = talker.stdout.read()
        talker.wait(timeout=30)
    except subprocess.TimeoutExpired:
        talker.kill()
        return []
    try:
        return json.loads(out)
    except ValueError:
        return []


def longest_send_gap(sent, start, end):
    """The talker's own longest pause between two datagrams it sent in [start, end]: what no
    receiver can do better than."""
    times = [t for t in sent if start <= t <= end]
    return max((b - a for a, b in zip(times, times[1:])), default=0.0)


def send_command(server, line):
    """RoomServer.command for a line already encoded: written with the interpreter lock released."""
    server.proc.stdin.flush()
    server.proc.stdin.buffer.write(line)
    server.proc.stdin.buffer.flush()
    answer = json.loads(server._line())
    assert answer.get("ok"), answer


async def handled(server, listener_id, records, thread, rate):
    """Has the server send `records` and waits until the network thread is idle again:
    (start, end, CPU seconds spent beyond voice)."""
    loop = asyncio.get_running_loop()
    # The command line is made before the clock starts and goes out as bytes: made or encoded
    # meanwhile, its 32 MB of hex would hold the interpreter lock, and so the loop that reads
    # voice, for tens of milliseconds, which the voice gap would count against the room.
    line = f"record lobby {listener_id} {records.hex()}\n".encode()
    cpu0 = thread.cpu()
    start = time.monotonic()
    # From a thread, so that the loop goes on reading voice while the line goes out.
    await loop.run_in_executor(None, send_command, server, line)
    samples = [(time.monotonic(), thread.cpu(), text_writers())]
    while True:
        await asyncio.sleep(0.02)
        now = (time.monotonic(), thread.cpu(), text_writers())
        samples.append(now)
        # The last sample at least a window old: idle since then, with no event text being
        # written on a thread of its own (the network thread delivers the event once it is)?
        older = [s for s in samples if s[0] <= now[0] - IDLE_WINDOW]
        if older and older[-1][2] == 0 and (now[1] - older[-1][1]) / (now[0] - older[-1][0]) <= rate + 0.02:
            end, cpu_end, _ = older[-1]
            return start, end, max(0.0, cpu_end - cpu0 - rate * (end - start))


async def next_message(rpcs):
    """The next "MessageReceived" event (the events of peers joining skipped) and the seconds its
    read took."""
    while True:
        t0 = time.perf_counter()
        event = await rpcs.__anext__()
        elapsed = time.perf_counter() - t0
        if "MessageReceived" in event:
            return event, elapsed


def json_loads_time(text, repeat):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        json.loads(text)
        elapsed = time.perf_counter() - t0
        best = elapsed if best is None else min(best, elapsed)
    return best


async def main(args, results, server):
    import msgpack
    from lumo_voice import LumoConnectionPool
    talker = None
    try:
        async with LumoConnectionPool() as pool:
            listener = pool.join_room(server.gateway, server.token("listener"))
            listener_id, _, _ = await asyncio.wait_for(listener.joined(), 30)
            thread = NetworkThread()
            talker, talker_id = start_talker(server, "talker")
            voice = VoiceLog(listener, talker_id)
            rpcs = listener.rpcs()
            await asyncio.sleep(1.0)

            # The big record.
            n = args.values
            record = message_received(msgpack, talker_id, packed_nils(n))
            rate = await voice_cpu_rate(thread)
            peak0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            start, end, cpu = await handled(server, listener_id, record, thread, rate)
            gap = voice.longest_gap(start, end)
            event, conversion = await next_message(rpcs)
            peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak0) * 1024
            assert len(event["MessageReceived"]["message"]) == n
            del event
            text = event_text(talker_id, [None] * n)
            loads = json_loads_time(text, 2)
            big = {"values": n, "record_bytes": len(record), "text_bytes": len(text), "network_cpu_s": cpu,
                   "handled_after_s": end - start, "longest_voice_gap_s": gap, "conversion_s": conversion,
                   "json_loads_s": loads, "peak_memory_bytes": peak,
                   "voice_gap_to_json_loads": gap / loads, "network_cpu_to_json_loads": cpu / loads}
            del text
            results["big"] = big
            print(f"record of {n:,} one-byte values ({len(record) / 2**20:.2f} MiB, JSON text "
                  f"{big['text_bytes'] / 1e6:.1f} MB): network thread {cpu * 1e3:,.0f} ms CPU (idle again "
                  f"{big['handled_after_s']:.2f} s after the send), longest voice gap {gap * 1e3:,.0f} ms, "
                  f"Python conversion {conversion * 1e3:,.0f} ms (json.loads of the same text {loads * 1e3:,.0f} ms, "
                  f"ratio {conversion / loads:.2f}), peak memory +{peak / 1e6:,.0f} MB", flush=True)
            # The same bytes in a record the room drops as it reads it (no peer has id -1): what
            # receiving and reading the record costs the network thread, without its event.
            dropped = msgpack.packb({"PeerChanged": {"peer_id": -1, "user_data": packed_nils(n)}}, use_bin_type=True)
            await asyncio.sleep(0.5)
            rate = await voice_cpu_rate(thread)
            _, _, receiving = await handled(server, listener_id, dropped, thread, rate)
            big["network_cpu_receiving_s"] = receiving
            print(f"  against json.loads of the event's text: longest voice gap {gap / loads:.2f}, network thread "
                  f"CPU {cpu / loads:.2f} (receiving and reading the record alone, dropped at once: "
                  f"{receiving * 1e3:,.0f} ms, {receiving / loads:.2f})", flush=True)

            # Small events.
            k = args.small
            records = b"".join(message_received(msgpack, talker_id, msgpack.packb(SMALL_MESSAGE)) for _ in range(k))
            await asyncio.sleep(0.5)
            rate = await voice_cpu_rate(thread)
            start, end, cpu = await handled(server, listener_id, records, thread, rate)
            gap = voice.longest_gap(start, end)
            conversion = 0.0
            for _ in range(k):
                event, seconds = await next_message(rpcs)
                conversion += seconds
            conversion /= k
            assert event == {"MessageReceived": {"sender_peer_id": talker_id, "message": SMALL_MESSAGE}}, event
            text = event_text(talker_id, SMALL_MESSAGE)
            loads = json_loads_time(text, 2000)
            small = {"events": k, "text_bytes": len(text), "network_cpu_s_per_event": cpu / k,
                     "longest_voice_gap_s": gap, "conversion_s_per_event": conversion, "json_loads_s": loads}
            results["small"] = small
            print(f"small event ({len(text)} bytes of JSON), {k} in a row: network thread "
                  f"{cpu / k * 1e6:,.1f} µs CPU per event, longest voice gap {gap * 1e3:,.0f} ms, Python conversion "
                  f"{conversion * 1e6:,.1f} µs per event (await of a queued event; json.loads of its text "
                  f"{loads * 1e6:,.1f} µs)", flush=True)
            await voice.stop()
    finally:
        stop_talker(talker)


# ---------------------------------------------------------------------------------------------
# Python conversion: a table of shapes

def msgpack_head(count, fix, small, large, fix_limit):
    if count < fix_limit:
        return bytes([fix | count])
    if count < 1 << 16:
        return bytes([small]) + count.to_bytes(2, "big")
    return bytes([large]) + count.to_bytes(4, "big")


def shape_table(msgpack, scale):
    """(name, packed message, its JSON text as the room writes it, check of the read value)."""
    def packed_str(s):
        return msgpack.packb(s)

    shapes = []
    n = int(16777100 * scale)
    shapes.append(("one-byte values: list of %s nulls" % f"{n:,}", packed_nils(n), "[" + ",".join(["null"] * n) + "]",
                   lambda v, n=n: len(v) == n))
    n = int(5_000_000 * scale)
    packed = msgpack_head(n, 0x80, 0xde, 0xdf, 16) + b"\xa1a\x01" * n
    shapes.append((f"map of {n:,} repeated keys \"a\": 1", packed, "{" + ",".join(['"a":1'] * n) + "}",
                   lambda v: v == {"a": 1}))
    n = int(1_000_000 * scale)
    keys = [f"k{i:07d}" for i in range(n)]
    for order, name in ((keys, "in key order"), (random.Random(7).sample(keys, n), "shuffled")):
        packed = msgpack_head(n, 0x80, 0xde, 0xdf, 16) + b"".join(packed_str(k) + b"\x01" for k in order)
        text = "{" + ",".join(f'"{k}":1' for k in order) + "}"
        shapes.append((f"map of {n:,} distinct keys, {name}", packed, text,
                       lambda v, n=n: len(v) == n and next(iter(v)) == "k0000000"))
    piece = 'say "hi"\\ \n\t\x01\x1f caf\u00e9 '
    count = 4
    length = int(3_500_000 * scale) // len(piece)
    strings = [piece * length for _ in range(count)]
    shapes.append((f"{count} strings of {len(strings[0]):,} characters full of escapes", msgpack.packb(strings),
                   json.dumps(strings, ensure_ascii=False, separators=(",", ":")),
                   lambda v, s=strings[0]: len(v) == count and v[0] == s))
    n = int(1_600_000 * scale)
    numbers = [(i * 7919 % 100003) * 1.25e-3 - 17.0 if i % 2 else -(i * 104729) for i in range(n)]
    shapes.append((f"{n:,} numbers (floats and negative integers)", msgpack.packb(numbers),
                   json.dumps(numbers, separators=(",", ":")), lambda v, n=n: len(v) == n))
    # The message nests 125 levels at most (the event's own two around it): items 124 deep.
    depth = 124
    n = int(16_000 * scale)
    item = b"\x91" * (depth - 1) + b"\x90"
    packed = msgpack_head(n, 0x90, 0xdc, 0xdd, 16) + item * n
    text_item = "[" * depth + "]" * depth
    shapes.append((f"{n:,} items nested {depth + 1} levels deep (the depth limit)", packed,
                   "[" + ",".join([text_item] * n) + "]", lambda v, n=n: len(v) == n))
    n = int(300_000 * scale)
    small = [dict(SMALL_MESSAGE, seq=i) for i in range(n)]
    shapes.append((f"{n:,} small objects", msgpack.packb(small), json.dumps(small, separators=(",", ":")),
                   lambda v, n=n: len(v) == n and v[-1]["seq"] == n - 1))

    # Keys that share a long prefix, in no order: what a comparison of whole keys walks again and
    # again. Each map is checked for its size and its first and last keys in byte order.
    def shuffled_map(name, keys):
        keys = random.Random(11).sample(keys, len(keys))
        packed = msgpack_head(len(keys), 0x80, 0xde, 0xdf, 16) + b"".join(packed_str(k) + b"\x01" for k in keys)
        text = "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":1" for k in keys) + "}"
        first, last = min(keys), max(keys)
        shapes.append((name, packed, text,
                       lambda v, n=len(keys): len(v) == n and next(iter(v)) == first and next(reversed(v)) == last))

    n = int(15_000 * scale)
    shuffled_map(f"map of {n:,} keys after a shared prefix of 500 Cyrillic letters",
                 ["\u044f" * 500 + f"{i:06d}" for i in range(n)])
    n = int(100_000 * scale)
    shuffled_map(f"map of {n:,} keys after a shared prefix of 140 characters", ["p" * 140 + f"{i:06d}" for i in range(n)])
    n = int(1_000_000 * scale)
    shuffled_map(f"map of {n:,} keys \"\u0100\u0100\u0100\u0100000001\"...", [f"\u0100\u0100\u0100\u0100{i:06d}" for i in range(n)])
    shuffled_map(f"map of {n:,} keys \"pppppppp000001\"...", [f"pppppppp{i:06d}" for i in range(n)])
    n = int(15_000 * scale)
    shuffled_map(f"map of {n:,} keys after a shared prefix of 1,000 ASCII characters",
                 ["q" * 1000 + f"{i:06d}" for i in range(n)])
    n = int(250_000 * scale)
    shuffled_map(f"map of {n:,} CJK keys after a shared CJK prefix",
                 ["\u5171\u4eab\u7684\u952e\u540d" + chr(0x4e00 + i // 1000) + chr(0x4e00 + i % 1000) for i in range(n)])

    # Lists of objects whose keys come in no order.
    def objects(name, count, keys):
        rng = random.Random(13)
        items = [{k: i % 100 for k in rng.sample(keys, len(keys))} for i in range(count)]
        packed = msgpack.packb(items)
        shapes.append((name, packed, json.dumps(items, ensure_ascii=False, separators=(",", ":")),
                       lambda v, n=count, first=min(keys): len(v) == n and next(iter(v[-1])) == first
                       and len(v[-1]) == len(keys)))

    objects(f"{int(20_000 * scale):,} objects of 17 keys after a shared prefix of 16 characters",
            int(20_000 * scale), ["shared_prefix_16" + chr(0x61 + j) for j in range(17)])
    objects(f"{int(75 * scale):,} objects of 1,000 keys after a shared prefix of 100 characters",
            int(75 * scale), ["r" * 100 + f"{j:04d}" for j in range(1000)])
    n = int(80_000 * scale)
    keys = [f"field_{j:02d}" for j in range(16)]
    items = [{k: i % 100 for k in reversed(keys)} for i in range(n)]
    shapes.append((f"{n:,} objects of 16 keys, each in reverse order", msgpack.packb(items),
                   json.dumps(items, separators=(",", ":")),
                   lambda v, n=n: len(v) == n and list(v[-1]) == keys))
    n = int(1_100_000 * scale)
    strings = ["\u00e9t\u00e9" if i % 3 == 0 else "\u00fc" + str(i % 100) if i % 3 == 1 else "\u5b57" for i in range(n)]
    shapes.append((f"{n:,} short non-ASCII strings", msgpack.packb(strings),
                   json.dumps(strings, ensure_ascii=False, separators=(",", ":")),
                   lambda v, n=n: len(v) == n and v[1] == "\u00fc1"))
    return shapes


def loads_seconds(text, repeat):
    """The best time of json.loads(text), the value kept until the clock has been read (as the
    read of an event keeps its value)."""
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        value = json.loads(text)
        elapsed = time.perf_counter() - t0
        del value
        best = elapsed if best is None else min(best, elapsed)
    return best


async def conversion_table(args, results, server):
    """Each shape as a peer's message, read by `await rpcs().__anext__()`, beside json.loads of
    the event's text."""
    import msgpack
    from lumo_voice import LumoConnectionPool
    rows = []
    async with LumoConnectionPool() as pool:
        listener = pool.join_room(server.gateway, server.token("listener"))
        listener_id, _, _ = await asyncio.wait_for(listener.joined(), 30)
        rpcs = listener.rpcs()
        sender = 7
        print("Python conversion of one event, by shape (await rpcs().__anext__() of a queued event, "
              "json.loads of its text, ratio):", flush=True)
        thread = NetworkThread()
        for name, packed, message_text, check in shape_table(msgpack, args.scale):
            record = message_received(msgpack, sender, packed)
            # Queued before it is read (the network thread idle again): the read alone is timed.
            await handled(server, listener_id, record, thread, await voice_cpu_rate(thread, 0.5))
            del record
            event, conversion = await next_message(rpcs)
            assert check(event["MessageReceived"]["message"]), name
            del event
            text = f'{{"MessageReceived":{{"message":{message_text},"sender_peer_id":{sender}}}}}'
            del message_text
            loads = loads_seconds(text, 2)
            row = {"shape": name, "text_bytes": len(text), "conversion_s": conversion, "json_loads_s": loads,
                   "ratio": conversion / loads}
            del text
            rows.append(row)
            print(f"  {name} ({row['text_bytes'] / 1e6:.1f} MB of JSON): {conversion * 1e3:,.0f} ms, "
                  f"json.loads {loads * 1e3:,.0f} ms, ratio {row['ratio']:.2f}"
                  f"{'  SLOW' if row['ratio'] > 2 else ''}", flush=True)
    results["shapes"] = rows


# ---------------------------------------------------------------------------------------------
# Records back to back

RECORDS = 40
LEAVE_RECORDS = 30

# A program that joins, has the server queue `count` large records for it, waits for the first
# event, then leaves in the given way; prints the seconds from the start of leaving until
# asyncio.run returned, and the process's end is timed by the parent ("let go": the pool is only
# dropped, and the program ends as soon as asyncio.run returns).
LEAVER = r'''
import asyncio, json, sys, time
from lumo_voice import LumoConnectionPool

way = sys.argv[1]

async def main():
    pool = LumoConnectionPool()
    await pool.__aenter__()
    room = pool.join_room(sys.argv[2], sys.argv[3])
    peer_id, _, _ = await asyncio.wait_for(room.joined(), 30)
    print(json.dumps({"peer_id": peer_id}), flush=True)
    assert sys.stdin.readline().strip() == "queued"
    rpcs = room.rpcs()
    while "MessageReceived" not in await asyncio.wait_for(rpcs.__anext__(), 60):
        pass
    start = time.monotonic()
    if way == "async with":
        await pool.__aexit__(None, None, None)
    elif way == "shutdown":
        pool.shutdown()
    else:
        del pool, room, rpcs
    return start

start = asyncio.run(main())
print(json.dumps({"returned_after_s": time.monotonic() - start, "returned_at": time.time()}), flush=True)
'''


def resident_peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def reset_resident_peak():
    """Starts the peak resident size afresh from now (Linux: writing 5 to clear_refs)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


async def records_back_to_back(args, results, server):
    """N records of 16 MiB in a row for a listener while another peer talks. The records are
    sent at once and not read until the listener is idle (what the room takes of them back to
    back), then their events are read one by one, each once it is there. The longest voice gap
    over both, the program's own reading of events taken out, as a share of json.loads of one
    record's event text; the listener's peak memory; every event in order. Then the time leaving
    takes with records queued, each way to leave (a program of its own each)."""
    import msgpack
    from lumo_voice import LumoConnectionPool
    n, values = args.records, args.values
    talker = None
    row = {"records": n, "values": values}
    try:
        async with LumoConnectionPool() as pool:
            listener = pool.join_room(server.gateway, server.token("b2b-listener"))
            listener_id, _, _ = await asyncio.wait_for(listener.joined(), 30)
            talker, talker_id = start_talker(server, "b2b-talker")
            voice = VoiceLog(listener, talker_id)
            rpcs = listener.rpcs()
            await asyncio.sleep(1.0)
            # Records told apart by their sender's id; each command line is made from one hex
            # text of the common part, on the thread that sends it.
            nils = packed_nils(values)
            template = message_received(msgpack, 0xFFFFFFFF, nils)
            at = template.index(b"\xce\xff\xff\xff\xff") + 1
            head, tail = template[:at].hex(), template[at + 4:].hex()
            del template, nils
            text = event_text(talker_id, [None] * values)
            loads = json_loads_time(text, 2)
            row["text_bytes"] = len(text)
            del text
            loop = asyncio.get_running_loop()

            prefix = f"record lobby {listener_id} {head}".encode()
            tail = (tail + "\n").encode()
            del head

            def send(i):
                # Written in pieces, no line made: the interpreter lock is not held for copies of
                # 32 MB meanwhile (the loop that reads voice would wait for them).
                server.proc.stdin.flush()
                out = server.proc.stdin.buffer
                out.write(prefix)
                out.write(f"{i:08x}".encode())
                out.write(tail)
                out.flush()
                answer = json.loads(server._line())
                assert answer.get("ok"), answer

            async def send_all():
                for i in range(n):
                    await loop.run_in_executor(None, send, i)

            row["peak_reset"] = reset_resident_peak()
            peak0 = resident_peak()
            thread = NetworkThread()
            # First the records are sent and not read: what arrives back to back meanwhile.
            start = time.monotonic()
            await send_all()
            await handled_idle(thread)
            mid = time.monotonic()
            unread_gap = voice.longest_gap(start, mid)
            peak_unread = resident_peak() - peak0
            # Then each event is read once it is there (the network thread idle again); the
            # time the program spends reading it (the interpreter lock held) is its own, and is
            # taken out of the voice gaps.
            reading = []
            seen = []
            while len(seen) < n:
                await handled_idle(thread)
                t0 = time.monotonic()
                event = await rpcs.__anext__()
                if "MessageReceived" in event:
                    body = event["MessageReceived"]
                    assert len(body["message"]) == values
                    seen.append(body["sender_peer_id"])
                    del body
                del event  # letting go of the value is the program's own time too
                reading.append((t0, time.monotonic()))
            end = time.monotonic()
            raw_gap, read_gap = voice_gaps(voice, mid, end, reading)
            gap = max(unread_gap, read_gap)
            row.update({"json_loads_s": loads, "longest_voice_gap_s": gap, "voice_gap_to_json_loads": gap / loads,
                        "longest_voice_gap_unread_s": unread_gap, "longest_voice_gap_reading_s": read_gap,
                        "longest_voice_gap_reading_raw_s": raw_gap, "sent_and_idle_after_s": mid - start,
                        "all_read_after_s": end - start, "peak_memory_growth_unread_bytes": peak_unread,
                        "peak_memory_growth_bytes": resident_peak() - peak0, "in_order": seen == list(range(n))})
            await voice.stop()
    finally:
        sent = stop_talker(talker)
    row["talker_longest_send_gap_unread_s"] = longest_send_gap(sent, start, mid)
    row["talker_longest_send_gap_reading_s"] = longest_send_gap(sent, mid, end)
    print(f"records back to back: {n} records of {values:,} one-byte values ({row['text_bytes'] / 1e6:.0f} MB of "
          f"JSON each): longest voice gap {row['longest_voice_gap_s'] * 1e3:,.0f} ms, "
          f"{row['voice_gap_to_json_loads']:.2f} of json.loads of one text ({row['json_loads_s'] * 1e3:,.0f} ms) "
          f"(while sent and not read {row['longest_voice_gap_unread_s'] * 1e3:,.0f} ms; while read one by one "
          f"{row['longest_voice_gap_reading_s'] * 1e3:,.0f} ms beside the reading itself, "
          f"{row['longest_voice_gap_reading_raw_s'] * 1e3:,.0f} ms with it); peak memory "
          f"+{row['peak_memory_growth_unread_bytes'] / 1e6:,.0f} MB while unread, "
          f"+{row['peak_memory_growth_bytes'] / 1e6:,.0f} MB until all were read; every event in order: "
          f"{row['in_order']}; the talker's own longest pause in sending: "
          f"{row['talker_longest_send_gap_unread_s'] * 1e3:,.0f} ms while unread, "
          f"{row['talker_longest_send_gap_reading_s'] * 1e3:,.0f} ms while read", flush=True)

    leaving = {}
    for way in ("async with", "shutdown", "let go"):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        leaver = subprocess.Popen([sys.executable, "-c", LEAVER, way, server.gateway, server.token("b2b-leaver")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        peer_id = json.loads(leaver.stdout.readline())["peer_id"]
        # The server queues the same record that many times in a row, at once.
        line = f"record lobby {peer_id} {message_received(msgpack, 7, packed_nils(values)).hex()} " \
               f"{args.leave_records}\n".encode()
        await asyncio.get_running_loop().run_in_executor(None, send_command, server, line)
        del line
        leaver.stdin.write("queued\n")
        leaver.stdin.flush()
        out = json.loads(leaver.stdout.readline())
        leaver.wait(timeout=120)
        ended = time.time()
        leaving[way] = {"returned_after_s": out["returned_after_s"],
                        "process_ended_after_return_s": ended - out["returned_at"]}
        print(f"  leaving ({way}) with {args.leave_records} records queued: asyncio.run returned "
              f"{out['returned_after_s']:.2f} s after leaving began, the process ended "
              f"{ended - out['returned_at']:.2f} s after that", flush=True)
    row["leaving"] = leaving
    results["back_to_back"] = row


def voice_gaps(voice, start, end, busy):
    """The longest gap between voice datagrams read in [start, end]: as read, and with the time
    of the `busy` intervals (the program's own reading of events) within each gap taken out."""
    times = [start] + [t for t in voice.times if start <= t <= end] + [end]
    raw = net = 0.0
    for a, b in zip(times, times[1:]):
        own = sum(max(0.0, min(b, e) - max(a, s)) for s, e in busy)
        raw = max(raw, b - a)
        net = max(net, b - a - own)
    return raw, net


async def handled_idle(thread):
    """Waits until the network thread has been idle (almost no CPU) for IDLE_WINDOW with no event
    text being written."""
    rate = 0.05
    samples = [(time.monotonic(), thread.cpu(), text_writers())]
    while True:
        await asyncio.sleep(0.05)
        now = (time.monotonic(), thread.cpu(), text_writers())
        samples.append(now)
        older = [s for s in samples if s[0] <= now[0] - IDLE_WINDOW]
        if older and older[-1][2] == 0 and now[2] == 0 and \
                (now[1] - older[-1][1]) / (now[0] - older[-1][0]) <= rate:
            return


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build", "rel"))
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--values", type=int, default=VALUES, help="one-byte values of the big record")
    parser.add_argument("--small", type=int, default=SMALL_EVENTS, help="small events in a row")
    parser.add_argument("--scale", type=float, default=1.0, help="size of the table's shapes (1: about 16 MiB)")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--table-only", action="store_true", help="only the table of shapes")
    which.add_argument("--no-table", action="store_true", help="without the table of shapes")
    parser.add_argument("--records", type=int, default=RECORDS, help="records of --values in a row (back to back)")
    parser.add_argument("--leave-records", type=int, default=LEAVE_RECORDS,
                        help="records queued when leaving (back to back)")
    parser.add_argument("--back-to-back", choices=("with", "without", "only"), default="with",
                        help="the records back to back: with the rest, without them, or only them")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(build, "python"))
    os.environ["LUMO_BINARY_DIR"] = build
    results = {}
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    from room_helpers import RoomServer
    # One server for both parts: the module takes its TLS trust (the server's CA) at its first
    # join, so a second server of the same process would not be trusted.
    server = RoomServer()
    try:
        if not args.table_only and args.back_to_back != "only":
            asyncio.run(main(args, results, server))
        if not args.no_table and args.back_to_back != "only":
            asyncio.run(conversion_table(args, results, server))
        if args.back_to_back != "without" and not args.table_only:
            asyncio.run(records_back_to_back(args, results, server))
    finally:
        server.close()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
