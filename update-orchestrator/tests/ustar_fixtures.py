#!/usr/bin/python3
"""Archives for the bundle reader's tests, made by Python's tarfile and GNU tar.

Usage: ustar_fixtures.py OUT_DIR
Writes OUT_DIR/<case>.tar for every case below. Archives the reader must accept are named
"ok-*"; every other archive breaks the bundle dialect in one way.
"""
import io
import os
import subprocess
import sys
import tarfile

out = sys.argv[1]
src = os.path.join(out, "src")
os.makedirs(os.path.join(src, "scrivanta", "dists", "trixie"), exist_ok=True)
with open(os.path.join(src, "scrivanta", "dists", "trixie", "InRelease"), "wb") as f:
    f.write(b"Suite: trixie\n")
with open(os.path.join(src, "manifest.json"), "wb") as f:
    f.write(b"{}")
os.symlink("manifest.json", os.path.join(src, "scrivanta", "link"))
os.link(os.path.join(src, "manifest.json"), os.path.join(src, "scrivanta", "hard"))


def gnu_tar(name, fmt, *members):
    subprocess.run(["/usr/bin/tar", "--format=" + fmt, "--no-recursion", "-C", src, "-cf",
                    os.path.join(out, name + ".tar")] + list(members), check=True)


def python_tar(name, fmt, members, pax_headers=None):
    """members: (name, content bytes or None, type) triples."""
    with tarfile.open(os.path.join(out, name + ".tar"), "w", format=fmt) as tar:
        for member_name, content, kind in members:
            info = tarfile.TarInfo(member_name)
            info.type = kind
            info.pax_headers = dict(pax_headers or {})
            if kind == tarfile.SYMTYPE or kind == tarfile.LNKTYPE:
                info.linkname = "manifest.json"
            if content is not None:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
            else:
                tar.addfile(info)


def checksum(block):
    block = bytearray(block)
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def raw_header(name, size, flag=b"0", prefix=b"", size_field=None):
    block = bytearray(512)
    block[0:len(name)] = name
    block[100:108] = b"0000644\0"
    block[108:116] = b"0000000\0"
    block[116:124] = b"0000000\0"
    block[124:136] = size_field if size_field is not None else b"%011o\0" % size
    block[136:148] = b"00000000000\0"
    block[156:157] = flag
    block[257:265] = b"ustar\x0000"
    block[345:345 + len(prefix)] = prefix
    return checksum(block)


def pad(data):
    return data + b"\0" * ((512 - len(data) % 512) % 512)


def raw(name, *parts, end=True):
    with open(os.path.join(out, name + ".tar"), "wb") as f:
        f.write(b"".join(parts) + (b"\0" * 1024 if end else b""))


def pax(record):
    return raw_header(b"PaxHeader", len(record), b"x") + pad(record)


def member(name, content, **kw):
    return raw_header(name, len(content), **kw) + pad(content)


IN = "scrivanta/dists/trixie/InRelease"
long_name = "debian/" + "p" * 143

# Accepted: GNU tar's and tarfile's plain ustar, tarfile's pax form of a long name.
gnu_tar("ok-gnu-ustar", "ustar", IN, "manifest.json")
python_tar("ok-tarfile-ustar", tarfile.USTAR_FORMAT, [(IN, b"Suite: trixie\n", tarfile.REGTYPE)])
python_tar("ok-tarfile-pax-long-name", tarfile.PAX_FORMAT,
           [(long_name, b"long", tarfile.REGTYPE), (IN, b"Suite: trixie\n", tarfile.REGTYPE)])
python_tar("ok-tarfile-split-name", tarfile.USTAR_FORMAT,
           [("scrivanta/" + "d" * 60 + "/" + "f" * 60, b"split", tarfile.REGTYPE)])
raw("ok-one-end-block", member(IN.encode(), b"Suite: trixie\n"), end=False)
with open(os.path.join(out, "ok-one-end-block.tar"), "ab") as f:
    f.write(b"\0" * 512 + b"anything after the end")

# Refused.
gnu_tar("gnu", "gnu", IN)
gnu_tar("oldgnu", "oldgnu", IN)
gnu_tar("gnu-posix", "posix", IN)
python_tar("pax-comment", tarfile.PAX_FORMAT, [(IN, b"x", tarfile.REGTYPE)], {"comment": "x"})
python_tar("dot-dot", tarfile.USTAR_FORMAT, [("scrivanta/../manifest.json", b"x", tarfile.REGTYPE)])
python_tar("absolute", tarfile.USTAR_FORMAT, [("/scrivanta/x", b"x", tarfile.REGTYPE)])
python_tar("other-origin", tarfile.USTAR_FORMAT, [("etc/passwd", b"x", tarfile.REGTYPE)])
python_tar("symlink", tarfile.USTAR_FORMAT, [("scrivanta/link", None, tarfile.SYMTYPE)])
python_tar("hard-link", tarfile.USTAR_FORMAT, [("scrivanta/hard", None, tarfile.LNKTYPE)])
python_tar("char-device", tarfile.USTAR_FORMAT, [("scrivanta/tty", None, tarfile.CHRTYPE)])
python_tar("directory", tarfile.USTAR_FORMAT, [("scrivanta/dir", None, tarfile.DIRTYPE)])
python_tar("fifo", tarfile.USTAR_FORMAT, [("scrivanta/fifo", None, tarfile.FIFOTYPE)])
gnu_tar("gnu-symlink", "ustar", "scrivanta/link")
gnu_tar("gnu-hard-link", "ustar", "manifest.json", "scrivanta/hard")
python_tar("duplicate", tarfile.USTAR_FORMAT,
           [("scrivanta/a", b"1", tarfile.REGTYPE), ("scrivanta/a", b"2", tarfile.REGTYPE)])
raw("huge-size", raw_header(b"scrivanta/big", 0o77777777777) + b"x" * 512)
raw("truncated-member", raw_header(b"scrivanta/a", 1000) + b"x" * 700, end=False)
raw("truncated-header", member(b"scrivanta/a", b"x"), end=False)
with open(os.path.join(out, "truncated-header.tar"), "ab") as f:
    f.write(b"\1" * 100)
bad = bytearray(member(b"scrivanta/a", b"x"))
bad[0] = ord("S")
raw("bad-checksum", bytes(bad))
blank = bytearray(raw_header(b"scrivanta/a", 1))
blank[148:156] = b" 000000\0"
raw("blank-checksum", bytes(blank) + pad(b"x"))
odd = bytearray(raw_header(b"scrivanta/a", 1))
odd[148:156] = b"12z456\0 "
raw("checksum-not-octal", bytes(odd) + pad(b"x"))
raw("size-not-octal", raw_header(b"scrivanta/a", 0, size_field=b"0000000009\0\0") + pad(b"x"))
raw("two-pax", pax(b"24 path=scrivanta/one-x\n"), pax(b"24 path=scrivanta/two-x\n"), member(b"x", b"x"))
raw("pax-no-member", pax(b"22 path=scrivanta/abc\n"))
raw("pax-length-mismatch", pax(b"30 path=scrivanta/abc\n"), member(b"x", b"x"))
raw("pax-leading-zero", pax(b"022 path=scrivanta/abc\n"), member(b"x", b"x"))
raw("pax-no-space", pax(b"22path=scrivanta/abcd\n"), member(b"x", b"x"))
raw("pax-unsafe-path", pax(b"23 path=scrivanta/../a\n"), member(b"x", b"x"))
raw("pax-not-utf8", pax(b"22 path=scrivanta/\xffbc\n"), member(b"x", b"x"))
raw("pax-size-zero", raw_header(b"PaxHeader", 0, b"x"), member(b"x", b"x"))
raw("pax-size-large", raw_header(b"PaxHeader", 513, b"x") + b"\0" * 1024, member(b"x", b"x"))
raw("pax-truncated", raw_header(b"PaxHeader", 22, b"x") + b"22 path=", end=False)
raw("name-not-utf8", member(b"scrivanta/\xff", b"x"))
raw("prefix-not-utf8", member(b"a", b"x", prefix=b"scrivanta/\xfe"))
raw("control-character", member(b"scrivanta/a\x01b", b"x"))
raw("not-a-tar", b"just some text, not an archive" * 40, end=False)
