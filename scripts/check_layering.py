#!/usr/bin/env python3
"""Checks that every library includes only the headers of the libraries it may use.

Dependencies point one way: runtime, protocol, platform, the API records, device-driver,
korrin-wire, korrin-host, the family drivers, ipc-server, ipc-client, the applications. A
folder's sources, headers and tests are all held to its row; tests may also use the shared test
helpers.

Inside ipc-server, the method families (families/<name>/) are libraries of their own: a family's
files may include the headers of another family only when its CMakeLists.txt names that family's
target (scrivanta_ipc_server_<name>) among its DEPS, or among its TEST_DEPS for its tests. The
server core (ipc-server/src, ipc-server/include) includes no family; its tests include the families
its TEST_DEPS name.

Usage: check_layering.py <source root>. Prints each offending include and exits 1 when there is
one.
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


FAMILIES = "ipc-server/families"
FAMILY_TARGET = "scrivanta_ipc_server_"
CORE = "the server core"


def call_arguments(cmake: pathlib.Path, function: str, first: str):
    """The arguments of the call `function(first ...)` in a CMake file, by keyword; None if absent."""
    text = re.sub(r"#[^\n]*", "", cmake.read_text(encoding="utf-8")) if cmake.is_file() else ""
    match = re.search(r"\b" + function + r"\(\s*" + first + r"\b([^)]*)\)", text)
    if not match:
        return None
    lists, key = {}, None
    for token in match.group(1).split():
        if token.isupper():
            key = token
            lists.setdefault(key, [])
        elif key:
            lists[key].append(token)
    return lists


def declared_families(tokens, names):
    return {token[len(FAMILY_TARGET):] for token in tokens
            if token.startswith(FAMILY_TARGET) and token[len(FAMILY_TARGET):] in names}


def check_families(root: pathlib.Path):
    """The includes between the method families and from the server core, against what each declares."""
    base = root / FAMILIES
    if not base.is_dir():
        return []
    names = sorted(path.name for path in base.iterdir() if path.is_dir())
    problems = []
    # Header path as included -> the family whose include/ folder holds it.
    header_family = {}
    for name in names:
        include = base / name / "include"
        for header in include.rglob("*") if include.is_dir() else []:
            if header.suffix in SOURCES:
                header_family[header.relative_to(include).as_posix()] = name
    # Unit -> (families its library may include, families its tests may include besides).
    allowed = {}
    for name in names:
        arguments = call_arguments(base / name / "CMakeLists.txt", "scrivanta_ipc_family", name)
        if arguments is None:
            problems.append(f"{FAMILIES}/{name}/CMakeLists.txt: declares no scrivanta_ipc_family({name} ...)")
            arguments = {}
        for key in ("DEPS", "TEST_DEPS"):
            for token in arguments.get(key, []):
                if token.startswith(FAMILY_TARGET) and token[len(FAMILY_TARGET):] not in names:
                    problems.append(f"{FAMILIES}/{name}/CMakeLists.txt: {key} names {token}, which is no family")
        allowed[name] = (declared_families(arguments.get("DEPS", []), names),
                         declared_families(arguments.get("TEST_DEPS", []), names))
    core = call_arguments(root / "ipc-server/CMakeLists.txt", "scrivanta_library", "scrivanta_ipc_server") or {}
    for name in sorted(declared_families(core.get("DEPS", []), names)):
        problems.append(f"ipc-server/CMakeLists.txt: the server core depends on the family {name}")
    allowed[CORE] = (set(), declared_families(core.get("TEST_DEPS", []), names))

    server = root / "ipc-server"
    for path in sorted(server.rglob("*")):
        if path.suffix not in SOURCES:
            continue
        rel = path.relative_to(server).parts
        if rel[0] == "families" and len(rel) > 2:
            unit, inner = rel[1], rel[2:]
        elif rel[0] == "families":
            continue
        else:
            unit, inner = CORE, rel
        in_tests = inner[0] == "tests"
        library_may, tests_may = allowed.get(unit, (set(), set()))
        text = path.read_text(encoding="utf-8", errors="replace")
        for included in INCLUDE.findall(text):
            family = header_family.get(included)
            if family is None and "../" in included:
                target = (path.parent / included).resolve()
                try:
                    parts = target.relative_to(base.resolve()).parts
                    family = parts[0] if len(parts) > 1 else None
                except ValueError:
                    family = None
            if family is None or family == unit:
                continue
            if family in library_may or (in_tests and family in tests_may):
                continue
            who = CORE if unit == CORE else f"the family {unit}"
            problems.append(f"{path.relative_to(root)}: includes \"{included}\" of the family {family}, "
                            f"which {who} does not declare")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = check(root) + check_families(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the layering")
        return 1
    print("layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
