"""The cloud stub's replica route: a small authoritative replica server (imported by parcelon_stub.py).

Every accepted write of a scope gets the scope's next revision. A SET is a compare-and-set on the
key's revision (0 for a key never written): a match is stored with the writer's stamp and author,
answered ACK and fanned out as CHANGES to the account's other WebSocket connections; a mismatch is
answered REJECT revision-mismatch with the key's current revision and value. A HELLO is answered,
for each subscription in order, with the CHANGES since its cursor (all of the scope from 0) and a
HEAD; a SUBSCRIBE likewise. HEADs for every followed scope also go out every model
"replica_head_every" seconds (0: never) and on request. Every frame in and out is journaled.

Model members (in the stub's model):
  replica_rejects      [{"scope", "key" (optional), "reason"}]: the next matching SET is refused
  replica_refuse       {scope: reason}: HELLO and SUBSCRIBE of that scope get a scope REJECT
  replica_ws_refusals  the next n WebSocket upgrades of /replica/ws are answered 503
  replica_ws_close     the next n accepted sessions are closed right after their HELLO answer
  replica_head_every   seconds between periodic HEADs (default 10)
Control (under /__stub/replica):
  GET  -> {"scopes": {scope: {"revision", "keys": {key: {"value", "revision", "hlc", "author"}}}},
           "journal": [{"via" ("ws" or "poll"), "peer", "dir" ("in" or "out"), "message" or "error"}],
           "peers": n open WebSocket peers}
  POST {"head": true} sends a HEAD of each followed scope to every open peer now;
       {"frames": [hex, ...], "peer": i} sends raw binary frames to open peer i (default the last);
       {"write": {"scope", "key", "value"}} makes a server-side write (fanned out to every peer);
       {"texts": [text, ...]} sends text messages to every open peer;
       {"close": true} closes every open peer.
Text messages from a peer are journaled as {"kind": "text", "data"}; "ping" is answered "pong".
"""
import asyncio
import os
import sys

import aiohttp
from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "replica-client", "tests"))
import replica_wire as wire  # noqa: E402

REASONS = {"revision-mismatch": 0, "forbidden": 1, "schema": 2, "quota": 3}

scopes = {}    # scope -> {"revision": n, "keys": {key: {...}}}
journal = []
peers = []     # {"ws", "index", "surface", "follows": [scopes], "open"}
SERVER_NODE = 0


def defaults(model):
    model.setdefault("replica_rejects", [])
    model.setdefault("replica_refuse", {})
    model.setdefault("replica_ws_refusals", 0)
    model.setdefault("replica_ws_close", 0)
    model.setdefault("replica_head_every", 10)


def scope_of(name):
    return scopes.setdefault(name, {"revision": 0, "keys": {}})


def changes(name, cursor):
    scope = scope_of(name)
    entries = []
    for key, reg in sorted(scope["keys"].items(), key=lambda kv: kv[1]["revision"]):
        if reg["revision"] > cursor or cursor == 0:
            entries.append({"key": key, "value": reg["value"], "revision": reg["revision"], "hlc": reg["hlc"],
                            "author": reg["author"]})
    return {"kind": "CHANGES", "scope": name, "from": cursor, "to": scope["revision"], "entries": entries}


def head(name):
    return {"kind": "HEAD", "scope": name, "head_revision": scope_of(name)["revision"], "aux": 0, "marker": None}


def catch_up(model, name, cursor):
    reason = model["replica_refuse"].get(name)
    if reason is not None:
        return [{"kind": "REJECT", "op_id": 0, "reason": REASONS[reason], "current_revision": 0, "value": None}]
    if cursor > scope_of(name)["revision"]:
        cursor = 0
    return [changes(name, cursor), head(name)]


def scripted_reject(model, m):
    for i, r in enumerate(model["replica_rejects"]):
        if r["scope"] == m["scope"] and r.get("key", m["key"]) == m["key"]:
            del model["replica_rejects"][i]
            return REASONS[r["reason"]]
    return None


def write(name, key, value, hlc, author):
    scope = scope_of(name)
    scope["revision"] += 1
    scope["keys"][key] = {"value": value, "revision": scope["revision"], "hlc": hlc, "author": author}
    return {"kind": "CHANGES", "scope": name, "from": scope["revision"] - 1, "to": scope["revision"],
            "entries": [dict(key=key, **scope["keys"][key])]}


def handle(model, m, surface, follows):
    """Answers for the sender and CHANGES for the other connections."""
    kind = m["kind"]
    if kind == "HELLO":
        out = []
        for name, cursor, _ in m["subscriptions"]:
            if name not in follows:
                follows.append(name)
            out += catch_up(model, name, cursor)
        return out, []
    if kind == "SUBSCRIBE":
        if m["scope"] not in follows:
            follows.append(m["scope"])
        return catch_up(model, m["scope"], m["cursor"]), []
    if kind == "SET":
        reason = scripted_reject(model, m)
        reg = scope_of(m["scope"])["keys"].get(m["key"])
        current = reg["revision"] if reg else 0
        if reason is None and m["if_revision"] != current:
            reason = 0
        if reason is not None:
            return [{"kind": "REJECT", "op_id": m["op_id"], "reason": reason, "current_revision": current,
                     "value": reg["value"] if reg else None}], []
        fanned = write(m["scope"], m["key"], m["value"], m["hlc"], [surface, None, None])
        return [{"kind": "ACK", "op_id": m["op_id"], "revision": fanned["to"]}], [fanned]
    return [], []


def record(via, peer, direction, message=None, error=None):
    entry = {"via": via, "peer": peer, "dir": direction}
    if error is not None:
        entry["error"] = error
    else:
        entry["message"] = message
    journal.append(entry)


async def send(peer, message):
    record("ws", peer["index"], "out", message)
    try:
        await peer["ws"].send_bytes(wire.encode(message))
    except (ConnectionError, RuntimeError):
        pass


async def fan_out(fanned, source):
    for message in fanned:
        for peer in peers:
            if peer is not source and peer["open"] and message["scope"] in peer["follows"]:
                await send(peer, message)


async def websocket(model, request):
    """An accepted /replica/ws connection (the caller checked the bearer)."""
    defaults(model)
    if model["replica_ws_refusals"] > 0:
        model["replica_ws_refusals"] -= 1
        return web.Response(status=503, text="busy")
    ws = web.WebSocketResponse(autoping=True, max_msg_size=0)
    await ws.prepare(request)
    peer = {"ws": ws, "index": len(peers), "surface": 2, "follows": [], "open": True}
    peers.append(peer)
    try:
        async for msg in ws:
            if msg.type == aiohttp.WSMsgType.TEXT:
                record("ws", peer["index"], "in", {"kind": "text", "data": msg.data})
                if msg.data == "ping":
                    await ws.send_str("pong")
                continue
            if msg.type != aiohttp.WSMsgType.BINARY:
                continue
            try:
                m = wire.decode(msg.data)
            except wire.WireError as e:
                record("ws", peer["index"], "in", error=str(e))
                continue
            record("ws", peer["index"], "in", m)
            if m["kind"] == "HELLO":
                peer["surface"] = m["surface"]
            answers, fanned = handle(model, m, peer["surface"], peer["follows"])
            for a in answers:
                await send(peer, a)
            await fan_out(fanned, peer)
            if m["kind"] == "HELLO" and model["replica_ws_close"] > 0:
                model["replica_ws_close"] -= 1
                await ws.close()
                break
    except (ConnectionError, asyncio.CancelledError):
        pass
    peer["open"] = False
    return ws


async def poll(model, body):
    response, fanned = answer_poll(model, body)
    await fan_out(fanned, None)
    return response


def answer_poll(model, body):
    """One poll exchange: the request batch in, the answer batch out (400 for a batch that doesn't decode)."""
    defaults(model)
    index = -1
    messages, at = [], 0
    try:
        while at < len(body):
            r = wire.Reader(body[at:])
            n = r.length()
            frame = r.raw(n)
            at += r.at
            messages.append(wire.decode(frame))
    except wire.WireError as e:
        record("poll", index, "in", error=str(e))
        return web.Response(status=400, text="bad batch"), []
    out, fanned_all = [], []
    surface, follows = 2, []
    for m in messages:
        record("poll", index, "in", m)
        if m["kind"] == "HELLO":
            surface = m["surface"]
        answers, fanned = handle(model, m, surface, follows)
        out += answers
        fanned_all += fanned
    for m in out:
        record("poll", index, "out", m)
    body = b"".join(wire.varint(len(f)) + f for f in (wire.encode(m) for m in out))
    return web.Response(status=200, body=body, content_type="application/octet-stream"), fanned_all


async def heads_now():
    for peer in peers:
        if peer["open"]:
            for name in list(peer["follows"]):
                await send(peer, head(name))


async def periodic_heads(model):
    defaults(model)
    while True:
        every = model["replica_head_every"]
        await asyncio.sleep(every if every > 0 else 1)
        # Switched off while asleep: no HEAD.
        if every > 0 and model["replica_head_every"] > 0:
            await heads_now()


async def control(model, command):
    defaults(model)
    if command.get("head"):
        await heads_now()
    if "frames" in command:
        open_peers = [p for p in peers if p["open"]]
        if not open_peers:
            return {"error": "no open peer"}
        peer = open_peers[command.get("peer", -1)]
        for frame in command["frames"]:
            journal.append({"via": "ws", "peer": peer["index"], "dir": "out", "raw": frame})
            await peer["ws"].send_bytes(bytes.fromhex(frame))
    for text in command.get("texts", []):
        for peer in peers:
            if peer["open"]:
                await peer["ws"].send_str(text)
    if command.get("close"):
        for peer in peers:
            if peer["open"]:
                await peer["ws"].close()
    if "write" in command:
        w = command["write"]
        fanned = write(w["scope"], w["key"], w.get("value"), [0, 0, SERVER_NODE], [3, None, None])
        await fan_out([fanned], None)
    return state()


def state():
    return {"scopes": scopes, "journal": journal, "peers": sum(1 for p in peers if p["open"])}
