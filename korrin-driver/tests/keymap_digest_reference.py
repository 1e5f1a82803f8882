"""Keymap document hashes computed from a written description of device binding entries.

Each input line (of the file named by the first argument, else standard input) is "name|entry;entry;..." with an entry "layer key binding":
  key:     "M row col", "J up|down|left|right", "click", "cw", "ccw", "timer", "timer-reset", "tally"
  binding: "none", "kc mods key", "wr code mods key", "mac len" followed by four "mods key delay"
           triples, "lm layer momentary|toggle|one-shot", "cons usage", "dis"
Each output line is "name hex-digest". An entry's bytes are the layer byte, the key's variant and
fields, the binding's variant and fields (16-bit numbers as LEB128), as the keyboard's KeymapSet
request body carries them; entries without an override are left out, the rest sorted and joined.
"""

import hashlib
import sys


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


KEYS = {"click": 2, "cw": 3, "ccw": 4, "timer": 5, "timer-reset": 6, "tally": 7}
DIRECTIONS = {"up": 0, "down": 1, "left": 2, "right": 3}
MODES = {"momentary": 0, "toggle": 1, "one-shot": 2}


def entry_bytes(text):
    words = text.split()
    out = bytearray([int(words[0])])
    rest = words[1:]
    if rest[0] == "M":
        out += bytes([0, int(rest[1]), int(rest[2])])
        rest = rest[3:]
    elif rest[0] == "J":
        out += bytes([1, DIRECTIONS[rest[1]]])
        rest = rest[2:]
    else:
        out.append(KEYS[rest[0]])
        rest = rest[1:]
    kind, fields = rest[0], [int(w) if w not in MODES else w for w in rest[1:]]
    if kind == "none":
        return None
    if kind == "kc":
        out += varint(1) + bytes([fields[0], fields[1]])
    elif kind == "wr":
        out += varint(2) + varint(fields[0]) + bytes([fields[1], fields[2]])
    elif kind == "mac":
        out += varint(3) + bytes([fields[0]])
        for i in range(4):
            mods, key, delay = fields[1 + 3 * i: 4 + 3 * i]
            out += bytes([mods, key]) + varint(delay)
    elif kind == "lm":
        out += varint(4) + bytes([fields[0]]) + varint(MODES[fields[1]])
    elif kind == "cons":
        out += varint(5) + varint(fields[0])
    elif kind == "dis":
        out += varint(6)
    else:
        raise SystemExit("unknown binding " + kind)
    return bytes(out)


source = open(sys.argv[1], encoding="utf-8") if len(sys.argv) > 1 else sys.stdin
for line in source:
    line = line.rstrip("\n")
    if not line:
        continue
    name, _, entries = line.partition("|")
    forms = [entry_bytes(e) for e in entries.split(";") if e.strip()]
    forms = sorted(f for f in forms if f is not None)
    print(name, hashlib.sha256(b"".join(forms)).hexdigest())
