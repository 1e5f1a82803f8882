#!/usr/bin/python3
"""What a client token's calls whose ids name the user's home folder cost the real service.

Starts a scrivanta-plexod (this build's, or another through --binary) in a private home, issues a
plugin token and, for each id size, opens --connections WebSocket connections with that token,
each sending --calls focus.get requests whose id is the service's $HOME and a space repeated to
that size (a plugin running as the user knows $HOME). Meanwhile the owner calls system.version
over the Unix socket again and again (at least 20 times). Printed per size: the service's CPU time per call (from
/proc/<pid>/stat, the owner's own calls included), the owner's slowest system.version, and how
many calls were answered with their id as sent. The goals: under 50 ms of service CPU per call,
the owner's slowest system.version under 100 ms, and every call answered within --limit seconds
(a service that misses that is reported as missing it then, not waited for).

  home_path_ids.py [--binary build/apps/plexod/scrivanta-plexod] [--sizes 300000,1000000]
                   [--connections 4] [--calls 2] [--limit 30]
"""

import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "memory"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from large_reads import ws_connect, ws_frame, ws_message  # noqa: E402
from service_bench import BUILT_SERVICE, BenchService  # noqa: E402

CPU_GOAL_MS = 50
OWNER_GOAL_MS = 100


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


class OwnerProbe:
    """The owner's system.version, called back to back on the Unix socket until stopped."""

    def __init__(self, service):
        self.service, self.worst_ms, self.calls, self.unanswered = service, 0.0, 0, 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stopping.is_set():
            began = time.monotonic()
            try:
                answer = self.service.call('{"jsonrpc":"2.0","id":1,"method":"system.version"}', timeout=10)
            except OSError:
                answer = None
            self.worst_ms = max(self.worst_ms, (time.monotonic() - began) * 1000)
            self.calls += 1
            if not answer or "result" not in answer:
                self.unanswered += 1
            time.sleep(0.005)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.thread.join(15)


def round_of(service, token, size, connections, calls, limit):
    home = service.home.encode()
    call_id = ((home + b" ") * (size // (len(home) + 1) + 1))[:size]
    request = (b'{"jsonrpc":"2.0","id":"' + call_id + b'","method":"focus.get",'
               b'"params":{"id":"default-deep-work"}}')
    socks = [ws_connect(service.ws_port, token) for _ in range(connections)]
    before = cpu_ms(service.pid)
    with OwnerProbe(service) as owner:
        for s in socks:
            s.sendall(ws_frame(request) * calls)
        deadline = time.monotonic() + limit
        answered = whole = 0
        for s in socks:
            for _ in range(calls):
                left = deadline - time.monotonic()
                try:
                    message = ws_message(s, max(left, 0.001)) if left > 0 else None
                except OSError:
                    message = None
                if message is None:
                    break
                answered += 1
                if json.loads(message).get("id") == call_id.decode():
                    whole += 1
        taken_s = limit - max(deadline - time.monotonic(), 0)
        # The owner's figure from at least a few calls, however fast the service answered.
        while owner.calls < 20 and time.monotonic() < deadline:
            time.sleep(0.01)
    used = cpu_ms(service.pid) - before
    for s in socks:
        s.close()
    total = connections * calls
    per_call = used / total
    print(f"id of {size} bytes: {answered} of {total} calls answered in {taken_s:.2f} s ({whole} with the id as sent); "
          f"service CPU {used:.0f} ms, {per_call:.1f} ms per call (goal < {CPU_GOAL_MS}); owner's slowest "
          f"system.version {owner.worst_ms:.1f} ms of {owner.calls} (goal < {OWNER_GOAL_MS}), "
          f"{owner.unanswered} unanswered")
    return (answered == total and whole == total and per_call < CPU_GOAL_MS and owner.worst_ms < OWNER_GOAL_MS
            and owner.unanswered == 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=BUILT_SERVICE)
    parser.add_argument("--sizes", default="300000,1000000")
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--calls", type=int, default=2)
    parser.add_argument("--limit", type=float, default=30.0)
    args = parser.parse_args()

    print(f"load average {open('/proc/loadavg').read().split()[:3]}; binary {args.binary}")
    met = True
    for size in (int(s) for s in args.sizes.split(",")):
        # A fresh service per size: a service that missed the goal may still be busy with the last.
        with BenchService(args.binary, instance="home-ids", prefix="home-ids-") as service:
            if not service.started:
                print(f"id of {size} bytes: the service did not start")
                met = False
                continue
            token = service.issue_plugin_token("Home ids")
            if not round_of(service, token, size, args.connections, args.calls, args.limit):
                met = False
    print("goals met" if met else "goals missed")
    sys.exit(0 if met else 1)


if __name__ == "__main__":
    main()
