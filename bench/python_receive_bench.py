#!/usr/bin/python3
"""The Python receive path against the local room server (lumo-room-server), two clients of
one pool in this process, one way from the talker to the listener:

  - queued read: the cost of `await datagrams().__anext__()` for datagrams already queued;
  - one-way rate: datagrams sent at fixed rates for a while (from a thread, read on the event
    loop), with the loss at each rate (not read within a second of the last send; what never
    arrives at all is shown beside it), the kernel's UDP buffer drops meanwhile (counted for
    the whole machine) and the highest rate without loss;
  - CPU per datagram: the whole process's CPU time (every thread: sending, the network thread,
    the bridge, the event loop) over the datagrams sent, at each rate.

Usage: bench/python_receive_bench.py [BUILD_DIR] [--json OUT]
BUILD_DIR (default build/rel) holds python/ (the module) and testing/lumo-room-server.
"""
import argparse
import asyncio
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RATES = (2000, 5000, 10000, 20000, 30000)  # datagrams per second, one way
SECONDS_PER_RATE = 2.0
LATE = 1.0  # seconds after the last send: a datagram read later counts as lost
QUEUED = 10000  # datagrams queued before the queued reads are timed
PAYLOAD = 120  # bytes of Opus payload in each datagram, as in the C++ throughput benchmark


def datagram():
    """A voice datagram of sender 0 (stamped by send_datagram) with a 120-byte payload."""
    from lumo_voice import LumoAudioEncoderConfig, LumoEncoder
    encoder = LumoEncoder(LumoAudioEncoderConfig(48000, bitrate_bps=PAYLOAD * 8 * 50))
    encoder.push([0.25 * ((i // 24) % 2 * 2 - 1) for i in range(960 * 5)])
    packets = []
    while (packet := encoder.pop()) is not None:
        packets.append(packet[0])
    return packets[-1]


async def quiet(stats_of, settle=0.3, limit=10.0):
    """Waits until the listener's connection has received nothing new for `settle` seconds."""
    deadline = time.monotonic() + limit
    last = -1
    while time.monotonic() < deadline:
        now = stats_of()
        if now == last:
            return
        last = now
        await asyncio.sleep(settle)


async def queued_reads(talker, listener, data):
    """Seconds per read of datagrams that are already queued (nobody reads while they come)."""
    stream = listener.datagrams()
    for i in range(QUEUED):
        talker.send_datagram(data)
        if i % 200 == 199:
            await asyncio.sleep(0.005)  # paced: nothing is lost on the way
    await quiet(lambda: listener.stats.udp_rx_datagrams)
    count = int(QUEUED * 0.95)  # queued for sure (loopback loses at most a few)
    started = time.perf_counter()
    for _ in range(count):
        await stream.__anext__()
    elapsed = time.perf_counter() - started
    while True:  # the rest
        try:
            await asyncio.wait_for(stream.__anext__(), 0.2)
        except asyncio.TimeoutError:
            break
    return elapsed / count


def udp_errors():
    """The kernel's UDP receive- and send-buffer drop counters (the whole machine)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    fields = dict(zip(rows[0][1:], map(int, rows[1][1:])))
    return fields.get("RcvbufErrors", 0), fields.get("SndbufErrors", 0)


async def one_way(talker, listener, data, rate):
    """Sends at `rate` from a thread for a while and reads on the event loop:
    the loss (not read within LATE seconds of the last send), what never arrived, the CPU time per
    datagram until then, and the kernel's buffer drops."""
    stream = listener.datagrams()
    received = 0

    async def read():
        nonlocal received
        async for _ in stream:
            received += 1

    reader = asyncio.ensure_future(read())
    await asyncio.sleep(0.05)
    total = int(rate * SECONDS_PER_RATE)
    sent = 0
    elapsed = 0.0

    def send():
        nonlocal sent, elapsed
        tick = 0.002
        started = time.monotonic()
        while sent < total:
            due = min(total, int((time.monotonic() - started + tick) * rate))
            while sent < due:
                talker.send_datagram(data)
                sent += 1
            time.sleep(tick)
        elapsed = time.monotonic() - started

    errors0 = udp_errors()
    cpu0 = time.process_time()
    sender = threading.Thread(target=send)
    sender.start()
    while sender.is_alive():
        await asyncio.sleep(0.05)
    sender.join()
    # What arrives within a second of the last send counts (voice that late is useless);
    # then everything still on its way, until nothing more comes for half a second.
    ended = time.monotonic()
    while received < sent and time.monotonic() - ended < LATE:
        await asyncio.sleep(0.01)
    in_time = received
    last, still = -1, 0
    while received < sent and still < 5:
        await asyncio.sleep(0.1)
        still = still + 1 if received == last else 0
        last = received
    cpu = time.process_time() - cpu0  # (includes up to half a second of idle waiting)
    errors = [b - a for a, b in zip(errors0, udp_errors())]
    reader.cancel()
    try:
        await reader
    except asyncio.CancelledError:
        pass
    return {"rate": rate, "achieved": sent / elapsed, "loss": 1.0 - in_time / sent,
            "never_arrived": 1.0 - received / sent, "cpu_us": cpu / sent * 1e6,
            "udp_rcvbuf_errors": errors[0], "udp_sndbuf_errors": errors[1]}


async def main(results):
    from lumo_voice import LumoConnectionPool
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    from room_helpers import RoomServer
    server = RoomServer()
    try:
        data = datagram()
        async with LumoConnectionPool() as pool:
            talker = pool.join_room(server.gateway, server.token("talker"))
            listener = pool.join_room(server.gateway, server.token("listener"))
            await asyncio.wait_for(talker.joined(), 10)
            await asyncio.wait_for(listener.joined(), 10)
            await asyncio.sleep(0.1)
            per_read = min([await queued_reads(talker, listener, data) for _ in range(3)])
            results["queued_read_us"] = per_read * 1e6
            print(f"queued read: {per_read * 1e6:.2f} µs per read ({int(QUEUED * 0.95)} queued datagrams of "
                  f"{len(data)} bytes)", flush=True)
            results["rates"] = []
            for rate in RATES:
                r = await one_way(talker, listener, data, rate)
                results["rates"].append(r)
                print(f"one way at {rate:>6,}/s (sent {r['achieved']:,.0f}/s): loss {100 * r['loss']:5.1f} % "
                      f"(never arrived {100 * r['never_arrived']:.1f} %), CPU {r['cpu_us']:6.1f} µs per datagram "
                      f"(whole process), kernel UDP drops: {r['udp_rcvbuf_errors']} receive, "
                      f"{r['udp_sndbuf_errors']} send", flush=True)
                await asyncio.sleep(0.3)
            clean = [r["rate"] for r in results["rates"] if r["loss"] == 0.0]
            results["loss_free_rate"] = max(clean) if clean else 0
            print(f"highest rate without loss: {results['loss_free_rate']:,}/s", flush=True)
    finally:
        server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build", "rel"))
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(build, "python"))
    os.environ["LUMO_BINARY_DIR"] = build
    results = {}
    asyncio.run(main(results))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
