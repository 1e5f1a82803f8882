#!/usr/bin/python3
"""Loopback HTTP and HTTPS endpoints for the outbound client's tests.

Usage: http_stub.py OUT_DIR CERT KEY
Serves plain HTTP on 127.0.0.1 and 127.0.0.2 and HTTPS on 127.0.0.1, writes the ports to
OUT_DIR/plain, OUT_DIR/other and OUT_DIR/tls, and appends "<host:port> <method> <path> <auth>"
for every request to OUT_DIR/requests.log. Serves until killed.

  /echo             answers the request body, with X-Method, X-Authorization, X-Length and
                    X-Chunked telling what arrived
  /bytes/N          N bytes with a Content-Length
  /unsized/N        N bytes ended by closing the connection
  /status/N         an empty answer with status N
  /redirect?to=URL  302 to URL (code=N for another status)
  /stall            one byte of ten, then nothing (at most a minute)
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
    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return body, True
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0"))), False

    def answer(self, status, body=b"", headers=(), length=True):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        with log_lock, open(os.path.join(out, "requests.log"), "a") as f:
            f.write("%s:%d %s %s %s\n" % (self.server.server_address[0], self.server.server_address[1],
                                           self.command, self.path, self.headers.get("Authorization", "-")))
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        body, chunked = self.read_body()
        if parts[0] == "echo":
            self.answer(200, body, [("X-Method", self.command),
                                    ("X-Authorization", self.headers.get("Authorization", "-")),
                                    ("X-Length", str(len(body))), ("X-Chunked", "yes" if chunked else "no")])
        elif parts[0] == "bytes":
            self.answer(200, b"x" * int(parts[1]))
        elif parts[0] == "unsized":
            self.close_connection = True
            self.answer(200, b"x" * int(parts[1]), [("Connection", "close")], length=False)
        elif parts[0] == "status":
            self.answer(int(parts[1]))
        elif parts[0] == "redirect":
            self.answer(int(query.get("code", ["302"])[0]), b"", [("Location", query["to"][0])])
        elif parts[0] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"x")
            self.wfile.flush()
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                time.sleep(0.05)
            self.close_connection = True
        else:
            self.answer(404)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

    def log_message(self, *args):
        pass


def serve(host, name, tls=False):
    server = http.server.ThreadingHTTPServer((host, 0), Handler)
    server.daemon_threads = True
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    publish(name, server.server_port)
    return server


servers = [serve("127.0.0.1", "plain"), serve("127.0.0.2", "other"), serve("127.0.0.1", "tls", tls=True)]
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
servers[0].serve_forever()
