#!/usr/bin/python3
"""What a plugin's calls cost the owner: the service's log, its CPU and the owner's latency.

Starts the given scrivanta-plexod in a private home, issues a plugin token from the owner's
socket, and opens 64 WebSocket connections with it. Each connection then calls again and again,
one call in flight, for the given time: `focus.get` with an id of 1 MB ("echo"), `focus.get` of a
profile nobody has ("refused"), `devices.rescan` ("rescan"), or, with the cloud and the firmware
server unreachable and the developer keyboard attached, `parcelon.auth.signIn.methods` ("signin")
or `firmware.preflightStatus` of that keyboard ("preflight"). Meanwhile the owner calls
`system.version` and `preferences.set` on the Unix socket, one after the other. Printed: the size
of one of the plugin's answers, the calls answered, what the log folder grew by, the service's CPU
seconds, and the owner's p50 and maximum latency per method. Run it against two builds for a
before/after comparison:

  client_load.py --binary build/apps/plexod/scrivanta-plexod [--scenario echo,refused,rescan,signin,preflight]
                 [--seconds 10] [--connections 64]

Each scenario has goals, printed beside its figures: every connection and every owner's call
answered; one of the plugin's answers at most 4 KiB (a value it sent is not echoed whole); the log
grown by no more than the plugin's window lets through (20 lines per 5 s for one client token, a
line at most 16 KiB); the owner's calls p50 at most 20 ms and none over 1 s. The bench exits with
1 when a scenario misses one (2 when the service does not start), and within a bounded time: a
call not answered 30 s after the scenario's time is a failed connection, an owner that has not
finished then a failed owner.
"""

import argparse
import asyncio
import json
import multiprocessing
import math
import os
import queue
import socket
import statistics
import sys
import time

import websockets

from service_bench import BenchService


def folder_bytes(folder):
    total = 0
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        try:
            total += os.path.getsize(os.path.join(folder, name))
        except OSError:
            pass
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Uds:
    """The owner's framed connection to the Unix socket."""

    def __init__(self, reader, writer):
        self.reader, self.writer, self.next_id = reader, writer, 0

    @classmethod
    async def open(cls, path):
        reader, writer = await asyncio.open_unix_connection(path, limit=64 << 20)
        return cls(reader, writer)

    async def call(self, method, params=None):
        self.next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}).encode()
        self.writer.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        await self.writer.drain()
        while True:
            length = None
            while True:
                line = await self.reader.readline()
                if not line:
                    raise ConnectionError("the service closed the socket")
                if line in (b"\r\n", b"\n"):
                    break
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            answer = json.loads(await self.reader.readexactly(length))
            if answer.get("id") == self.next_id:
                return answer


# How long past the scenario's time a call or the owner may take before it counts as failed.
GRACE_S = 30
ANSWER_GOAL_BYTES = 4096
WINDOW_LINES, WINDOW_S, LINE_BYTES = 20, 5, 16 * 1024
OWNER_P50_GOAL_MS, OWNER_MAX_GOAL_MS = 20, 1000


async def plugin_caller(ws, request, until, counts, sizes):
    number = 0
    while time.monotonic() < until:
        number += 1
        await ws.send(request.replace("@ID@", str(number)))
        answer = await asyncio.wait_for(ws.recv(), timeout=max(until - time.monotonic(), 0) + GRACE_S)
        counts[0] += 1
        if not sizes:
            sizes.append(len(answer))


async def connect_all(url, count):
    """The plugin's connections, opened one after the other as a client opens them, for at most
    60 s in all."""
    connections = []
    deadline = time.monotonic() + 60
    for _ in range(count):
        for attempt in range(20):
            if time.monotonic() >= deadline:
                return connections
            try:
                connections.append(await websockets.connect(url, max_size=None, close_timeout=5, open_timeout=10))
                break
            except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
                await asyncio.sleep(0.05 * (attempt + 1))
    return connections


async def owner(socket, until):
    uds = await Uds.open(socket)
    shaken = await uds.call("system.handshake", {"client_version": "1.0.1", "client_kind": "plexoctl"})
    assert "result" in shaken, shaken
    latencies = {"system.version": [], "preferences.set": []}
    duration = 45
    while time.monotonic() < until:
        for method, params in (("system.version", None),
                               ("preferences.set", {"typing_test": {"duration_s": duration}})):
            started = time.monotonic()
            await uds.call(method, params)
            latencies[method].append((time.monotonic() - started) * 1000)
        duration = 105 - duration  # 45 s, 60 s: each set changes the document
        await asyncio.sleep(0.02)
    return latencies


def owner_process(socket, until, results):
    """The owner's calls in a process of their own, so that the plugin's load generator (which
    masks megabytes of frames) never delays them: the latency is the service's alone. `until` is
    on the monotonic clock, which the processes share."""
    try:
        results.put(asyncio.run(owner(socket, until)))
    except Exception as failure:  # reported by the parent
        results.put(repr(failure))


def goal(text, met):
    print(f"  goal: {text}: {'met' if met else 'missed'}")
    return met


# The scenarios whose calls answer without the servers they would ask, and log why.
OFFLINE_REQUESTS = {
    "signin": {"method": "parcelon.auth.signIn.methods"},
    "preflight": {"method": "firmware.preflightStatus", "params": {"device_id": "korrin:KO-DEV-0001"}},
}


def offline_env():
    """The service's environment for an offline scenario: every server it would ask on a loopback
    port nothing listens on, and the developer keyboard."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        nowhere = f"http://127.0.0.1:{s.getsockname()[1]}"
    return {"SCRIVANTA_FAKE_DEVICE": "1", "SCRIVANTA_PARCELON_API_BASE": nowhere,
            "SCRIVANTA_PARCELON_WORKER_BASE": nowhere, "SCRIVANTA_FIRMWARE_SERVER_BASE": nowhere}


async def run(args, scenario):
    """The scenario's figures and goals; 0 when every goal is met, 1 when one is missed, 2 when
    the service did not start."""
    env = offline_env() if scenario in OFFLINE_REQUESTS else None
    with BenchService(args.binary, prefix="client-load-", env=env) as service:
        if not service.started:
            print(f"{scenario}: the service did not start")
            return 2
        time.sleep(1)
        if env:
            # The developer keyboard attached, so that the preflight asks the firmware server.
            ask = {"jsonrpc": "2.0", "id": 1, "method": "firmware.channel.get",
                   "params": {"device_id": "korrin:KO-DEV-0001"}}
            for _ in range(100):
                if "result" in (service.call(json.dumps(ask)) or {}):
                    break
                time.sleep(0.1)
        socket = service.uds
        logs = service.logs
        token = service.issue_plugin_token("Client load")
        url = service.ws_url.rstrip("/") + "/?token=" + token
        if scenario == "echo":
            request = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "focus.get", "params": {"id": "v" * (1 << 20)}})
        elif scenario == "refused":
            request = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "focus.get",
                                  "params": {"id": "nobody-has-this-profile"}})
        elif scenario in OFFLINE_REQUESTS:
            request = json.dumps({"jsonrpc": "2.0", "id": 0, **OFFLINE_REQUESTS[scenario]})
        else:
            request = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "devices.rescan"})
        request = request.replace('"id": 0', '"id": @ID@')
        connections = await connect_all(url, args.connections)
        log_before = folder_bytes(logs)
        cpu_before = cpu_seconds(service.pid)
        until = time.monotonic() + args.seconds
        counts, sizes = [0], []
        callers = [plugin_caller(ws, request, until, counts, sizes) for ws in connections]
        owner_results = multiprocessing.Queue()
        owner_calls = multiprocessing.Process(target=owner_process, args=(socket, until, owner_results))
        owner_calls.start()
        results = await asyncio.gather(*callers, return_exceptions=True)
        try:
            latencies = owner_results.get(timeout=max(until - time.monotonic(), 0) + GRACE_S)
        except queue.Empty:
            latencies = f"no answer within {GRACE_S} s of the scenario's end"
        owner_calls.join(timeout=5)
        if owner_calls.is_alive():
            owner_calls.terminate()
            owner_calls.join()
        failures = [r for r in results if isinstance(r, BaseException)]
        cpu = cpu_seconds(service.pid) - cpu_before
        time.sleep(1)  # the log thread's last lines
        grown = folder_bytes(logs) - log_before
        print(f"{scenario}: {len(connections)} connections, {counts[0]} calls answered in {args.seconds} s"
              f" ({len(failures)} connections failed), one answer {sizes[0] if sizes else 0} bytes,"
              f" the log grew by {grown} bytes, service CPU {cpu:.1f} s")
        if isinstance(latencies, str):
            print(f"  the owner's calls failed: {latencies!r}")
        else:
            for method, values in latencies.items():
                print(f"  owner {method}: {len(values)} calls, p50 {statistics.median(values):.1f} ms,"
                      f" max {max(values):.1f} ms")
        log_bound = WINDOW_LINES * (math.ceil(args.seconds / WINDOW_S) + 1) * LINE_BYTES
        met = [
            goal(f"all {args.connections} connections open and answered, {len(connections)} were and"
                 f" {len(failures)} failed", len(connections) == args.connections and not failures),
            goal(f"one answer <= {ANSWER_GOAL_BYTES} bytes", bool(sizes) and sizes[0] <= ANSWER_GOAL_BYTES),
            goal(f"the log grew by <= {log_bound} bytes", grown <= log_bound),
        ]
        if isinstance(latencies, str):
            met.append(goal("the owner's calls answered", False))
        else:
            for method, values in latencies.items():
                met.append(goal(f"owner {method} p50 <= {OWNER_P50_GOAL_MS} ms, max <= {OWNER_MAX_GOAL_MS} ms",
                                bool(values) and statistics.median(values) <= OWNER_P50_GOAL_MS
                                and max(values) <= OWNER_MAX_GOAL_MS))
        return 0 if all(met) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--scenario", default="echo,refused,rescan,signin,preflight")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--connections", type=int, default=64)
    args = parser.parse_args()
    with open("/proc/loadavg") as f:
        print("load average:", " ".join(f.read().split()[:3]))
    status = 0
    for scenario in args.scenario.split(","):
        status = max(status, asyncio.run(run(args, scenario)))
    if status:
        print("goal missed" if status == 1 else "a scenario did not run")
    sys.exit(status)


if __name__ == "__main__":
    main()
