#!/usr/bin/python3
"""The owner's large calls beside a client token's large messages, concurrent large requests, and
the service's CPU per isolated large request.

Starts a scrivanta-plexod (this build's, or another through --binary; with --old a second one,
run interleaved with it round by round) in a private home each time and measures:

  unread   the owner's 100 KB system.version, on the Unix socket and on the WebSocket with the
           discovery token, while four connections of a plugin token each have sent a
           system.version whose 4 MB id the answer echoes and never read their answers;
  stream   the same while four connections of one plugin token stream 8 MiB requests (reading
           their answers);
  burst    64 clients on the Unix socket sending five requests of about 1 MiB each (a nested
           document), every answer read: the time the burst takes;
  cpu      the service's CPU time per isolated request of 100 KB and of 1 MiB (one at a time, a
           pause after each, less the CPU of an idle pause as long).

The goals: the owner's calls answered at p50 under 10 ms and at worst under 200 ms beside the
unread answers, at p50 under 2 ms beside the streams; with --old, the burst and the CPU per
request at most 15 % above the old binary's (medians of the rounds). Every wait is bounded
(10 s a call): a service that misses a goal makes the bench exit 1, one that fails exit 2.

  reading_turns.py [--binary build/apps/plexod/scrivanta-plexod] [--old OTHER] [--rounds 3]
                   [--only unread,stream,burst,cpu]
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


class OwnerRoads:
    """The owner's two roads, each one open connection: the Unix socket and the discovery token."""

    def __init__(self, service):
        self.uds = socket.socket(socket.AF_UNIX)
        self.uds.settimeout(CALL_TIMEOUT)
        self.uds.connect(service.uds)
        self.ws = ws_connect(service.ws_port, service.discovery["token"])
        self.ws.settimeout(CALL_TIMEOUT)
        self.body = version_call(100 * 1024, 3)

    def call(self, road):
        started = time.monotonic()
        try:
            if road == "unix socket":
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
        for road in ("unix socket", "discovery token"):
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
    return ms[len(ms) // 2], ms[min(len(ms) - 1, int(len(ms) * 0.99))], ms[-1]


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


def measure_stream(service):
    token = service.issue_plugin_token("stream")
    stop = threading.Event()
    body = ws_frame(version_call(8 << 20))
    counts = []

    def stream():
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

    threads = [threading.Thread(target=stream) for _ in range(4)]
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


def measure_cpu(service, size, count=40, pause=0.35):
    """The service's CPU milliseconds per isolated request of `size`, less an idle pause's."""
    body = version_call(size)
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(CALL_TIMEOUT)
        s.connect(service.uds)
        time.sleep(0.5)
        idle_start = cpu_seconds(service.pid)
        time.sleep(pause * count / 4)
        idle = (cpu_seconds(service.pid) - idle_start) / (count / 4)
        start = cpu_seconds(service.pid)
        for _ in range(count):
            s.sendall(frame(body))
            if uds_message(s) is None:
                raise Missed("an isolated request was not answered")
            time.sleep(pause)
        return max(0.0, (cpu_seconds(service.pid) - start) / count - idle) * 1000


def one_round(binary, only, params):
    out = {}
    for name in only:
        with BenchService(binary, instance="reading-turns", prefix="reading-turns-") as service:
            if not service.started:
                raise Missed(f"{binary} did not start")
            time.sleep(1)
            if name == "unread":
                out["unread"] = measure_unread(service)
            elif name == "stream":
                out["stream"] = measure_stream(service)
            elif name == "burst":
                out["burst"] = measure_burst(service, params)
            elif name == "cpu":
                out["cpu 100 KB"] = measure_cpu(service, 100 * 1024)
                out["cpu 1 MiB"] = measure_cpu(service, 1 << 20)
            if not service.running():
                raise Missed(f"{binary} ended during {name}")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=BUILT_SERVICE)
    parser.add_argument("--old", default="")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="unread,stream,burst,cpu")
    args = parser.parse_args()
    only = args.only.split(",")
    binaries = {"new": args.binary}
    if args.old:
        binaries["old"] = args.old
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
        for kind, goal_p50, goal_worst in (("unread", 10, 200), ("stream", 2, None)):
            if kind not in only:
                continue
            for road in ("unix socket", "discovery token"):
                ms = [m for one in rounds for m in one[kind][road]]
                p50, p99, worst = summary(ms)
                print(f"{name}: owner's 100 KB on the {road} beside {kind}: p50 {p50:.1f} ms, p99 {p99:.1f} ms, "
                      f"worst {worst:.1f} ms")
                if name == "new" and (p50 >= goal_p50 or (goal_worst and worst >= goal_worst)):
                    missed.append(f"{kind} on the {road}")
        for kind, unit in (("burst", "s"), ("cpu 100 KB", "ms"), ("cpu 1 MiB", "ms")):
            if kind in rounds[0]:
                figures = [one[kind] for one in rounds]
                print(f"{name}: {kind}: median {statistics.median(figures):.3f} {unit} "
                      f"({', '.join(f'{f:.3f}' for f in figures)})")
    if "old" in results:
        for kind in ("burst", "cpu 100 KB", "cpu 1 MiB"):
            if kind not in results["new"][0]:
                continue
            new = statistics.median(one[kind] for one in results["new"])
            old = statistics.median(one[kind] for one in results["old"])
            ratio = new / old if old else float("inf")
            print(f"{kind}: new/old {ratio:.2f} (goal <= 1.15)")
            if ratio > 1.15:
                missed.append(kind)
    print("goals " + ("missed: " + ", ".join(missed) if missed else "met"))
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
