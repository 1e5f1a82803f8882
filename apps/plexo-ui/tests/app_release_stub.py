#!/usr/bin/python3
"""A loopback stand-in for the application's release server, for the self-update tests.

Usage: app_release_stub.py OUT_DIR CERT KEY
Serves HTTPS and plain HTTP on 127.0.0.1, writes the ports to OUT_DIR/tls and OUT_DIR/plain,
and appends "<path>" for every request to OUT_DIR/requests.log. Serves until killed. The files
are read from OUT_DIR/www at every request, so a test changes what is served by writing there.

  /<path>              the file OUT_DIR/www/<path> with a Content-Length (404 when missing)
  /unsized/<path>      the same file without a Content-Length, ended by closing the connection
  /status/N            an empty answer with status N
  /to?url=URL          302 to URL
  /sized/N/<path>      the file announced with a Content-Length of N (the connection then closes)
  /held/<path>         the file with its Content-Length, its first half sent at once and the rest
                       once OUT_DIR/release-held exists (two minutes at most)
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

out, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
www = os.path.join(out, "www")
log_lock = threading.Lock()


def publish(name, value):
    with open(os.path.join(out, name + ".tmp"), "w") as f:
        f.write(str(value))
    os.rename(os.path.join(out, name + ".tmp"), os.path.join(out, name))


def read_file(path):
    full = os.path.realpath(os.path.join(www, path))
    if not full.startswith(os.path.realpath(www) + os.sep) or not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        return f.read()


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
            f.write("%s\n" % self.path)
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        try:
            if parts[0] == "status":
                self.answer(int(parts[1]))
            elif parts[0] == "to":
                self.answer(302, b"", [("Location", query["url"][0])])
            elif parts[0] == "unsized":
                body = read_file("/".join(parts[1:]))
                if body is None:
                    self.answer(404)
                    return
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                for i in range(0, len(body), 4096):
                    self.wfile.write(body[i:i + 4096])
                    self.wfile.flush()
                self.close_connection = True
            elif parts[0] == "held":
                body = read_file("/".join(parts[1:]))
                if body is None:
                    self.answer(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                half = len(body) // 2
                self.wfile.write(body[:half])
                self.wfile.flush()
                until = time.monotonic() + 120
                while not os.path.exists(os.path.join(out, "release-held")) and time.monotonic() < until:
                    time.sleep(0.02)
                self.wfile.write(body[half:])
                self.wfile.flush()
            elif parts[0] == "sized":
                body = read_file("/".join(parts[2:])) or b""
                self.send_response(200)
                self.send_header("Content-Length", parts[1])
                self.end_headers()
                self.wfile.write(body[:int(parts[1])])
                self.wfile.flush()
                self.close_connection = True
            else:
                body = read_file(url.path.lstrip("/"))
                if body is None:
                    self.answer(404)
                else:
                    self.answer(200, body)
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


os.makedirs(www, exist_ok=True)
servers = [serve("tls", True), serve("plain", False)]
threading.Thread(target=servers[1].serve_forever, daemon=True).start()
servers[0].serve_forever()
