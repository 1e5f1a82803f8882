#!/usr/bin/python3
"""The owner's large calls beside a client token's large messages, concurrent large requests, and
the service's CPU per isolated large request.

Starts a scrivanta-plexod (this build's, or another through --binary; with --old a second one,
run interleaved with it round by round) in a private home each time and measures:

  unread   the owner's 100 KB system.version, on the Unix socket and on the WebSocket with the
           discovery token, while four connections of a plugin token each have sent a
           system.version whose 4 MB id the answer echoes and never read their answers;
  quiet    the owner's calls (and a small system.version on the Unix socket) with nothing else;
  stream   the same while four connections of one plugin token stream 8 MiB requests (reading
           their answers);
  streams16  the same while 16 connections over four plugin tokens stream them;
  burst    64 clients on the Unix socket sending five requests of about 1 MiB each (a nested
           document), every answer read: the time the burst takes;
  cpu      the service's CPU time per isolated request (one at a time, a pause after each, less
           the CPU of an idle pause as long): of 100 KB and of 1 MiB of one string on the Unix
           socket, and of 100 KB of one string and of records (the API's larger messages) on the
           Unix socket and on the WebSocket.

The goals: the owner's calls answered at p50 under 10 ms and at worst under 200 ms beside the
unread answers, at p50 under 2 ms beside the streams (the small calls alike); with --old, the
burst and the CPU per request at most 15 % above the old binary's (medians of the rounds). Every wait is bounded
(10 s a call): a service that misses a goal makes the bench exit 1, one that fails exit 2.

  reading_turns.py [--binary build/apps/plexod/scrivanta-plexod] [--old OTHER[,ANOTHER]] [--rounds 3]
                   [--only quiet,unread,stream,streams16,burst,cpu]
"""

import argparse
import json
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plexod"))
from service_bench import BUILT_SERVICE, BenchService, frame, recv_exactly, recv_head  # noqa: E402
import large_reads  # noqa: E402
from large_reads import ws_frame, ws_message  # noqa: E402

CALL_TIMEOUT = 10.0


class Missed(Exception):
    pass


def ws_connect(port, token, rcvbuf=0):
    s = large_reads.ws_connect(port, token)
    s.settimeout(CALL_TIMEOUT)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    return s


def uds_message(s):
    head = recv_head(s)
    if head is None:
        return None
    return recv_exactly(s, int(head.split(b":")[1].split(b"\r")[0]))


def version_call(size, id_=1):
    start = f'{{"jsonrpc":"2.0","id":{id_},"method":"system.version","params":["'.encode()
    end = b'"]}'
    return start + b"a" * (size - len(start) - len(end)) + end


def nested_params(size):
    """A document of about `size` bytes of records, the shape of the API's larger messages."""
    items, total, k = [], 0, 0
    while total < size:
        item = {"position": k % 96, "label": f"binding number {k}",
                "action": {"kind": "keycode", "key": "KC_A", "modifiers": ["ctrl", "shift"]},
                "weight": (k % 1000) / 7.0}
        text = json.dumps(item, separators=(",", ":"))
        total += len(text) + 1
        items.append(text)
        k += 1
    return '{"items":[' + ",".join(items) + "]}"


# The owner's calls: a small system.version on the Unix socket, and one of 100 KB on each road.
ROADS = ("small", "unix socket", "discovery token")


class OwnerRoads:
    """The owner's two roads, each one open connection: the Unix socket and the discovery token."""

    def __init__(self, service):
        self.uds = socket.socket(socket.AF_UNIX)
        self.uds.settimeout(CALL_TIMEOUT)
        self.uds.connect(service.uds)
        self.ws = ws_connect(service.ws_port, service.discovery["token"])
        self.ws.settimeout(CALL_TIMEOUT)
        self.body = version_call(100 * 1024, 3)
        self.small = b'{"jsonrpc":"2.0","id":4,"method":"system.version"}'

    def call(self, road):
        started = time.monotonic()
        try:
            if road == "small":
                self.uds.sendall(frame(self.small))
                answer = uds_message(self.uds)
            elif road == "unix socket":
                self.uds.sendall(frame(self.body))
                answer = uds_message(self.uds)
            else:
                self.ws.sendall(ws_frame(self.body))
                answer = ws_message(self.ws, CALL_TIMEOUT)
        except OSError:
            answer = None
        elapsed = (time.monotonic() - started) * 1000
        return elapsed if answer and b'"daemon_version"' in answer else None

    def latencies(self, calls, pause):
        out = {}
        for road in ROADS:
            got = []
            for _ in range(calls):
                ms = self.call(road)
                if ms is None:
                    # Unanswered within the limit: the road is out of step, and the bench ends
                    # within a bounded time.
                    got += [CALL_TIMEOUT * 1000] * (calls - len(got))
                    break
                got.append(ms)
                time.sleep(pause)
            out[road] = got
        return out

    def close(self):
        self.uds.close()
        self.ws.close()


def summary(ms):
    ms = sorted(ms)
    return ms[len(ms) // 2], ms[int(len(ms) * 0.9)], ms[min(len(ms) - 1, int(len(ms) * 0.99))], ms[-1]


def owner_latencies(service, calls, pause):
    """The owner's calls on both roads, once the load has begun."""
    time.sleep(0.5)
    roads = OwnerRoads(service)
    try:
        return roads.latencies(calls, pause)
    finally:
        roads.close()


def measure_unread(service):
    token = service.issue_plugin_token("unread")
    plugins = []
    body = ('{"jsonrpc":"2.0","id":"' + "i" * (4 << 20) + '","method":"system.version"}').encode()
    for _ in range(4):
        s = ws_connect(service.ws_port, token, rcvbuf=4096)
        s.sendall(ws_frame(body))
        plugins.append(s)
    try:
        return owner_latencies(service, 20, 0.01)
    finally:
        for s in plugins:
            s.close()


def measure_quiet(service):
    """The owner's calls with nothing else running: what the others compare with."""
    return owner_latencies(service, 40, 0.02)


def measure_stream(service, tokens=1, connections=4):
    """The owner's calls while `connections` over `tokens` plugin tokens stream 8 MiB requests."""
    issued = [service.issue_plugin_token(f"stream {t}") for t in range(tokens)]
    stop = threading.Event()
    body = ws_frame(version_call(8 << 20))
    counts = []

    def stream(token):
        try:
            s = ws_connect(service.ws_port, token)
            s.settimeout(CALL_TIMEOUT)
            n = 0
            while not stop.is_set():
                s.sendall(body)
                if ws_message(s, CALL_TIMEOUT) is None:
                    break
                n += 1
            counts.append(n)
            s.close()
        except OSError:
            counts.append(-1)

    threads = [threading.Thread(target=stream, args=(issued[k % tokens],)) for k in range(connections)]
    for t in threads:
        t.start()
    try:
        return owner_latencies(service, 40, 0.02)
    finally:
        stop.set()
        for t in threads:
            t.join(CALL_TIMEOUT * 2)


def measure_burst(service, params):
    failed = []

    def client(c):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(CALL_TIMEOUT * 3)
            try:
                s.connect(service.uds)
                for r in range(5):
                    body = f'{{"jsonrpc":"2.0","id":{c * 5 + r},"method":"system.version","params":{params}}}'
                    s.sendall(frame(body.encode()))
                    if uds_message(s) is None:
                        failed.append(c)
                        return
            except OSError:
                failed.append(c)

    threads = [threading.Thread(target=client, args=(c,)) for c in range(64)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        raise Missed(f"{len(failed)} burst clients unanswered")
    return time.monotonic() - started


def cpu_seconds(pid):
    """The CPU time the service's threads have run, to the nanosecond (their scheduler counts)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total / 1e9


def records_call(size, id_=1):
    """A system.version of about `size` bytes whose params are records (nested_params)."""
    return f'{{"jsonrpc":"2.0","id":{id_},"method":"system.version","params":{nested_params(size)}}}'.encode()


def measure_cpu(service, body, road="unix socket", count=40, pause=0.35):
    """The service's CPU milliseconds per isolated request `body` on `road` (the Unix socket, or
    the WebSocket with the discovery token), less an idle pause's."""
    if road == "unix socket":
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(CALL_TIMEOUT)
        s.connect(service.uds)
        framed, answer = frame(body), lambda: uds_message(s)
    else:
        s = ws_connect(service.ws_port, service.discovery["token"])
        framed, answer = ws_frame(body), lambda: ws_message(s, CALL_TIMEOUT)
    with s:
        time.sleep(0.5)
        idle_start = cpu_seconds(service.pid)
        time.sleep(pause * count / 4)
        idle = (cpu_seconds(service.pid) - idle_start) / (count / 4)
        start = cpu_seconds(service.pid)
        for _ in range(count):
            s.sendall(framed)
            if answer() is None:
                raise Missed("an isolated request was not answered")
            time.sleep(pause)
        return max(0.0, (cpu_seconds(service.pid) - start) / count - idle) * 1000


# The isolated requests whose CPU is measured: (name, size, shape, road).
CPU_KINDS = [
    ("cpu 100 KB", 100 * 1024, "string", "unix socket"),
    ("cpu 1 MiB", 1 << 20, "string", "unix socket"),
    ("cpu 100 KB ws", 100 * 1024, "string", "websocket"),
    ("cpu 100 KB records", 100 * 1024, "records", "unix socket"),
    ("cpu 100 KB records ws", 100 * 1024, "records", "websocket"),
]


def one_round(binary, only, params):
    out = {}
    for name in only:
        with BenchService(binary, instance="reading-turns", prefix="reading-turns-") as service:
            if not service.started:
                raise Missed(f"{binary} did not start")
            time.sleep(1)
            if name == "unread":
                out["unread"] = measure_unread(service)
            elif name == "quiet":
                out["quiet"] = measure_quiet(service)
            elif name == "stream":
                out["stream"] = measure_stream(service)
            elif name == "streams16":
                out["streams16"] = measure_stream(service, tokens=4, connections=16)
            elif name == "burst":
                out["burst"] = measure_burst(service, params)
            elif name == "cpu":
                for kind, size, shape, road in CPU_KINDS:
                    body = version_call(size) if shape == "string" else records_call(size)
                    out[kind] = measure_cpu(service, body, road)
            if not service.running():
                raise Missed(f"{binary} ended during {name}")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=BUILT_SERVICE)
    parser.add_argument("--old", default="")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="unread,stream,streams16,burst,cpu")
    args = parser.parse_args()
    only = args.only.split(",")
    binaries = {"new": args.binary}
    # Further old binaries after a comma ("old 2", ...) are measured alike and compared with the
    # first.
    for k, other in enumerate(b for b in args.old.split(",") if b):
        binaries["old" if k == 0 else f"old {k + 1}"] = other
    print(f"load average {open('/proc/loadavg').read().split()[:3]}; {binaries}")
    params = nested_params(1 << 20)
    results = {name: [] for name in binaries}
    try:
        for r in range(args.rounds):
            order = list(binaries) if r % 2 == 0 else list(reversed(binaries))
            for name in order:
                results[name].append(one_round(binaries[name], only, params))
    except Missed as failure:
        print(f"failed: {failure}")
        sys.exit(2)

    missed = []
    for name, rounds in results.items():
        for kind, goal_p50, goal_worst in (("quiet", None, None), ("unread", 10, 200), ("stream", 2, None),
                                           ("streams16", 2, None)):
            if kind not in only:
                continue
            for road in ROADS:
                ms = [m for one in rounds for m in one[kind][road]]
                p50, p90, p99, worst = summary(ms)
                call = "small system.version on the unix socket" if road == "small" else f"100 KB on the {road}"
                print(f"{name}: owner's {call} beside {kind}: p50 {p50:.1f} ms, p90 {p90:.1f} ms, p99 {p99:.1f} ms, "
                      f"worst {worst:.1f} ms")
                if name == "new" and goal_p50 and (p50 >= goal_p50 or (goal_worst and worst >= goal_worst)):
                    missed.append(f"{kind} on the {road}")
        for kind, unit in [("burst", "s")] + [(cpu[0], "ms") for cpu in CPU_KINDS]:
            if kind in rounds[0]:
                figures = [one[kind] for one in rounds]
                print(f"{name}: {kind}: median {statistics.median(figures):.3f} {unit} "
                      f"({', '.join(f'{f:.3f}' for f in figures)})")
    if "old" in results:
        for kind in ["burst"] + [cpu[0] for cpu in CPU_KINDS]:
            if kind not in results["new"][0]:
                continue
            old = statistics.median(one[kind] for one in results["old"])
            for name in (n for n in results if n != "old"):
                this = statistics.median(one[kind] for one in results[name])
                ratio = this / old if old else float("inf")
                print(f"{kind}: {name}/old {ratio:.2f}" + (" (goal <= 1.15)" if name == "new" else ""))
                if name == "new" and ratio > 1.15:
                    missed.append(kind)
    print("goals " + ("missed: " + ", ".join(missed) if missed else "met"))
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
