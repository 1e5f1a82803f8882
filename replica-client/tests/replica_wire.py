#!/usr/bin/python3
"""An independent codec of the replica protocol, for cross-checking the C++ codec.

Usage: replica_wire.py <cases.json> <answers.json>. Each case is either
  {"message": <description>, "hex": <frame>}  -> {"encoded": <hex of description>, "decoded": <description of hex>}
  {"frame": <hex>}                            -> {"decoded": <description>} or {"error": <text>}
Descriptions: {"kind": "HELLO"|"CHANGES"|"SET"|"ACK"|"REJECT"|"SUBSCRIBE"|"HEAD", ...fields}; values
and optional texts are strings or null; stamps are [wall_ms, counter, node]; authors
[surface, udid, session].
"""
import json
import sys

CAP = 1 << 24
KINDS = ["HELLO", "CHANGES", "SET", "ACK", "REJECT", "SUBSCRIBE", "HEAD"]


class WireError(Exception):
    pass


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def string(s):
    b = s.encode("utf-8")
    return varint(len(b)) + b


def opt_bytes(s):
    return b"\x00" if s is None else b"\x01" + string(s)


def opt_varint(n):
    return b"\x00" if n is None else b"\x01" + varint(n)


def stamp(h):
    return varint(h[0]) + varint(h[1]) + varint(h[2])


def encode(m):
    k = m["kind"]
    out = bytes([KINDS.index(k), 1])
    if k == "HELLO":
        out += bytes([m["surface"]]) + string(m["agent_version"]) + bytes([m["encoding"]])
        out += varint(len(m["extras"])) + b"".join(string(e) for e in m["extras"])
        out += varint(len(m["subscriptions"]))
        for s in m["subscriptions"]:
            out += string(s[0]) + varint(s[1]) + varint(s[2])
    elif k == "CHANGES":
        out += string(m["scope"]) + varint(m["from"]) + varint(m["to"]) + varint(len(m["entries"]))
        for e in m["entries"]:
            out += string(e["key"]) + opt_bytes(e["value"]) + varint(e["revision"]) + stamp(e["hlc"])
            out += varint(e["author"][0]) + opt_bytes(e["author"][1]) + opt_bytes(e["author"][2])
    elif k == "SET":
        out += varint(m["op_id"]) + string(m["scope"]) + string(m["key"]) + opt_bytes(m["value"])
        out += varint(m["if_revision"]) + stamp(m["hlc"])
    elif k == "ACK":
        out += varint(m["op_id"]) + varint(m["revision"])
    elif k == "REJECT":
        out += varint(m["op_id"]) + varint(m["reason"]) + varint(m["current_revision"]) + opt_bytes(m["value"])
    elif k == "SUBSCRIBE":
        out += string(m["scope"]) + varint(m["cursor"])
    else:
        out += string(m["scope"]) + varint(m["head_revision"]) + varint(m["aux"]) + opt_varint(m["marker"])
    return out


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def byte(self):
        if self.at >= len(self.data):
            raise WireError("frame truncated")
        b = self.data[self.at]
        self.at += 1
        return b

    def varint(self):
        value = 0
        for i in range(10):
            b = self.byte()
            if i == 9:
                if b & 0x80:
                    raise WireError("frame truncated")
                return value | ((b & 1) << 63)
            value |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                return value
        raise WireError("frame truncated")

    def length(self):
        n = self.varint()
        if n > CAP:
            raise WireError("length %d exceeds cap" % n)
        return n

    def raw(self, n):
        if n > len(self.data) - self.at:
            raise WireError("frame truncated")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def string(self):
        b = self.raw(self.length())
        try:
            return b.decode("utf-8")
        except UnicodeDecodeError:
            raise WireError("string is not UTF-8")

    def flag(self):
        f = self.byte()
        if f not in (0, 1):
            raise WireError("bad option flag %d" % f)
        return f == 1

    def opt_string(self):
        return self.string() if self.flag() else None

    def opt_varint(self):
        return self.varint() if self.flag() else None

    def stamp(self):
        wall = self.varint()
        counter = self.varint()
        if counter > 65535:
            raise WireError("hlc.counter out of range")
        node = self.varint()
        if node > 65535:
            raise WireError("hlc.node out of range")
        return [wall, counter, node]

    def surface(self):
        s = self.varint()
        if s > 5:
            raise WireError("bad surface code %d" % s)
        return s


def decode(data):
    r = Reader(data)
    kind = r.varint()
    if kind > 6:
        raise WireError("unknown tag %d" % kind)
    version = r.varint()
    if version != 1:
        raise WireError("unsupported proto %d" % version)
    m = {"kind": KINDS[kind]}
    if kind == 0:
        m["surface"] = r.surface()
        m["agent_version"] = r.string()
        enc = r.varint()
        if enc > 1:
            raise WireError("bad encoding code %d" % enc)
        m["encoding"] = enc
        m["extras"] = [r.string() for _ in range(r.length())]
        m["subscriptions"] = [[r.string(), r.varint(), r.varint()] for _ in range(r.length())]
    elif kind == 1:
        m["scope"] = r.string()
        m["from"] = r.varint()
        m["to"] = r.varint()
        entries = []
        for _ in range(r.length()):
            e = {"key": r.string(), "value": r.opt_string(), "revision": r.varint(), "hlc": r.stamp()}
            e["author"] = [r.surface(), r.opt_string(), r.opt_string()]
            entries.append(e)
        m["entries"] = entries
    elif kind == 2:
        m.update(op_id=r.varint(), scope=r.string(), key=r.string(), value=r.opt_string(), if_revision=r.varint())
        m["hlc"] = r.stamp()
    elif kind == 3:
        m.update(op_id=r.varint(), revision=r.varint())
    elif kind == 4:
        m["op_id"] = r.varint()
        reason = r.varint()
        if reason > 3:
            raise WireError("bad reject reason code %d" % reason)
        m.update(reason=reason, current_revision=r.varint(), value=r.opt_string())
    elif kind == 5:
        m.update(scope=r.string(), cursor=r.varint())
    else:
        m.update(scope=r.string(), head_revision=r.varint(), aux=r.varint(), marker=r.opt_varint())
    left = len(data) - r.at
    if left:
        raise WireError("%d trailing byte(s) after frame" % left)
    return m


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    answers = []
    for case in cases:
        if "message" in case:
            answer = {"encoded": encode(case["message"]).hex()}
            try:
                answer["decoded"] = decode(bytes.fromhex(case["hex"]))
            except WireError as e:
                answer["error"] = str(e)
        else:
            try:
                answer = {"decoded": decode(bytes.fromhex(case["frame"]))}
            except WireError as e:
                answer = {"error": str(e)}
        answers.append(answer)
    with open(sys.argv[2], "w") as f:
        json.dump(answers, f)


if __name__ == "__main__":
    main()
