#!/usr/bin/python3
"""The real service's memory while one client token's connections send large messages unfinished.

Starts a scrivanta-plexod (this build's, or another through --binary) in a private home, issues a
plugin token, and for each kind of params (an array of zeros, one long text) opens 64 WebSocket
connections with that token, each sending all but the last bytes of a system.version request of
nearly 16 MiB. Meanwhile the owner calls system.version over the Unix socket. Then every message
is finished and answered. Printed per kind: the service's resident memory while the messages are
held unfinished, its peak (VmHWM) and its resident memory 10 s after the last answer, the owner's
answer time, and how the requests were answered. The goals: a peak under 512 MiB and, 10 s after,
under 64 MiB above the idle figure.

  large_reads.py [--binary build/apps/plexod/scrivanta-plexod] [--connections 64]
                 [--kinds zeros,text] [--cap-mib 3000]

--cap-mib limits the service's address space (prlimit --as) so that a build without the bounds
cannot take the machine's memory; such a service may then fail, which is printed.
"""

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

MESSAGE = 16 * 1024 * 1024 - 64
PEAK_GOAL_MIB = 512
SETTLED_GOAL_MIB = 64


def status_mib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_head(s):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            return None
        head += chunk
    return head


def frame(body):
    return f"Content-Length: {len(body)}\r\n\r\n".encode() + body


def uds_call(path, *bodies, timeout=60):
    """Sends each body on one new connection in turn; the answer to the last."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(path)
        answer = None
        for body in bodies:
            s.sendall(frame(body.encode()))
            head = recv_head(s)
            if head is None:
                return None
            data = recv_exactly(s, int(head.split(b":")[1].split(b"\r")[0]))
            answer = None if data is None else json.loads(data)
        return answer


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


def pump(socks, data, until_short_of, stalled, pid, sample):
    """Sends what is left up to len(data) - until_short_of on every socket, without blocking."""
    sent = sample.setdefault("sent", [0] * len(socks))
    last = time.monotonic()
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
        elif now - last > stalled:
            return done
        else:
            time.sleep(0.005)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--binary", default=os.path.join(here, "..", "..", "build", "apps", "plexod", "scrivanta-plexod"))
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--kinds", default="zeros,text")
    parser.add_argument("--cap-mib", type=int, default=0)
    args = parser.parse_args()

    print(f"load average {open('/proc/loadavg').read().split()[:3]}; binary {args.binary}")
    failed = False
    for kind in args.kinds.split(","):
        root = tempfile.mkdtemp(prefix="large-reads-")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(root, "home"),
            "SCRIVANTA_PLEXO_INSTANCE": "large-reads",
            "TMPDIR": root,
        }
        for name in ("config", "data", "cache", "state", "runtime"):
            folder = os.path.join(root, "xdg", name)
            os.makedirs(folder, mode=0o700)
            env[f"XDG_{name.upper()}_HOME" if name != "runtime" else "XDG_RUNTIME_DIR"] = folder
        os.makedirs(env["HOME"], mode=0o700)
        command = [args.binary]
        if args.cap_mib:
            command = ["/usr/bin/prlimit", f"--as={args.cap_mib << 20}", "--"] + command
        service = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "err"), "w"))
        try:
            discovery = None
            for _ in range(400):
                found = [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.startswith("ipc-discovery") and f.endswith(".json")]
                if found:
                    try:
                        discovery = json.load(open(found[0]))
                        break
                    except ValueError:
                        pass
                time.sleep(0.05)
            if not discovery:
                print(f"{kind}: the service did not start")
                failed = True
                continue
            pid = service.pid
            idle = status_mib(pid, "VmRSS")
            uds = discovery["uds_path"]
            port = int(discovery["ws_url"].rstrip("/").rsplit(":", 1)[1])
            issued = uds_call(
                uds,
                '{"jsonrpc":"2.0","id":1,"method":"system.handshake",'
                '"params":{"client_version":"1.0.1","client_kind":"plexoctl"}}',
                '{"jsonrpc":"2.0","id":2,"method":"system.clientTokens.issue","params":["plugin","bench"]}',
            )
            token = issued["result"]["token"]
            socks = [ws_connect(port, token) for _ in range(args.connections)]
            data = ws_frame(request(kind, MESSAGE))
            sample = {}
            taken = pump(socks, data, 16, 3.0, pid, sample)
            held = status_mib(pid, "VmRSS")
            started = time.monotonic()
            version = uds_call(uds, '{"jsonrpc":"2.0","id":2,"method":"system.version"}', timeout=120)
            owner_ms = (time.monotonic() - started) * 1000
            pump(socks, data, 0, 60.0, pid, sample)
            answers = {}
            for s in socks:
                try:
                    message = ws_message(s, 120)
                except OSError:
                    message = None
                if message is None:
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
            alive = service.poll() is None
            peak = status_mib(pid, "VmHWM") if alive else sample.get("rss", 0)
            time.sleep(10)
            settled = status_mib(pid, "VmRSS") if service.poll() is None else 0.0
            print(
                f"{kind}: {taken} of {args.connections} connections had all but the end taken; "
                f"resident {held:.0f} MiB while held; owner's system.version "
                f"{'answered' if version and 'result' in version else 'unanswered'} in {owner_ms:.0f} ms"
            )
            print(
                f"{kind}: idle {idle:.0f} MiB, peak {peak:.0f} MiB (goal < {PEAK_GOAL_MIB}), 10 s after "
                f"{settled:.0f} MiB (goal < idle + {SETTLED_GOAL_MIB}); service "
                f"{'running' if service.poll() is None else 'ended with ' + str(service.poll())}; answers {answers}"
            )
            if not alive or peak >= PEAK_GOAL_MIB or settled >= idle + SETTLED_GOAL_MIB:
                failed = True
        finally:
            service.terminate()
            try:
                service.wait(10)
            except subprocess.TimeoutExpired:
                service.kill()
            shutil.rmtree(root, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
