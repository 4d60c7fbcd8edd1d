#!/usr/bin/env python3
"""Fails on an include that runs against the engine's layer order (engine/README.md).

A module may include its own layer and the layers below it, never one above. Further rules:
engine/ never includes platform/ (it declares the interfaces platform/<os>/ implements) nor src/,
no file names an engine header as "engine/..." (the engine's include root is engine/), and only
tests include "tests/...". Linux-only facilities (epoll, eventfd, <linux/...> headers,
SO_BINDTOIFINDEX, the two-argument pthread_setname_np) stay out of engine/: their bodies live in
platform/linux/ behind the engine's OS seam. The same facilities and Linux's socket and pipe
calls (accept4, pipe2, the SOCK_CLOEXEC/SOCK_NONBLOCK flags, MSG_NOSIGNAL, SO_PEERCRED) stay out of
src/: their bodies live in platform/linux/ behind the interfaces of src/platform/.
"""

import pathlib
import re
import sys

# Lowest first; modules of one layer may include each other.
LAYERS = [
    ["util"],
    ["protocol", "proto", "packet", "cipher", "compression", "external_route"],
    ["nat"],
    ["channel"],
    ["tun_tap_device"],
    ["handle"],
    ["core"],
]
RANK = {module: rank for rank, modules in enumerate(LAYERS) for module in modules}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = ("*.cpp", "*.hpp", "*.h", "*.cc")
LINUX_ONLY = re.compile(
    r"<(sys/epoll\.h|sys/eventfd\.h|linux/[^>]*)>|\bSO_BINDTOIFINDEX\b"
    r"|\bpthread_setname_np\s*\([^,;]*,"
)

LINUX_ONLY_IN_SRC = re.compile(
    LINUX_ONLY.pattern
    + r"|\baccept4\b|\bpipe2\b|\bSOCK_(CLOEXEC|NONBLOCK)\b|\bMSG_NOSIGNAL\b|\bSO_PEERCRED\b"
)


def sources(tree):
    for pattern in SOURCES:
        yield from sorted(tree.rglob(pattern))


def includes(path):
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1)


def linux_only(path, pattern):
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = pattern.search(line)
        if match:
            yield number, match.group(0)


def engine_problem(module, target):
    top = target.split("/", 1)[0]
    if top in ("platform", "src"):
        return f"the engine never includes {top}/"
    if top not in RANK:
        return None  # a header of another library or a generated one
    if module not in RANK:
        return f"module {module} has no place in the layer order"
    if RANK[top] > RANK[module]:
        return f"{module} (layer {RANK[module]}) includes {top} (layer {RANK[top]})"
    return None


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    problems = []
    for tree in ("engine", "platform", "src", "tests", "bench", "tools"):
        for path in sources(root / tree):
            relative = path.relative_to(root)
            for number, target in includes(path):
                problem = None
                if target.startswith("engine/"):
                    problem = 'engine headers are named from engine/, without "engine/"'
                elif target.startswith("tests/") and tree != "tests":
                    problem = "only tests include test helpers"
                elif tree == "engine":
                    problem = engine_problem(relative.parts[1], target)
                if problem:
                    problems.append(f'{relative}:{number}: "{target}": {problem}')
            if tree in ("engine", "src"):
                pattern = LINUX_ONLY if tree == "engine" else LINUX_ONLY_IN_SRC
                for number, name in linux_only(path, pattern):
                    problems.append(f"{relative}:{number}: {name}: Linux only, belongs in platform/linux/")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) against the layer order or the OS seam")
        return 1
    print("layer order kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
