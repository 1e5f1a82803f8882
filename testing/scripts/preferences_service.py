#!/usr/bin/python3
"""A stand-in for the service's preferences and known-devices documents on a Unix socket.

preferences_service.py <socket path> <widget: 0|1> <korrin: 0|1>

Speaks the local API's framing (Content-Length headers, then the JSON text): answers
system.handshake, preferences.subscribe, devices.known.subscribe and preferences.set, and sends
each subscriber the current document at once and after every change. Prints "ready" once it
listens.
"""
import json
import os
import socket
import sys
import threading

path, widget, korrin = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1"
state = {"version": 1, "widget": widget, "korrin": korrin}
lock = threading.Lock()
subscribers = []  # (connection, subscription id, kind)


def send(conn, message):
    body = json.dumps(message, separators=(",", ":")).encode()
    conn.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body)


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
    return json.loads(stream.read(length)) if length is not None else None


def preferences_doc():
    return {"version": state["version"], "value": {"typing_speed": {"widget": state["widget"], "menu_bar": True}}}


def notify(conn, sub, kind):
    print("notify", sub, conn.fileno(), state["widget"], file=sys.stderr, flush=True)
    if kind == "preferences":
        send(conn, {"jsonrpc": "2.0", "method": "preferences.event", "subscription": sub, "params": preferences_doc()})
    else:
        send(conn, {"jsonrpc": "2.0", "method": "devices.known.event", "subscription": sub,
                    "params": {"version": 1, "value": {"korrin": state["korrin"]}}})


def serve(conn):
    stream = conn.makefile("rb")
    while True:
        request = read_frame(stream)
        if request is None:
            break
        method, rid, params = request.get("method"), request.get("id"), request.get("params")
        # What each client asked, for the test's failure message.
        print(method, json.dumps(params), file=sys.stderr, flush=True)
        with lock:
            if method == "system.handshake":
                result = {"daemon_version": "1.0.1", "supported_client_range": {"min": "1.0.0", "max": "1.99.99"},
                          "session_token": "s"}
                send(conn, {"jsonrpc": "2.0", "id": rid, "result": result})
            elif method in ("preferences.subscribe", "devices.known.subscribe"):
                kind = "preferences" if method.startswith("preferences") else "known"
                sub = "%s-%d" % (kind, len(subscribers) + 1)
                send(conn, {"jsonrpc": "2.0", "id": rid, "result": {"subscription_id": sub}})
                subscribers.append((conn, sub, kind))
                notify(conn, sub, kind)
            elif method == "preferences.set":
                state["widget"] = bool(params["typing_speed"]["widget"])
                state["version"] += 1
                send(conn, {"jsonrpc": "2.0", "id": rid, "result": preferences_doc()})
                for c, sub, kind in list(subscribers):
                    if kind == "preferences":
                        try:
                            notify(c, sub, kind)
                        except OSError:
                            subscribers.remove((c, sub, kind))
            else:
                send(conn, {"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "method not found"}})
    with lock:
        subscribers[:] = [s for s in subscribers if s[0] is not conn]


server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
if os.path.exists(path):
    os.unlink(path)
server.bind(path)
os.chmod(path, 0o600)
server.listen(8)
print("ready", flush=True)
while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
