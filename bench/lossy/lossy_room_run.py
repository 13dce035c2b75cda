#!/usr/bin/python3
"""A talker on a lossy path through the local room server, second by second.

Each run starts its own lumo-room-server and two client processes of the module: the talker
sends 500 voice datagrams (120-byte payload) a second and a 10 kB message on a reliable peer
socket every 100 ms to the listener; the listener sends 50 voice datagrams a second back. The
talker's process loses a share of its UDP datagrams in each direction (udp_drop_shim.c,
preloaded, seeded with the run's number); the listener's path is clean. For SECONDS seconds
from the first datagram it hears, the listener counts, per second, the talker's datagrams and
the socket bytes that arrive. A run passes when every second has both.

Usage: bench/lossy/lossy_room_run.py [--build build/rel] [--runs 20] [--parallel 5]
           [--seconds 60] [--loss 0.1] [--json OUT]
Loopback only; every process is bounded in time. A manual and benchmark tool, not a test.
"""
import argparse
import asyncio
import concurrent.futures
import json
import os
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from python_receive_bench import datagram as voice_datagram  # noqa: E402  (a 120-byte voice datagram)

TALK_RATE = 500  # datagrams per second from the talker
ANSWER_RATE = 50  # datagrams per second from the listener
MESSAGE = 10 * 1024  # bytes per socket message
MESSAGE_EVERY = 0.1  # seconds
JOIN_LIMIT = 30.0


async def send_at(rate, seconds, send):
    """Calls send() `rate` times a second for `seconds`, on a schedule that catches up."""
    start = time.monotonic()
    sent = 0
    while True:
        elapsed = time.monotonic() - start
        if elapsed >= seconds:
            return sent
        due = int(elapsed * rate) + 1
        while sent < due:
            send()
            sent += 1
        await asyncio.sleep(max(0.0, sent / rate - (time.monotonic() - start)))


async def drain(stream):
    async for _ in stream:
        pass


async def talker(gateway, token, listener_id, seconds):
    from lumo_voice import LumoConnectionPool
    data = voice_datagram()
    async with LumoConnectionPool() as pool:
        room = pool.join_room(gateway, token)
        own_id, _, _ = await asyncio.wait_for(room.joined(), JOIN_LIMIT)
        print(json.dumps({"joined": own_id}), flush=True)
        drainer = asyncio.ensure_future(drain(room.datagrams()))
        socket = room.create_socket(listener_id)
        message = bytes(range(256)) * (MESSAGE // 256)
        most_unsent = 0
        closed_after = None
        start = time.monotonic()

        def send_message():
            # The listener leaves first (its count ends before the talker stops): the socket
            # closes then. The listener's count shows a socket that closed earlier.
            nonlocal most_unsent, closed_after
            if closed_after is not None:
                return
            try:
                socket.send(message)
            except Exception:
                closed_after = time.monotonic() - start
                return
            most_unsent = max(most_unsent, socket.info.unsent_bytes)

        datagrams, messages = await asyncio.gather(
            send_at(TALK_RATE, seconds, lambda: room.send_datagram(data)),
            send_at(1 / MESSAGE_EVERY, seconds, send_message))
        drainer.cancel()
        stats = room.stats
        fields = ("udp_tx_datagrams", "udp_rx_datagrams", "cwnd", "congestion_events", "udp_tx_loss", "rtt")
        print(json.dumps({"datagrams": datagrams, "messages": messages, "most_unsent": most_unsent,
                          "socket_closed_after": closed_after,
                          "stats": {k: getattr(stats, k) for k in fields} if stats else None}), flush=True)


async def listener(gateway, token, seconds):
    from lumo_voice import LumoConnectionPool
    data = voice_datagram()
    async with LumoConnectionPool() as pool:
        room = pool.join_room(gateway, token)
        own_id, _, _ = await asyncio.wait_for(room.joined(), JOIN_LIMIT)
        print(json.dumps({"joined": own_id}), flush=True)
        talker_ids = set()
        first = None
        datagrams = [0] * seconds
        socket_bytes = [0] * seconds
        statuses = []

        def second_now():
            return int(time.monotonic() - first) if first is not None else -1

        async def read_datagrams():
            nonlocal first
            async for d in room.datagrams():
                if d.peer_id == own_id:
                    continue
                talker_ids.add(d.peer_id)
                if first is None:
                    first = time.monotonic()
                s = second_now()
                if 0 <= s < seconds:
                    datagrams[s] += 1

        async def read_sockets():
            async for m in room.sockets():
                s = second_now()
                if 0 <= s < seconds:
                    socket_bytes[s] += len(m.data)

        async def read_rpcs():
            async for rpc in room.rpcs():
                if "RoomStatusChanged" in rpc and first is not None:  # during the count
                    statuses.append(rpc["RoomStatusChanged"])

        readers = [asyncio.ensure_future(f()) for f in (read_datagrams, read_sockets, read_rpcs)]
        answering = asyncio.ensure_future(send_at(ANSWER_RATE, seconds + JOIN_LIMIT + 10,
                                                  lambda: room.send_datagram(data)))
        deadline = time.monotonic() + JOIN_LIMIT
        while first is None and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        if first is not None:
            await asyncio.sleep(max(0.0, first + seconds + 0.5 - time.monotonic()))
        for task in readers + [answering]:
            task.cancel()
        print(json.dumps({"heard": first is not None, "talkers": len(talker_ids), "datagrams": datagrams,
                          "socket_bytes": socket_bytes, "statuses": statuses}), flush=True)


# ---------------------------------------------------------------------------------------------
# The driver

def read_json_line(proc, limit):
    ready, _, _ = select.select([proc.stdout], [], [], limit)
    if not ready:
        raise TimeoutError("no answer in time")
    line = proc.stdout.readline()
    if not line:
        raise RuntimeError("process ended")
    return json.loads(line)


def build_shim(out_dir):
    shim = os.path.join(out_dir, "udp_drop_shim.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(HERE, "udp_drop_shim.c"), "-ldl"],
                   check=True)
    return shim


def one_run(index, args, shim, work):
    seed = index + 1
    server_bin = os.path.join(args.build, "testing", "lumo-room-server")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "SSL_CERT_DIR")}
    server = subprocess.Popen([server_bin, "--room", "lobby"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, bufsize=1, env=env)
    procs = [server]
    try:
        ready = read_json_line(server, 10)

        def token(user):
            server.stdin.write(f"token lobby {user}\n")
            server.stdin.flush()
            return read_json_line(server, 10)["gateway_token"]

        client_env = dict(env, SSL_CERT_FILE=ready["ca_file"],
                          PYTHONPATH=os.path.join(args.build, "python"))
        limit = args.seconds + 2 * JOIN_LIMIT + 30
        me = os.path.abspath(__file__)
        listen = subprocess.Popen(["timeout", str(limit), sys.executable, me, "listener", ready["gateway"],
                                   token("listener"), str(args.seconds)],
                                  stdout=subprocess.PIPE, text=True, env=client_env)
        procs.append(listen)
        listener_id = read_json_line(listen, JOIN_LIMIT)["joined"]
        report = os.path.join(work, f"drops-{seed}.json")
        talk_env = dict(client_env, LD_PRELOAD=shim, LUMO_DROP_RATE=str(args.loss), LUMO_DROP_SEED=str(seed),
                        LUMO_DROP_REPORT=report)
        talk = subprocess.Popen(["timeout", str(limit), sys.executable, me, "talker", ready["gateway"],
                                 token("talker"), str(listener_id), str(args.seconds + 2)],
                                stdout=subprocess.PIPE, text=True, env=talk_env)
        procs.append(talk)
        read_json_line(talk, JOIN_LIMIT)
        heard = read_json_line(listen, limit)
        sent = read_json_line(talk, limit)
        talk.wait(timeout=30)
        drops = json.load(open(report)) if os.path.exists(report) else None
        silent = [s for s, n in enumerate(heard["datagrams"]) if n == 0]
        dry = [s for s, n in enumerate(heard["socket_bytes"]) if n == 0]
        ok = heard["heard"] and not silent and not dry and heard["talkers"] == 1
        return {"run": index, "seed": seed, "ok": ok, "silent_seconds": silent, "seconds_without_socket_data": dry,
                "min_datagrams_per_second": min(heard["datagrams"]),
                "min_socket_bytes_per_second": min(heard["socket_bytes"]),
                "socket_bytes": sum(heard["socket_bytes"]), "talker": sent, "drops": drops,
                "statuses": heard["statuses"]}
    except Exception as e:  # a run that cannot finish is a failed run, with the reason
        return {"run": index, "seed": seed, "ok": False, "error": repr(e)}
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                if p is server:
                    p.stdin.close()
                else:
                    p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build", "rel"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--parallel", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--loss", type=float, default=0.1)
    parser.add_argument("--first-seed", type=int, default=0, help="run numbers start here (seed = run + 1)")
    parser.add_argument("--json")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="lumo-lossy-") as work:
        shim = build_shim(work)
        with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
            runs = list(pool.map(lambda i: one_run(i, args, shim, work),
                                 range(args.first_seed, args.first_seed + args.runs)))
    for r in runs:
        if "error" in r:
            print(f"run {r['run']:2d} seed {r['seed']:2d}: FAILED {r['error']}")
            continue
        d = r["drops"] or {}
        print(f"run {r['run']:2d} seed {r['seed']:2d}: {'ok' if r['ok'] else 'FAILED'}  "
              f"datagrams/s min {r['min_datagrams_per_second']}, socket kB/s min "
              f"{r['min_socket_bytes_per_second'] / 1024:.0f}, socket MB {r['socket_bytes'] / 1e6:.1f}, "
              f"talker lost {d.get('sent_lost')}/{d.get('sent')} sent, {d.get('received_lost')}/{d.get('received')} "
              f"received, most unsent {r['talker']['most_unsent']} B"
              + (f", talker's socket closed at {r['talker']['socket_closed_after']:.1f} s"
                 if r["talker"]["socket_closed_after"] is not None else "")
              + (f", silent {r['silent_seconds']}" if r["silent_seconds"] else "")
              + (f", no socket data {r['seconds_without_socket_data']}" if r["seconds_without_socket_data"] else "")
              + (f", statuses {r['statuses']}" if r["statuses"] else ""))
    passed = sum(1 for r in runs if r["ok"])
    print(f"{passed} of {len(runs)} runs kept sending every second")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(runs, f, indent=1)
    return 0 if passed == len(runs) else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "talker":
        asyncio.run(talker(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])))
    elif len(sys.argv) > 1 and sys.argv[1] == "listener":
        asyncio.run(listener(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    else:
        sys.exit(main())
