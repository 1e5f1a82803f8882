#!/usr/bin/python3
"""A loopback stand-in for the Teswick release server, for the release-server client tests.

Usage: release_stub.py OUT_DIR CERT KEY
Serves HTTPS on 127.0.0.1 (plain HTTP when CERT and KEY are "-", for a program that reaches it as
http://127.0.0.1), writes the port to OUT_DIR/tls (and OUT_DIR/plain), and answers from the script in
OUT_DIR/script.json: {"generation": G, "routes": {PATH: [ANSWER, ...]}}. Each request to PATH
takes the next ANSWER (the last one repeats); a new generation starts every route over.
An ANSWER is {"status": N, "headers": [[k, v]], "body": TEXT, "pad": N, "chunked": BOOL,
"nonce": BOOL, "check": BOOL, "drip": MS}: "nonce" answers {"nonce": <fresh>}; "check" first verifies the
attestation headers (the nonce must be one issued and unused, the chain "test-chain", the
signature the SHA-256 of "POST\\n" + path + "\\n" + hex(SHA-256(body)) + "\\n" + nonce) and
answers 401 {"error":"bad_attestation"} when they do not hold; "pad" appends spaces up to that
many body bytes; "drip" sends the body one byte every MS milliseconds. Every request is appended to OUT_DIR/requests.jsonl as
{"path", "headers", "body"}. Unscripted paths answer 404.
"""
import base64
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time

out, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
state = {"generation": None, "counters": {}, "issued": set(), "serial": 0}


def script():
    try:
        with open(os.path.join(out, "script.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {"generation": 0, "routes": {}}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.handle_any()

    def do_GET(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        with lock:
            with open(os.path.join(out, "requests.jsonl"), "a") as f:
                f.write(json.dumps({"path": self.path, "method": self.command,
                                    "headers": [[k, v] for k, v in self.headers.items()],
                                    "body": body.decode("utf-8", "replace")}) + "\n")
            s = script()
            if s.get("generation") != state["generation"]:
                state["generation"] = s.get("generation")
                state["counters"] = {}
            answers = s.get("routes", {}).get(path)
            if not answers:
                answer = {"status": 404, "body": ""}
            else:
                i = state["counters"].get(path, 0)
                state["counters"][path] = i + 1
                answer = answers[min(i, len(answers) - 1)]
            if answer.get("check") and not self.attested(path, body):
                answer = {"status": 401, "body": '{"error":"bad_attestation"}'}
            text = answer.get("body", "")
            if answer.get("nonce"):
                state["serial"] += 1
                nonce = "nonce-%d-%s" % (state["serial"], os.urandom(6).hex())
                state["issued"].add(nonce)
                text = json.dumps({"nonce": nonce})
        data = text.encode()
        if answer.get("pad"):
            data = data + b" " * (answer["pad"] - len(data))
        try:
            self.send_response(answer.get("status", 200))
            for k, v in answer.get("headers", []):
                self.send_header(k, v)
            if answer.get("drip"):
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(answer["drip"] / 1000.0)
            elif answer.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(data), 65536):
                    piece = data[i:i + 65536]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def attested(self, path, body):
        nonce = self.headers.get("X-Scrivanta-Attestation-Nonce")
        if nonce is None or nonce not in state["issued"]:
            return False
        state["issued"].discard(nonce)
        try:
            chain = base64.b64decode(self.headers.get("X-Scrivanta-Attestation-Chain", ""), validate=True)
            signature = base64.b64decode(self.headers.get("X-Scrivanta-Attestation-Signature", ""), validate=True)
        except ValueError:
            return False
        statement = ("POST\n%s\n%s\n%s" % (path, hashlib.sha256(body).hexdigest(), nonce)).encode()
        return chain == b"test-chain" and signature == hashlib.sha256(statement).digest()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if cert != "-":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
for name in ("plain", "tls"):  # one port; both names for the shared fixture's sake
    with open(os.path.join(out, name + ".tmp"), "w") as f:
        f.write(str(server.server_port))
    os.rename(os.path.join(out, name + ".tmp"), os.path.join(out, name))
server.serve_forever()
