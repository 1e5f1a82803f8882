#!/usr/bin/env python3
"""Checks that every library includes only the headers of the libraries it may use.

Dependencies point one way: runtime, protocol, platform, the API records, device-driver,
korrin-wire, korrin-host, the family drivers, ipc-server, ipc-client, the applications. A
folder's sources, headers and tests are all held to its row; tests may also use the shared test
helpers. Usage: check_layering.py <source root>. Prints each offending include and exits 1 when
there is one.
"""
import pathlib
import re
import sys

# Header folder (scrivanta/<name>/) -> the library folder that owns it.
OWNER = {
    "runtime": "runtime",
    "protocol": "protocol",
    "platform": "platform",
    "api": "api",
    "device_driver": "device-driver",
    "korrin_wire": "korrin-firmware/korrin-wire",
    "korrin_host_core": "korrin-firmware/korrin-host/korrin-host-core",
    "korrin_host_usb": "korrin-firmware/korrin-host/korrin-host-usb",
    "korrin_host_ble": "korrin-firmware/korrin-host/korrin-host-ble",
    "korrin_driver": "korrin-driver",
    "drafting_driver": "drafting-driver",
    "replica_client": "replica-client",
    "ipc_server": "ipc-server",
    "ipc_client": "ipc-client",
    "plexod": "apps/plexod",
    "update_orchestrator": "update-orchestrator",
    "input_router": "input-router",
    "focus": "focus",
    "parcelon_client": "parcelon-client",
    "plexo_ui": "apps/plexo-ui",
    "testing": "testing",
}

BASE = ["runtime", "protocol", "platform"]
HOST = BASE + ["korrin-firmware/korrin-wire"]
FAMILY = BASE + ["device-driver", "korrin-firmware/korrin-wire", "korrin-firmware/korrin-host/korrin-host-core",
                 "korrin-firmware/korrin-host/korrin-host-usb", "korrin-firmware/korrin-host/korrin-host-ble"]

# Library folder -> the library folders it may include (besides its own).
MAY_USE = {
    "runtime": [],
    "protocol": ["runtime"],
    "platform": ["runtime", "protocol"],
    "api": BASE,
    "device-driver": BASE,
    "korrin-firmware/korrin-wire": BASE,
    "korrin-firmware/korrin-host/korrin-host-core": HOST,
    "korrin-firmware/korrin-host/korrin-host-usb": HOST + ["korrin-firmware/korrin-host/korrin-host-core"],
    "korrin-firmware/korrin-host/korrin-host-ble": HOST + ["korrin-firmware/korrin-host/korrin-host-core"],
    "korrin-driver": FAMILY,
    "drafting-driver": FAMILY,
    # The settings replica and update orchestration: records and protocols over the platform.
    "replica-client": BASE + ["api"],
    "update-orchestrator": BASE + ["api"],
    "input-router": BASE + ["api", "device-driver"],
    "focus": BASE + ["api", "device-driver", "input-router"],
    "parcelon-client": BASE + ["api"],
    "ipc-server": FAMILY + ["api", "korrin-driver", "drafting-driver", "replica-client", "update-orchestrator",
                            "input-router", "focus", "parcelon-client"],
    "ipc-client": BASE + ["api"],
    "apps/plexod": FAMILY + ["api", "korrin-driver", "drafting-driver", "replica-client", "update-orchestrator",
                             "input-router", "focus", "parcelon-client", "ipc-server"],
    # The desktop application also keeps its own update settings, which live with the update
    # orchestration.
    "apps/plexo-ui": BASE + ["api", "ipc-client", "update-orchestrator"],
    # The shared test helpers simulate devices, stand in for sessions and run the local API server
    # inside a test and script the offline-update device; no library uses them.
    "testing": FAMILY + ["api", "ipc-server", "update-orchestrator", "input-router", "focus"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = (".hpp", ".cpp", ".h", ".cc")


def owner_of(path: pathlib.Path, root: pathlib.Path):
    """The library folder a file lies in: the longest listed folder that contains it."""
    rel = path.relative_to(root).as_posix()
    best = None
    for folder in MAY_USE:
        if rel.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def included_library(name: str, including: pathlib.Path, root: pathlib.Path):
    match = re.match(r"scrivanta/([a-z_]+)/", name)
    if match:
        return OWNER.get(match.group(1), "unknown header folder scrivanta/" + match.group(1))
    if "../" in name:  # a helper of another folder's tests, reached by a relative path
        target = (including.parent / name).resolve()
        try:
            return owner_of(target, root)
        except ValueError:
            return None
    return None


def check(root: pathlib.Path):
    problems = []
    for folder, allowed in MAY_USE.items():
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SOURCES or "build" in path.relative_to(root).parts[:1]:
                continue
            if owner_of(path, root) != folder:
                continue  # a library nested inside this folder has its own row
            in_tests = "tests" in path.relative_to(base).parts
            text = path.read_text(encoding="utf-8", errors="replace")
            for name in INCLUDE.findall(text):
                library = included_library(name, path, root)
                if library is None or library == folder:
                    continue
                if library == "testing" and in_tests:
                    continue
                if library not in allowed:
                    problems.append(f"{path.relative_to(root)}: includes \"{name}\" of {library}, "
                                    f"which {folder} may not use")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the layering")
        return 1
    print("layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
