#!/usr/bin/python3
"""Plays the system browser of a sign-in: opens URL with urllib and follows its redirects.

Usage: browser.py URL OUT [--no-follow]
Writes the final answer to OUT: its status on the first line, its headers (name: value) until an
empty line, then its body byte for byte. With --no-follow, the first answer is written as it is
(a redirect's Location among its headers).
"""
import sys
import urllib.error
import urllib.request


class NoFollow(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


url, out = sys.argv[1], sys.argv[2]
handlers = [NoFollow()] if "--no-follow" in sys.argv[3:] else []
opener = urllib.request.build_opener(*handlers)
try:
    response = opener.open(url, timeout=30)
    status, headers, body = response.status, response.headers.items(), response.read()
except urllib.error.HTTPError as error:
    status, headers, body = error.code, error.headers.items(), error.read()
with open(out, "wb") as f:
    f.write(("%d\n" % status).encode())
    for name, value in headers:
        f.write(("%s: %s\n" % (name, value)).encode())
    f.write(b"\n")
    f.write(body)
