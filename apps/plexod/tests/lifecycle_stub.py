#!/usr/bin/python3
"""A stand-in service on a Unix socket: answers one framed request with a fixed result.

Usage: lifecycle_stub.py SOCKET RESULT_JSON READY_FILE
The request it received is written to READY_FILE + ".request".
"""
import json
import os
import socket
import sys

path, result, ready = sys.argv[1], sys.argv[2], sys.argv[3]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(1)
open(ready, "w").close()
conn, _ = server.accept()
data = b""
while b"\r\n\r\n" not in data:
    data += conn.recv(4096)
header, _, rest = data.partition(b"\r\n\r\n")
length = int(header.decode().split("Content-Length:")[1].strip())
while len(rest) < length:
    rest += conn.recv(4096)
request = json.loads(rest[:length])
with open(ready + ".request", "w") as f:
    f.write(rest[:length].decode())
body = json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": json.loads(result)}).encode()
conn.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body)
conn.recv(1)
conn.close()
