#!/usr/bin/python3
"""A loopback stand-in for the firmware update server, for the download tests.

Usage: update_stub.py OUT_DIR CERT KEY
Serves HTTPS and plain HTTP on 127.0.0.1 (the tests resolve their host names there), writes the
ports to OUT_DIR/tls and OUT_DIR/plain, and appends "<Host header> <path>" for every request to
OUT_DIR/requests.log and "<path> <User-Agent or ->" to OUT_DIR/agents.log. Serves until killed.

  /bytes/N               N bytes of "x" with a Content-Length
  /chain/K?final=PATH    302 to /chain/K-1 on the same host, /chain/0 302 to PATH
  /to?url=URL            302 to URL
  /status/N              an empty answer with status N (503 carries Retry-After: 7)
  /retry/N?after=V       an empty answer with status N and Retry-After: V
  /truncated/N/M         a Content-Length of N, then M bytes and the connection closed
  /slow/N                N bytes, one every 20 ms (the test ends it long before)
  /stall/N               a Content-Length of 2N, N bytes, then nothing for a minute
  /files/PATH            OUT_DIR/files/PATH, or 404 when there is no such file
  /via/HOST/PATH         302 to https://HOST:<this port>/PATH
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

out, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
log_lock = threading.Lock()


def publish(name, value):
    with open(os.path.join(out, name + ".tmp"), "w") as f:
        f.write(str(value))
    os.rename(os.path.join(out, name + ".tmp"), os.path.join(out, name))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with log_lock, open(os.path.join(out, "requests.log"), "a") as f:
            f.write("%s %s\n" % (self.headers.get("Host", "-"), self.path))
        with log_lock, open(os.path.join(out, "agents.log"), "a") as f:
            f.write("%s %s\n" % (self.path, self.headers.get("User-Agent", "-")))
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        try:
            if parts[0] == "bytes":
                self.answer(200, b"x" * int(parts[1]))
            elif parts[0] == "chain":
                k = int(parts[1])
                final = query.get("final", ["/bytes/3"])[0]
                target = final if k == 0 else "/chain/%d?final=%s" % (k - 1, urllib.parse.quote(final, safe=""))
                self.answer(302, b"", [("Location", target)])
            elif parts[0] == "to":
                self.answer(302, b"", [("Location", query["url"][0])])
            elif parts[0] == "status":
                code = int(parts[1])
                self.answer(code, b"", [("Retry-After", "7")] if code == 503 else [])
            elif parts[0] == "retry":
                self.answer(int(parts[1]), b"", [("Retry-After", query["after"][0])])
            elif parts[0] == "truncated":
                self.send_response(200)
                self.send_header("Content-Length", parts[1])
                self.end_headers()
                self.wfile.write(b"x" * int(parts[2]))
                self.wfile.flush()
                self.close_connection = True
            elif parts[0] == "stall":
                n = int(parts[1])
                self.send_response(200)
                self.send_header("Content-Length", str(2 * n))
                self.end_headers()
                self.wfile.write(b"x" * n)
                self.wfile.flush()
                time.sleep(60)
                self.close_connection = True
            elif parts[0] == "slow":
                n = int(parts[1])
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                for _ in range(n):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.02)
            elif parts[0] == "files":
                root = os.path.realpath(os.path.join(out, "files"))
                path = os.path.realpath(os.path.join(root, *parts[1:]))
                if path.startswith(root + os.sep) and os.path.isfile(path):
                    with open(path, "rb") as f:
                        self.answer(200, f.read())
                else:
                    self.answer(404)
            elif parts[0] == "via":
                port = self.server.server_port
                self.answer(302, b"", [("Location", "https://%s:%d/%s" % (parts[1], port, "/".join(parts[2:])))])
            else:
                self.answer(404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def log_message(self, *args):
        pass


def serve(name, tls):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    publish(name, server.server_port)
    return server


servers = [serve("tls", True), serve("plain", False)]
threading.Thread(target=servers[1].serve_forever, daemon=True).start()
servers[0].serve_forever()
