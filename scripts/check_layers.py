#!/usr/bin/env python3
"""Fails on an include that runs against the layer order of engine/ or src/, or across the OS seam.

The orders are written in engine/README.md and src/README.md. A module may include its own layer
and the layers below it, never one above. Further rules:
- engine/ never includes platform/ (it declares the interfaces platform/<os>/ implements) nor
  src/; the engine's OS bodies (platform/<os>/engine_os/) never include src/ either.
- src/ never includes platform/linux/: it sees only the interfaces in src/platform/. Only
  src/lyr_manager/lyr_engine.cpp includes the engine's core/lyr.hpp.
- The desktop libraries (GTK, GDK, WebKitGTK, JavaScriptCore, libsoup, GLib, libnotify) are
  included only in platform/linux/ and its tests.
- Linux-only facilities (epoll, eventfd, signalfd, timerfd, inotify, prctl, <linux/...> headers,
  SO_BINDTOIFINDEX, the two-argument pthread_setname_np, the multi-message socket calls, the UDP
  and TUN segmentation offloads) stay out of engine/ and src/: their bodies live in
  platform/linux/. In src/ so do Linux's socket and pipe calls and flags (accept4,
  pipe2, SOCK_CLOEXEC, SOCK_NONBLOCK, MSG_NOSIGNAL, SO_PEERCRED); the engine still writes a few of
  them inline (engine/README.md).
- No file names an engine header as "engine/..." (the engine's include root is engine/), and
  only tests include "tests/...".

Usage: check_layers.py [--root DIR]   (default: the project this script belongs to)
"""

import argparse
import pathlib
import re
import sys

# Lowest first; modules of one layer may include each other.
ENGINE_LAYERS = [
    ["util"],
    ["protocol", "proto", "packet", "cipher", "compression", "external_route"],
    ["nat"],
    ["channel"],
    ["tun_tap_device"],
    ["handle"],
    ["core"],
]
SRC_LAYERS = [
    ["text", "types", "runtime", "http", "user_files", "settings"],
    ["platform", "runtime_state", "config_server", "service_catalog", "peer_messages", "ping"],
    ["client_workflow", "machine_code", "update", "lyr_manager"],
    ["commands"],
    ["shell"],
]
ENGINE_RANK = {module: rank for rank, modules in enumerate(ENGINE_LAYERS) for module in modules}
SRC_RANK = {module: rank for rank, modules in enumerate(SRC_LAYERS) for module in modules}
ENGINE_HEADER = "core/lyr.hpp"
ENGINE_HEADER_OWNER = "src/lyr_manager/lyr_engine.cpp"

TREES = ("engine", "platform", "src", "tests", "bench", "tools")
SOURCES = ("*.cpp", "*.hpp", "*.h", "*.cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')
DESKTOP = re.compile(
    r"^(gtk|gdk|gdk-pixbuf|webkit2|webkit|jsc|JavaScriptCore|libsoup|glib|gio|gobject|libnotify)/"
    r"|^(glib|glib-object)\.h$"
)
LINUX_HEADER = re.compile(
    r"^(sys/(epoll|eventfd|signalfd|timerfd|inotify|prctl)\.h|linux/.*)$"
)
LINUX_CALL = re.compile(
    r"\bSO_BINDTOIFINDEX\b|\bpthread_setname_np\s*\([^,;]*,"
    r"|\b(recvmmsg|sendmmsg|UDP_SEGMENT|UDP_GRO|IFF_VNET_HDR|TUNSETOFFLOAD)\b"
)
LINUX_CALL_IN_SRC = re.compile(
    LINUX_CALL.pattern
    + r"|\baccept4\b|\bpipe2\b|\bSOCK_(CLOEXEC|NONBLOCK)\b|\bMSG_NOSIGNAL\b|\bSO_PEERCRED\b"
)


def sources(tree):
    for pattern in SOURCES:
        yield from sorted(tree.rglob(pattern))


def includes(lines):
    for number, line in enumerate(lines, 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1) == "<", match.group(2)


def engine_problem(module, target):
    top = target.split("/", 1)[0]
    if top in ("platform", "src"):
        return f"the engine never includes {top}/"
    if top in SRC_RANK and top not in ENGINE_RANK:
        return "the engine never includes src/"
    if top not in ENGINE_RANK:
        return None  # a header of another library or a generated one
    if module not in ENGINE_RANK:
        return f"module {module} has no place in the engine's layer order"
    if ENGINE_RANK[top] > ENGINE_RANK[module]:
        return f"{module} (layer {ENGINE_RANK[module]}) includes {top} (layer {ENGINE_RANK[top]})"
    return None


def src_problem(relative, target):
    module = relative.parts[1] if len(relative.parts) > 2 else None
    if target.startswith("platform/linux/"):
        return "src/ never includes platform/linux/: only the interfaces in src/platform/"
    if target == ENGINE_HEADER and relative.as_posix() != ENGINE_HEADER_OWNER:
        return f"only {ENGINE_HEADER_OWNER} includes the engine's {ENGINE_HEADER}"
    top = target.split("/", 1)[0]
    if top not in SRC_RANK or module not in SRC_RANK:
        return None  # another library's header; an unplaced module is reported once
    if SRC_RANK[top] > SRC_RANK[module]:
        return f"{module} (layer {SRC_RANK[module]}) includes {top} (layer {SRC_RANK[top]})"
    return None


def platform_problem(relative, target):
    if target == ENGINE_HEADER:
        return f"only {ENGINE_HEADER_OWNER} includes the engine's {ENGINE_HEADER}"
    top = target.split("/", 1)[0]
    if "engine_os" in relative.parts and (top == "src" or (top in SRC_RANK and top != "platform")):
        return "the engine's OS bodies never include src/"
    return None


def desktop_allowed(relative):
    parts = relative.parts
    return parts[:2] == ("platform", "linux") or parts[:3] == ("tests", "platform", "linux")


def file_problems(root, path):
    relative = path.relative_to(root)
    tree = relative.parts[0]
    lines = path.read_text(encoding="utf-8").splitlines()
    problems = []
    for number, system, target in includes(lines):
        problem = None
        if DESKTOP.search(target) and not desktop_allowed(relative):
            problem = "desktop libraries are included only in platform/linux/"
        elif system and tree in ("engine", "src") and LINUX_HEADER.match(target):
            problem = "Linux only, belongs in platform/linux/"
        elif system:
            problem = None
        elif target.startswith("engine/"):
            problem = 'engine headers are named from engine/, without "engine/"'
        elif target.startswith("tests/") and tree != "tests":
            problem = "only tests include test helpers"
        elif tree == "engine":
            problem = engine_problem(relative.parts[1], target)
        elif tree == "src":
            problem = src_problem(relative, target)
        elif tree == "platform":
            problem = platform_problem(relative, target)
        if problem:
            problems.append(f'{relative}:{number}: "{target}": {problem}')
    if tree in ("engine", "src"):
        calls = LINUX_CALL if tree == "engine" else LINUX_CALL_IN_SRC
        for number, line in enumerate(lines, 1):
            match = calls.search(line)
            if match:
                problems.append(
                    f"{relative}:{number}: {match.group(0)}: Linux only, belongs in platform/linux/"
                )
    return problems


def unplaced_modules(root):
    for folder in sorted(p for p in (root / "src").glob("*") if p.is_dir()):
        if folder.name not in SRC_RANK and any(sources(folder)):
            yield f"src/{folder.name}: module {folder.name} has no place in the layer order of src/"


def find_problems(root):
    problems = list(unplaced_modules(root)) if (root / "src").is_dir() else []
    for tree in TREES:
        if (root / tree).is_dir():
            for path in sources(root / tree):
                problems.extend(file_problems(root, path))
    return problems


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args(argv)
    problems = find_problems(args.root.resolve())
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) against the layer order or the OS seam")
        return 1
    print("layer order kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
