#!/usr/bin/python3
"""Interleaved rounds of bench_plexod_startup, with and without a session bus.

A start is timed against noise that moves by the minute on a shared machine, so one build's
figures mean little beside another's taken a minute apart. Each round runs the bench once per
build (this one's service, then the other's through PLEXOD_BENCH_BINARY, their order swapped
every round) and once per bus setting: no session bus at all, and a private session bus with a
real gnome-keyring-daemon (Secret Service, login collection unlocked) on it, as on a desktop.
The summary gives, per build and setting, the medians of the warm start's wall time, its CPU
time, and the threads and shared objects at the "IPC listeners up" line, then the settled RSS and
its anonymous share; the load average is printed at the start and at the end.

  startup_rounds.py --bench build/bench/plexod/bench_plexod_startup [--other /work/int/build/...]
                    [--rounds 7] [--bus none,keyring]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

COUNTERS = ("cpu_ms", "threads_at_up", "objects_at_up", "rss_MiB", "anon_MiB")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class KeyringSession:
    """A private dbus-daemon and gnome-keyring-daemon on it, in a folder of their own."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="startup-rounds-")
        self.processes = []
        env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=self.folder)
        for key in ("DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            env.pop(key, None)
        config = os.path.join(self.folder, "session.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type>"
                    f"<listen>unix:path={self.folder}/bus</listen>"
                    "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
        bus = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config}", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.processes.append(bus)
        self.address = bus.stdout.readline().strip()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        keyring.stdin.write(b"bench")
        keyring.stdin.close()
        self.processes.append(keyring)
        for _ in range(200):
            owner = subprocess.run(
                ["dbus-send", f"--bus={self.address}", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                capture_output=True, text=True, env=env)
            if "boolean true" in owner.stdout:
                return
            time.sleep(0.05)
        self.close()
        sys.exit("gnome-keyring-daemon did not take org.freedesktop.secrets")

    def close(self):
        for p in reversed(self.processes):
            p.terminate()
            p.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def run_bench(bench, binary, bus_address):
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    if bus_address:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus_address
    env["PLEXOD_BENCH_BINARY"] = binary or ""
    out = subprocess.run([bench, "--benchmark_filter=warm:1", "--benchmark_format=json"], capture_output=True,
                         text=True, env=env, check=True).stdout
    (run,) = json.loads(out)["benchmarks"]
    figures = {"wall_ms": run["real_time"]}
    figures.update({name: run[name] for name in COUNTERS})
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bench", required=True, help="bench_plexod_startup of this build")
    parser.add_argument("--other", help="another build's scrivanta-plexod, timed interleaved")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--bus", default="none,keyring", help="comma-separated: none, keyring")
    args = parser.parse_args()

    builds = [("this", None)] + ([("other", args.other)] if args.other else [])
    settings = args.bus.split(",")
    session = KeyringSession() if "keyring" in settings else None
    samples = {}
    print(f"load average at start: {load_average()}", flush=True)
    try:
        for r in range(args.rounds):
            order = builds if r % 2 == 0 else list(reversed(builds))
            for setting in settings:
                address = session.address if setting == "keyring" else None
                for name, binary in order:
                    figures = run_bench(args.bench, binary, address)
                    for key, value in figures.items():
                        samples.setdefault((name, setting), {}).setdefault(key, []).append(value)
    finally:
        if session:
            session.close()
    print(f"load average at end: {load_average()}")
    print(f"medians of {args.rounds} rounds (warm start)")
    header = ("build", "bus", "wall_ms") + COUNTERS
    print("  ".join(f"{h:>13}" for h in header))
    for (name, setting), by_key in samples.items():
        row = [name, setting] + [f"{statistics.median(by_key[k]):.2f}" for k in header[2:]]
        print("  ".join(f"{v:>13}" for v in row))
        print("  ".join(f"{v:>13}" for v in ["", "min-max"] +
                        [f"{min(by_key[k]):.1f}-{max(by_key[k]):.1f}" for k in header[2:]]))


if __name__ == "__main__":
    main()
