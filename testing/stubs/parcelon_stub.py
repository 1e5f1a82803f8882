#!/usr/bin/python3
"""A loopback stand-in for the Parcelon HTTP API, for the cloud client's tests.

Usage: parcelon_stub.py OUT_DIR CERT KEY
Serves plain HTTP and HTTPS on 127.0.0.1 (ports chosen by the system), writes the ports to
OUT_DIR/http and OUT_DIR/https, and serves until killed.

It speaks the documented paths with a small working model of the service (accounts, registration
that answers the code of a grant for the new account, cookie sessions with a CSRF token that the web
site's own session and sign-out pages read and end, authorization requests, codes bound to their
PKCE challenge, access and refresh tokens, the user settings document and the keyboards' device
documents, each with its ETag, and the device claims), and journals
every request. A test may script the next answers of any path, hold a request until it releases it,
and read or set the model. Every code_verifier received is hashed (S256) again and compared with the
challenge of its code; the journal entry records the verdict. When the model's browser_answer is
"approve" (or "deny"), authorization requests come from a browser: each is approved (or denied) at
once with a 302 to its redirect URI carrying the code (or error=access_denied) and the state.

Control surface (never journaled):
  POST /__stub/script   {"method", "path", "answers": [{"status", "headers": [[k, v]],
                         "body" (text) or "json", "hold" (a name)}]}
  POST /__stub/release  {"hold": name}        lets the held request answer
  GET  /__stub/held                            names of holds with a waiting request
  GET  /__stub/journal                         every request so far
  GET  /__stub/state, POST /__stub/state       the model (POST merges the given members)
  POST /__stub/mark                            notes the journal's length and the scripted answers
  POST /__stub/rewind                          goes back to the last mark (a test run again starts
                                               where it started before): the journal cut to that
                                               length, the scripted answers as they were, every
                                               held request let go; the model stays as it is
  GET  /__stub/ws                              the WebSocket peers so far: {"path", "closed",
                                               "received": [[kind, data]]}
  POST /__stub/ws_send  {"peer" (index, default the last), "frames": [{"text"} | {"binary"
                         (base64)} | {"ping"} | {"close": true} | {"drop": true}]}

The replica route (replica_route.py): a plain GET of /replica/ws is answered 426, POST /replica/poll
and accepted /replica/ws sessions are served by the replica server (while the model's replica_server
is true); GET /api/v1/devices lists the model's devices. Its state and journal: GET /__stub/replica,
its commands: POST /__stub/replica (see replica_route.py).

WebSocket upgrades (GET with "Upgrade: websocket") of the paths in the model's ws_routes are
scripted like any request (a scripted answer refuses the upgrade with its status and headers);
otherwise a bearer the model knows is accepted, any other is answered 401 with a Bearer
invalid_token challenge. An accepted peer answers the text "ping" with "pong" while the model's
ws_pong is true, and answers nothing else by itself (pings from the client are journaled and
answered with a pong); frames a test pushes go out as given.

Settings documents: PATCH of /api/v1/user-settings or /api/v1/devices/{id}/settings with an
If-Match other than the document's ETag is answered 412; a write merges the patch, moves the ETag
on, drops the members named in the model's drop_on_write (a server that stores something else
than it was sent) and pushes {"type": "user_settings.changed"} (with "udid" for a keyboard's
document) to every open notifications socket. POST /api/v1/devices/claim answers the keyboard's
device id ("dev-" and a number, the same one for the same serial), 409 for a serial listed in
foreign_serials, 400 for a body without a string serial.
"""
import aiohttp
import asyncio
import base64
import copy
import hashlib
import json
import os
import secrets
import ssl
import sys
from urllib.parse import quote

from aiohttp import web

import replica_route

out_dir, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]

journal = []
scripts = {}
holds = {}
waiting = set()
mark = {"journal": 0, "scripts": {}}
model = {
    "accounts": {"ada@example.com": "correct horse"},
    "capabilities": ["auth.authorization_code", "auth.register_grant", "user_settings.get", "user_settings.patch"],
    "sessions": {},      # sessionid -> {"email", "csrf"}
    "requests": {},      # request id -> the authorization request's parameters
    "codes": {},         # code -> {"challenge", "redirect_uri", "client_id"}
    "access": [],        # valid access tokens
    "refresh": {},       # refresh token -> the access token it was issued with
    "rotate_refresh": True,
    "revoked": [],
    "registered": [],    # e-mail addresses of the accounts made by registration
    "settings": {},
    "etag": '"1"',
    "issued": 0,
    "browser_answer": "none",  # "approve" or "deny": authorization requests come from a browser
    "ws_routes": ["/api/v2/notifications/ws", "/replica/ws"],
    "ws_pong": True,
    "devices": {},          # device id -> {"family", "serial", "settings", "etag"}
    "claims": [],           # every claim body received, in order
    "foreign_serials": [],  # serials another account holds: their claims are answered 409
    "drop_on_write": [],    # members a write leaves out of what it stores
    "replica_server": False,  # when true, /replica/ws sessions are served by the replica route
}
ws_peers = []  # [record, socket]


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii", "replace")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def publish(name, value):
    with open(os.path.join(out_dir, name + ".tmp"), "w") as f:
        f.write(str(value))
    os.rename(os.path.join(out_dir, name + ".tmp"), os.path.join(out_dir, name))


def answer(status, body=None, headers=()):
    text = "" if body is None else (body if isinstance(body, str) else json.dumps(body))
    response = web.Response(status=status, text=text, content_type="application/json")
    for k, v in headers:
        response.headers.add(k, v)
    return response


def issue_tokens():
    model["issued"] += 1
    access = "access-%d-%s" % (model["issued"], secrets.token_urlsafe(8))
    refresh = "refresh-%d-%s" % (model["issued"], secrets.token_urlsafe(8))
    model["access"].append(access)
    model["refresh"][refresh] = access
    return access, refresh


def json_body(raw):
    try:
        value = json.loads(raw)
        return value if isinstance(value, dict) else {}
    except ValueError:
        return {}


def bearer_of(request):
    auth = request.headers.get("Authorization", "")
    return auth[7:] if auth.startswith("Bearer ") else None


def merge_patch(target, patch):
    if not isinstance(patch, dict):
        return patch
    out = dict(target) if isinstance(target, dict) else {}
    for k, v in patch.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = merge_patch(out.get(k), v)
    return out


def next_etag(etag):
    return '"%d"' % (int(etag.strip('"')) + 1)


def stored_form(document):
    if not isinstance(document, dict):
        return document
    return {k: v for k, v in document.items() if k not in model["drop_on_write"]}


async def push_settings_changed(udid=None):
    event = {"type": "user_settings.changed"}
    if udid is not None:
        event["udid"] = udid
    text = json.dumps(event)
    for record, ws in ws_peers:
        if record["path"] == "/api/v2/notifications/ws" and not record["closed"] and not ws.closed:
            try:
                await ws.send_str(text)
            except ConnectionError:
                pass


def unauthorized():
    return answer(401, {"error": "invalid_token"}, [("WWW-Authenticate", 'Bearer error="invalid_token"')])


async def device_settings(request, raw):
    """The claim, the device document and its write."""
    path, method = request.path, request.method
    if bearer_of(request) not in model["access"]:
        return unauthorized()
    if path == "/api/v1/devices/claim" and method == "POST":
        body = json_body(raw)
        model["claims"].append(body)
        serial = body.get("serial")
        if not isinstance(serial, str) or body.get("family") != "korrin":
            return answer(400, {"detail": "family and serial required"})
        if serial in model["foreign_serials"]:
            return answer(409, {"detail": "registered to another account"})
        for device_id, device in model["devices"].items():
            if device["serial"] == serial:
                return answer(200, {"device_id": device_id})
        device_id = "dev-%d" % (len(model["devices"]) + 1)
        model["devices"][device_id] = {"family": "korrin", "serial": serial, "settings": {}, "etag": '"1"'}
        return answer(200, {"device_id": device_id})
    parts = path.split("/")  # "", "api", "v1", "devices", id[, "settings"]
    device = model["devices"].get(parts[4]) if len(parts) > 4 else None
    if device is None:
        return answer(404, {"detail": "not found"})
    if len(parts) == 5 and method == "GET":
        return answer(200, {"settings": device["settings"]}, [("ETag", device["etag"])])
    if len(parts) == 6 and parts[5] == "settings" and method == "PATCH":
        if request.headers.get("If-Match") != device["etag"]:
            return answer(412, {"detail": "the document changed"}, [("ETag", device["etag"])])
        device["settings"] = stored_form(merge_patch(device["settings"], json.loads(raw or "null")))
        device["etag"] = next_etag(device["etag"])
        await push_settings_changed(parts[4])
        return answer(200, {"settings": device["settings"]}, [("ETag", device["etag"])])
    return answer(404, {"detail": "not found"})


async def websocket(request):
    if request.path not in model["ws_routes"]:
        return answer(404, {"detail": "not found"})
    if bearer_of(request) not in model["access"]:
        return answer(401, {"error": "invalid_token"}, [("WWW-Authenticate", 'Bearer error="invalid_token"')])
    if request.path == "/replica/ws" and model["replica_server"]:
        return await replica_route.websocket(model, request)
    ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
    await ws.prepare(request)
    record = {"path": request.path, "closed": False, "received": []}
    ws_peers.append([record, ws])
    try:
        async for msg in ws:
            if msg.type == aiohttp.WSMsgType.TEXT:
                record["received"].append(["text", msg.data])
                if msg.data == "ping" and model["ws_pong"]:
                    await ws.send_str("pong")
            elif msg.type == aiohttp.WSMsgType.BINARY:
                record["received"].append(["binary", base64.b64encode(msg.data).decode("ascii")])
            elif msg.type == aiohttp.WSMsgType.PING:
                record["received"].append(["ping", msg.data.decode("latin-1")])
                await ws.pong(msg.data)
            elif msg.type == aiohttp.WSMsgType.PONG:
                record["received"].append(["pong", msg.data.decode("latin-1")])
    except (ConnectionError, asyncio.CancelledError):
        pass
    record["closed"] = True
    return ws


async def ws_send(spec):
    if not ws_peers:
        return answer(409, {"detail": "no WebSocket peer"})
    record, ws = ws_peers[spec.get("peer", -1)]
    for frame in spec["frames"]:
        if "text" in frame:
            await ws.send_str(frame["text"])
        elif "binary" in frame:
            await ws.send_bytes(base64.b64decode(frame["binary"]))
        elif "ping" in frame:
            await ws.ping(frame["ping"].encode("latin-1"))
        elif frame.get("close"):
            # Only the Close frame: the peer's loop reads the answer and ends the connection.
            await ws._writer.close(1000, b"")
        elif frame.get("drop"):
            request_transport = ws._req.transport if ws._req is not None else None
            if request_transport is not None:
                request_transport.abort()
    return answer(200, {})


async def served(request, raw, entry):
    path = request.path
    method = request.method
    cookies = request.cookies
    if method == "GET" and request.headers.get("Upgrade", "").lower() == "websocket":
        return await websocket(request)
    if path == "/api/auth/sign-in/email" and method == "POST":
        body = json_body(raw)
        if model["accounts"].get(body.get("email")) != body.get("password"):
            return answer(401, {"password": ["Incorrect e-mail or password."]})
        sid, csrf = secrets.token_urlsafe(12), secrets.token_urlsafe(12)
        model["sessions"][sid] = {"email": body["email"], "csrf": csrf}
        return answer(200, {"ok": True}, [("Set-Cookie", "sessionid=%s; Path=/; HttpOnly" % sid),
                                          ("Set-Cookie", "csrftoken=%s; Path=/" % csrf)])
    if path == "/api/auth/get-session" and method == "GET":
        sid = cookies.get("sessionid", "")
        session = model["sessions"].get(sid)
        if session is None:
            return answer(401, {"detail": "no session"})
        return answer(200, {"session": {"id": sid}, "user": {"id": "user-" + session["email"], "email": session["email"]}})
    if path == "/api/auth/sign-out" and method == "POST":
        model["sessions"].pop(cookies.get("sessionid", ""), None)
        return answer(200, {}, [("Set-Cookie", "sessionid=; Path=/; Max-Age=0")])
    if path == "/api/v1/auth/authorize" and method == "GET":
        q = request.query
        if model["browser_answer"] != "none":
            # A browser: the user approves (or, as the model says, denies) at once, and the
            # browser goes back to the grant's redirect URI.
            redirect_uri = q.get("redirect_uri", "")
            sep = "&" if "?" in redirect_uri else "?"
            if model["browser_answer"] == "deny":
                return answer(302, None, [("Location", "%s%serror=access_denied&state=%s" % (
                    redirect_uri, sep, quote(q.get("state", ""), safe="")))])
            code = secrets.token_urlsafe(12)
            model["codes"][code] = {"challenge": q.get("code_challenge", ""), "redirect_uri": redirect_uri,
                                    "client_id": q.get("client_id", "")}
            return answer(302, None, [("Location", "%s%scode=%s&state=%s" % (
                redirect_uri, sep, code, quote(q.get("state", ""), safe="")))])
        rid = secrets.token_urlsafe(9)
        model["requests"][rid] = {k: q.get(k, "") for k in
                                  ("client_id", "redirect_uri", "state", "code_challenge", "code_challenge_method",
                                   "response_type", "scope")}
        return answer(302, None, [("Location", "/signin?request=" + rid)])
    if path == "/api/v1/auth/authorize/lookup" and method == "GET":
        session = model["sessions"].get(cookies.get("sessionid", ""))
        if session is None or request.query.get("request") not in model["requests"]:
            return answer(403, {"detail": "no session"})
        session["csrf"] = secrets.token_urlsafe(12)  # rotated, as a browser session would see
        return answer(200, {"request": request.query["request"]},
                      [("Set-Cookie", "csrftoken=%s; Path=/" % session["csrf"])])
    if path == "/api/v1/auth/authorize/approve" and method == "POST":
        session = model["sessions"].get(cookies.get("sessionid", ""))
        if session is None:
            return answer(403, {"detail": "no session"})
        if request.headers.get("X-CSRFToken") != session["csrf"] or cookies.get("csrftoken") != session["csrf"]:
            return answer(403, {"detail": "CSRF verification failed"})
        grant = model["requests"].pop(json_body(raw).get("request", ""), None)
        if grant is None:
            return answer(404, {"detail": "unknown request"})
        code = secrets.token_urlsafe(12)
        model["codes"][code] = {"challenge": grant["code_challenge"], "redirect_uri": grant["redirect_uri"],
                                "client_id": grant["client_id"]}
        sep = "&" if "?" in grant["redirect_uri"] else "?"
        return answer(200, {"redirect_to": "%s%scode=%s&state=%s" % (grant["redirect_uri"], sep, code, grant["state"])})
    if path == "/api/v1/auth/token" and method == "POST":
        body = json_body(raw)
        if body.get("grant_type") == "authorization_code":
            grant = model["codes"].pop(body.get("code", ""), None)
            if grant is None or grant["redirect_uri"] != body.get("redirect_uri") or \
                    grant["client_id"] != body.get("client_id") or entry.get("pkce") != "ok":
                return answer(400, {"error": "invalid_grant"})
            access, refresh = issue_tokens()
            return answer(200, {"access_token": access, "refresh_token": refresh, "expires_in": 3600})
        if body.get("grant_type") == "refresh_token":
            old = body.get("refresh_token", "")
            if old not in model["refresh"]:
                return answer(400, {"error": "invalid_grant"})
            access, refresh = issue_tokens()
            if model["rotate_refresh"]:
                del model["refresh"][old]
                return answer(200, {"access_token": access, "refresh_token": refresh})
            del model["refresh"][refresh]
            return answer(200, {"access_token": access})
        return answer(400, {"error": "unsupported_grant_type"})
    if path == "/api/v1/auth/register" and method == "POST":
        # A new account and, at once, the code of a grant for it, bound to the challenge.
        body = json_body(raw)
        email = body.get("email")
        if not isinstance(email, str) or "@" not in email:
            return answer(400, {"email": ["Enter a valid e-mail address."]})
        if email in model["accounts"]:
            return answer(400, {"email": ["An account with this e-mail address already exists."]})
        if body.get("code_challenge_method") != "S256" or not body.get("code_challenge") or \
                body.get("scope") != "plexo":
            return answer(400, {"error": "invalid_request"})
        model["accounts"][email] = None
        model["registered"].append(email)
        code = secrets.token_urlsafe(12)
        model["codes"][code] = {"challenge": body["code_challenge"], "redirect_uri": body.get("redirect_uri", ""),
                                "client_id": body.get("client_id", "")}
        return answer(201, {"code": code})
    if path == "/api/v1/auth/revoke" and method == "POST":
        token = json_body(raw).get("token", "")
        model["revoked"].append(token)
        if token in model["access"]:
            model["access"].remove(token)
        return answer(200, {})
    if path == "/api/v2/blob" and method == "GET":
        # A fixed 64 KiB answer, for measurements.
        return web.Response(status=200, body=b"x" * 65536, content_type="application/octet-stream")
    if path in ("/replica/ws", "/replica/poll"):
        if bearer_of(request) not in model["access"]:
            return unauthorized()
        if path == "/replica/poll" and method == "POST":
            return await replica_route.poll(model, await request.read())
        if path == "/replica/ws" and method == "GET":
            return answer(426, {"detail": "upgrade required"}, [("Upgrade", "websocket")])
        return answer(405, {"detail": "method not allowed"})
    if path == "/api/v1/devices" and method == "GET":
        if bearer_of(request) not in model["access"]:
            return unauthorized()
        # A member the stub does not hold is left out, not sent as null: the device record's
        # reader refuses a member that is not text.
        def summary(device_id, device):
            record = {"id": device_id, "family": device["family"], "last_seen": device.get("last_seen"),
                      "display_name": device.get("display_name"), "serial": device["serial"]}
            return {name: value for name, value in record.items() if value is not None}
        return answer(200, [summary(device_id, device) for device_id, device in model["devices"].items()])
    if path == "/api/v1/system/capabilities" and method == "GET":
        return answer(200, {"methods": model["capabilities"]})
    if path == "/api/v1/user-settings" and method in ("GET", "PATCH"):
        if bearer_of(request) not in model["access"]:
            return unauthorized()
        if method == "PATCH":
            if request.headers.get("If-Match") != model["etag"]:
                return answer(412, {"detail": "the document changed"}, [("ETag", model["etag"])])
            settings = merge_patch(model["settings"], json.loads(raw or "null"))
            if isinstance(settings, dict) and isinstance(settings.get("plexo"), dict):
                settings["plexo"] = stored_form(settings["plexo"])
            model["settings"] = settings
            model["etag"] = next_etag(model["etag"])
            await push_settings_changed()
        return answer(200, {"settings": model["settings"]}, [("ETag", model["etag"])])
    if path.startswith("/api/v1/devices/"):
        return await device_settings(request, raw)
    return answer(404, {"detail": "not found"})


async def control(request):
    name = request.match_info["name"]
    raw = await request.text()
    if name == "script" and request.method == "POST":
        spec = json.loads(raw)
        scripts.setdefault((spec["method"], spec["path"]), []).extend(spec["answers"])
        return answer(200, {})
    if name == "release":
        holds.setdefault(json.loads(raw)["hold"], asyncio.Event()).set()
        return answer(200, {})
    if name == "held":
        return answer(200, sorted(waiting))
    if name == "journal":
        return answer(200, journal)
    if name == "mark" and request.method == "POST":
        mark.update(journal=len(journal), scripts=copy.deepcopy(scripts))
        return answer(200, {})
    if name == "rewind" and request.method == "POST":
        del journal[mark["journal"]:]
        scripts.clear()
        scripts.update(copy.deepcopy(mark["scripts"]))
        for event in holds.values():
            event.set()
        holds.clear()
        return answer(200, {})
    if name == "ws" and request.method == "GET":
        return answer(200, [record for record, _ in ws_peers])
    if name == "ws_send" and request.method == "POST":
        return await ws_send(json.loads(raw))
    if name == "replica":
        if request.method == "POST":
            return answer(200, await replica_route.control(model, json.loads(raw)))
        return answer(200, replica_route.state())
    if name == "state":
        if request.method == "POST":
            model.update(json.loads(raw))
        return answer(200, model)
    return answer(404, {})


async def handle(request):
    # Binary bodies (the replica's poll batches) are journaled with their invalid bytes replaced.
    raw = (await request.read()).decode("utf-8", "replace")
    entry = {"scheme": request.scheme, "method": request.method, "path": request.path,
             "query": request.raw_path.partition("?")[2].partition("#")[0], "headers": [[k, v] for k, v in request.headers.items()], "body": raw}
    body = json_body(raw)
    if "code_verifier" in body:
        code = model["codes"].get(body.get("code", ""))
        verifier = body["code_verifier"]
        entry["pkce"] = "ok" if code and s256(verifier) == code["challenge"] else "mismatch"
        entry["verifier_s256"] = s256(verifier)
    journal.append(entry)
    queue = scripts.get((request.method, request.path))
    if queue:
        scripted = queue.pop(0)
        hold = scripted.get("hold")
        if hold:
            waiting.add(hold)
            await holds.setdefault(hold, asyncio.Event()).wait()
            waiting.discard(hold)
        if "json" in scripted:
            return answer(scripted.get("status", 200), scripted["json"], scripted.get("headers", []))
        if scripted.get("pass"):
            return await served(request, raw, entry)
        return answer(scripted.get("status", 200), scripted.get("body", ""), scripted.get("headers", []))
    return await served(request, raw, entry)


async def main():
    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_route("*", "/__stub/{name}", control)
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    plain = web.TCPSite(runner, "127.0.0.1", 0)
    await plain.start()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    tls = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await tls.start()
    asyncio.get_running_loop().create_task(replica_route.periodic_heads(model))
    publish("http", plain._server.sockets[0].getsockname()[1])
    publish("https", tls._server.sockets[0].getsockname()[1])
    await asyncio.Event().wait()


asyncio.run(main())
