#!/usr/bin/python3
"""A loopback crash-report endpoint: every POST is stored as <n>.body and <n>.headers.

Usage: crash_stub.py OUT_DIR   (writes the chosen port to OUT_DIR/port, serves until killed)
"""
import http.server
import os
import sys

out = sys.argv[1]
count = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        count[0] += 1
        base = os.path.join(out, str(count[0]))
        with open(base + ".headers.tmp", "w") as f:
            f.write(self.path + "\n")
            for k, v in self.headers.items():
                f.write("%s: %s\n" % (k, v))
        with open(base + ".body", "wb") as f:
            f.write(body)
        os.rename(base + ".headers.tmp", base + ".headers")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(b'{"id":"x"}')

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(out, "port.tmp"), "w") as f:
    f.write(str(server.server_port))
os.rename(os.path.join(out, "port.tmp"), os.path.join(out, "port"))
server.serve_forever()
