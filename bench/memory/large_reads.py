#!/usr/bin/python3
"""The real service's memory while one client token's connections send large messages unfinished.

Starts a scrivanta-plexod (this build's, or another through --binary; with --old a second one,
run interleaved with it round by round) in a private home, issues --tokens plugin tokens, and for
each kind of params (an array of zeros, one long text) opens 64 WebSocket connections with each
token, each sending all but the last bytes of a system.version request of nearly 16 MiB.
Meanwhile the owner calls system.version over the Unix socket. Then every message is finished and
answered. Printed per kind: the service's resident memory while the messages are held unfinished,
its peak (VmHWM) and its resident memory 10 s after the last answer, the owner's answer time, and
how the requests were answered. The goals: a peak under 512 MiB and, 10 s after, under 64 MiB
above the idle figure; the owner answered, and every connection answered (or refused) within
ANSWERS_S of its message's end.

The kind "unfinished" sends all but the last 64 bytes of the long text and closes every
connection instead: printed, the resident memory 2 s and 10 s after; the goal, both within
UNFINISHED_GOAL_MIB of the idle figure.

A miss exits 1; each wait has its own bound, so a service that misses its goals ends the run
within a few minutes instead of hanging.

  large_reads.py [--binary build/apps/plexod/scrivanta-plexod] [--old OTHER] [--rounds 1]
                 [--connections 64] [--tokens 1] [--kinds zeros,text,unfinished] [--cap-mib 3000]

--cap-mib limits the service's address space (prlimit --as) so that a build without the bounds
cannot take the machine's memory; such a service may then fail, which is printed.
"""

import argparse
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plexod"))
from service_bench import BUILT_SERVICE, BenchService, recv_exactly, recv_head  # noqa: E402

MESSAGE = 16 * 1024 * 1024 - 64
PEAK_GOAL_MIB = 512
SETTLED_GOAL_MIB = 64
UNFINISHED_GOAL_MIB = 16
# How long the owner's call, the sending of the messages' ends and all the answers together may take.
OWNER_S = 30
SENDING_S = 60
ANSWERS_S = 60


def status_mib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def request(kind, size):
    start = b'{"jsonrpc":"2.0","id":1,"method":"system.version","params":['
    end = b"]}"
    room = size - len(start) - len(end)
    if kind == "zeros":
        middle = b"0" + b",0" * ((room - 1) // 2)
    else:
        middle = b'"' + b"a" * (room - 2) + b'"'
    return start + middle + end


def ws_frame(payload):
    return b"\x81\xff" + struct.pack(">Q", len(payload)) + b"\0\0\0\0" + payload


def ws_connect(port, token):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 256 * 1024)
    s.sendall(
        f"GET /?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n".encode()
    )
    head = recv_head(s)
    if head is None or not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("upgrade refused: " + (head or b"").decode(errors="replace"))
    return s


def ws_message(s, timeout):
    s.settimeout(timeout)
    head = recv_exactly(s, 2)
    if head is None:
        return None
    size = head[1] & 0x7F
    if size == 126:
        size = struct.unpack(">H", recv_exactly(s, 2))[0]
    elif size == 127:
        size = struct.unpack(">Q", recv_exactly(s, 8))[0]
    return recv_exactly(s, size)


def pump(socks, data, until_short_of, stalled, pid, sample, limit):
    """Sends what is left up to len(data) - until_short_of on every socket, without blocking, for
    at most `limit` seconds."""
    sent = sample.setdefault("sent", [0] * len(socks))
    last = time.monotonic()
    deadline = last + limit
    while True:
        done = 0
        progress = False
        for k, s in enumerate(socks):
            until = len(data) - until_short_of
            if sent[k] >= until:
                done += 1
                continue
            try:
                n = s.send(data[sent[k] : min(until, sent[k] + (1 << 20))], socket.MSG_DONTWAIT)
            except BlockingIOError:
                n = 0
            except OSError:
                sent[k] = until  # the service closed it
                n = 0
            if n > 0:
                sent[k] += n
                progress = True
        sample["rss"] = max(sample.get("rss", 0), status_mib(pid, "VmRSS"))
        if done == len(socks):
            return done
        now = time.monotonic()
        if progress:
            last = now
        elif now - last > stalled or now > deadline:
            return done
        else:
            time.sleep(0.005)


def unfinished(service, tokens, connections):
    """All but the last 64 bytes of the long text on every connection, then every one closed:
    the resident memory idle, while held, 2 s and 10 s after."""
    pid = service.pid
    idle = status_mib(pid, "VmRSS")
    socks = [ws_connect(service.ws_port, token) for token in tokens for _ in range(connections)]
    sample = {}
    pump(socks, ws_frame(request("text", MESSAGE)), 64, 3.0, pid, sample, SENDING_S)
    held = status_mib(pid, "VmRSS")
    for s in socks:
        s.close()
    time.sleep(2)
    after_2 = status_mib(pid, "VmRSS")
    time.sleep(8)
    after_10 = status_mib(pid, "VmRSS")
    return idle, held, after_2, after_10


def one_kind(binary, kind, args):
    """One kind on a service of its own; its figures, and whether it missed a goal."""
    with BenchService(binary, instance="large-reads", prefix="large-reads-", cap_mib=args.cap_mib) as service:
        if not service.started:
            print(f"{kind}: the service did not start")
            return {}, True
        pid = service.pid
        tokens = [service.issue_plugin_token(f"bench {t}") for t in range(args.tokens)]
        if kind == "unfinished":
            idle, held, after_2, after_10 = unfinished(service, tokens, args.connections)
            alive = service.running()
            print(f"{kind}: idle {idle:.0f} MiB, {held:.0f} MiB while held, {after_2:.0f} MiB 2 s after they closed, "
                  f"{after_10:.0f} MiB 10 s after (goal < idle + {UNFINISHED_GOAL_MIB}); service "
                  f"{'running' if alive else 'ended'}")
            missed = not alive or max(after_2, after_10) >= idle + UNFINISHED_GOAL_MIB
            return {"idle": idle, "held": held, "2 s after": after_2, "10 s after": after_10}, missed
        idle = status_mib(pid, "VmRSS")
        port = service.ws_port
        socks = [ws_connect(port, token) for token in tokens for _ in range(args.connections)]
        data = ws_frame(request(kind, MESSAGE))
        sample = {}
        taken = pump(socks, data, 16, 3.0, pid, sample, SENDING_S)
        held = status_mib(pid, "VmRSS")
        started = time.monotonic()
        try:
            version = service.call('{"jsonrpc":"2.0","id":2,"method":"system.version"}', timeout=OWNER_S)
        except OSError:  # no answer within OWNER_S
            version = None
        owner_ms = (time.monotonic() - started) * 1000
        pump(socks, data, 0, 60.0, pid, sample, SENDING_S)
        answers = {}
        answers_until = time.monotonic() + ANSWERS_S
        late = 0
        for s in socks:
            left = answers_until - time.monotonic()
            try:
                message = ws_message(s, left) if left > 0 else None
            except socket.timeout:
                message = None
            except OSError:
                message = None
            if message is None and time.monotonic() >= answers_until:
                key = f"unanswered within {ANSWERS_S} s"
                late += 1
            elif message is None:
                key = "closed unanswered"
            else:
                answer = json.loads(message)
                if "result" in answer:
                    key = "answered"
                else:
                    key = "error " + answer["error"]["message"][:60]
            answers[key] = answers.get(key, 0) + 1
            sample["rss"] = max(sample.get("rss", 0), status_mib(pid, "VmRSS"))
        for s in socks:
            s.close()
        alive = service.running()
        peak = status_mib(pid, "VmHWM") if alive else sample.get("rss", 0)
        time.sleep(10)
        settled = status_mib(pid, "VmRSS") if service.running() else 0.0
        print(
            f"{kind}: {taken} of {len(socks)} connections had all but the end taken; "
            f"resident {held:.0f} MiB while held; owner's system.version "
            f"{'answered' if version and 'result' in version else 'unanswered'} in {owner_ms:.0f} ms"
        )
        print(
            f"{kind}: idle {idle:.0f} MiB, peak {peak:.0f} MiB (goal < {PEAK_GOAL_MIB}), 10 s after "
            f"{settled:.0f} MiB (goal < idle + {SETTLED_GOAL_MIB}); service "
            f"{'running' if service.running() else 'ended with ' + str(service.process.poll())}; answers {answers}"
        )
        missed = not alive or peak >= PEAK_GOAL_MIB or settled >= idle + SETTLED_GOAL_MIB
        owner_answered = bool(version and "result" in version)
        if not owner_answered or late:
            print(f"{kind}: missed: the owner {'answered' if owner_answered else 'unanswered'}, "
                  f"{late} connections unanswered within {ANSWERS_S} s")
            missed = True
        return {"idle": idle, "held": held, "peak": peak, "10 s after": settled, "owner ms": owner_ms}, missed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=BUILT_SERVICE)
    parser.add_argument("--old", default="")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--tokens", type=int, default=1)
    parser.add_argument("--kinds", default="zeros,text,unfinished")
    parser.add_argument("--cap-mib", type=int, default=0)
    args = parser.parse_args()

    binaries = {"new": args.binary}
    if args.old:
        binaries["old"] = args.old
    print(f"load average {open('/proc/loadavg').read().split()[:3]}; {binaries}; "
          f"{args.tokens} tokens x {args.connections} connections")
    failed = False
    figures = {}
    for r in range(args.rounds):
        order = list(binaries) if r % 2 == 0 else list(reversed(binaries))
        for name in order:
            for kind in args.kinds.split(","):
                print(f"round {r + 1}, {name}:")
                got, missed = one_kind(binaries[name], kind, args)
                figures.setdefault((name, kind), []).append(got)
                failed = failed or (missed and name == "new")
    for (name, kind), rounds in figures.items():
        for key in rounds[0]:
            values = [one[key] for one in rounds if key in one]
            print(f"{name}: {kind}: {key} {', '.join(f'{v:.0f}' for v in values)}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
