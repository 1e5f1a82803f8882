#!/usr/bin/python3
"""A scripted stand-in for the service on a Unix socket, for the lifecycle coordination tests.

lifecycle_peer.py <socket path> <requests log> <script> [stop:<pid> | unrunnable:<path>]

Speaks the local API's framing (a Content-Length header, a blank line, the JSON text). Every
request body it reads is appended to the log, one per line. The script says how it answers the
first request of each connection:
  result:<json text>   {"jsonrpc":"2.0","id":<the request's id>,"result":<json text>}
  error:<json text>    the same with "error"
  hang                 nothing; the connection stays open
The JSON text is sent exactly as given, so an answer may repeat a member. With "stop:<pid>" the
peer ends that process (the unit's, as the test's systemctl sees it) and waits until it has
ended before it sends its first answer, so the service is seen stopped by the time the answer
arrives, as after an accepted preparation. With "unrunnable:<path>" it takes the execute
permission from that file (the test's systemctl) before it answers.
Prints "ready" once it listens.
"""
import json
import os
import socket
import sys
import signal
import threading
import time

path, log_path, script = sys.argv[1], sys.argv[2], sys.argv[3]
option = sys.argv[4] if len(sys.argv) > 4 else ""
stop_pid = int(option[len("stop:"):]) if option.startswith("stop:") else None
unrunnable = option[len("unrunnable:"):] if option.startswith("unrunnable:") else None
log_lock = threading.Lock()


def read_frame(stream):
    length = None
    while True:
        line = stream.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        name, _, value = line.decode().partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return stream.read(length) if length is not None else None


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rpartition(")")[2].split()[0]
        return state in ("Z", "X")
    except (OSError, IndexError):
        return True


def stop_unit(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
    while not ended(pid):
        time.sleep(0.005)


def send_raw(conn, body):
    conn.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body)


def serve(conn):
    stream = conn.makefile("rb")
    answered = False
    while True:
        body = read_frame(stream)
        if body is None:
            break
        with log_lock:
            with open(log_path, "ab") as log:
                log.write(body + b"\n")
        if answered or script == "hang":
            continue
        request_id = json.dumps(json.loads(body).get("id"))
        kind, _, text = script.partition(":")
        if stop_pid is not None:
            stop_unit(stop_pid)
        if unrunnable is not None:
            os.chmod(unrunnable, 0o644)
        send_raw(conn, ('{"jsonrpc":"2.0","id":%s,"%s":%s}' % (request_id, kind, text)).encode())
        answered = True
    conn.close()


if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(8)
print("ready", flush=True)
while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
