#!/usr/bin/env python3
"""Runs a program where the kernel's socket table cannot be asked, as under a sandbox's filter of
system calls: socket(AF_NETLINK, ..., NETLINK_SOCK_DIAG) fails with EPERM; every other call,
netlink sockets of other protocols among them, goes through.

    without_sock_diag.py PROGRAM [ARG...]
"""
import ctypes
import errno
import os
import platform
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
AF_NETLINK = 16
NETLINK_SOCK_DIAG = 4
# (audit architecture, number of socket()) per machine
MACHINES = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}

BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06
# struct seccomp_data: int nr; __u32 arch; __u64 instruction_pointer; __u64 args[6];
NR, ARCH, ARG0, ARG2 = 0, 4, 16, 32


def insn(code, k, jt=0, jf=0):
    return struct.pack("HBBI", code, jt, jf, k)


def main():
    arch, socket_nr = MACHINES[platform.machine()]
    program = [
        insn(BPF_LD_W_ABS, ARCH),
        insn(BPF_JEQ_K, arch, 0, 6),
        insn(BPF_LD_W_ABS, NR),
        insn(BPF_JEQ_K, socket_nr, 0, 4),
        insn(BPF_LD_W_ABS, ARG0),
        insn(BPF_JEQ_K, AF_NETLINK, 0, 2),
        insn(BPF_LD_W_ABS, ARG2),
        insn(BPF_JEQ_K, NETLINK_SOCK_DIAG, 1, 0),
        insn(BPF_RET_K, SECCOMP_RET_ALLOW),
        insn(BPF_RET_K, SECCOMP_RET_ERRNO | errno.EPERM),
    ]
    code = b"".join(program)
    filters = ctypes.create_string_buffer(code, len(code))

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = SockFprog(len(program), ctypes.addressof(filters))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0 or libc.prctl(
        PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0
    ) != 0:
        sys.exit("without_sock_diag: cannot install the filter: " + os.strerror(ctypes.get_errno()))
    os.execv(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
