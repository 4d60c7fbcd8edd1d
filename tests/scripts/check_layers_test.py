#!/usr/bin/python3
"""scripts/check_layers.py against small trees: a clean tree passes, and each rule, broken once in
an otherwise clean tree, is reported at the breaking line (and nothing else is)."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = ROOT / "scripts" / "check_layers.py"

# A tree that keeps every rule: a file per place the rules tell apart.
CLEAN = {
    "engine/util/log.hpp": "#include <string>\n",
    "engine/channel/socket.hpp": (
        '#include "util/log.hpp"\n#include <sys/socket.h>\n'
        "inline int tcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }\n"),
    "engine/core/lyr.hpp": '#include "channel/socket.hpp"\n',
    "src/types/records.hpp": '#include "util/log.hpp"\n#include <nlohmann/json.hpp>\n',
    "src/runtime/event_emitter.hpp": '#include "types/records.hpp"\n',
    "src/platform/notifier.hpp": '#include "runtime/event_emitter.hpp"\n',
    "src/lyr_manager/lyr_engine.cpp": '#include "core/lyr.hpp"\n#include "platform/notifier.hpp"\n',
    "src/commands/start.hpp": '#include "lyr_manager/lyr_engine.hpp"\n',
    "src/shell/dispatcher.cpp": '#include "commands/start.hpp"\n#include <sys/stat.h>\n',
    "platform/linux/notifier_linux.cpp": (
        '#include <libnotify/notify.h>\n#include <sys/epoll.h>\n#include "platform/notifier.hpp"\n'
        '#include "shell/app_config.hpp"\n#include "core/config.hpp"\n'),
    "platform/linux/engine_os/poller_epoll.cpp": '#include <sys/epoll.h>\n#include "util/log.hpp"\n',
    "tests/platform/linux/main_queue_test.cpp": '#include <glib.h>\n#include "tests/support/x.hpp"\n',
    "tests/src/shell/dispatcher_test.cpp": '#include "core/lyr.hpp"\n#include <linux/if_tun.h>\n',
    "tools/probe/main.cpp": '#include "core/lyr.hpp"\n',
}

# (rule, file, line written to it, where the report points, what it says). The line goes second,
# after the file's own first line when it has one.
BROKEN = [
    ("engine layer order", "engine/util/log.hpp", '#include "core/lyr.hpp"',
     "engine/util/log.hpp:2", "util (layer 0) includes core (layer 6)"),
    ("engine includes src/ by module", "engine/channel/socket.hpp",
     '#include "runtime/event_emitter.hpp"', "engine/channel/socket.hpp:2",
     "the engine never includes src/"),
    ("engine includes platform/", "engine/core/lyr.hpp", '#include "platform/linux/tun.hpp"',
     "engine/core/lyr.hpp:2", "the engine never includes platform/"),
    ("engine header named with engine/", "src/types/records.hpp", '#include "engine/util/log.hpp"',
     "src/types/records.hpp:2", 'without "engine/"'),
    ("test helper outside tests/", "tools/probe/main.cpp", '#include "tests/support/x.hpp"',
     "tools/probe/main.cpp:2", "only tests include test helpers"),
    ("src layer order", "src/runtime/event_emitter.hpp", '#include "shell/app_config.hpp"',
     "src/runtime/event_emitter.hpp:2", "runtime (layer 0) includes shell (layer 4)"),
    ("src module outside the order", "src/gadgets/gadget.hpp", "#include <string>",
     "src/gadgets", "module gadgets has no place in the layer order of src/"),
    ("src includes platform/linux/", "src/shell/dispatcher.cpp",
     '#include "platform/linux/opener_linux.hpp"', "src/shell/dispatcher.cpp:2",
     "src/ never includes platform/linux/"),
    ("core/lyr.hpp outside its one file", "src/commands/start.hpp", '#include "core/lyr.hpp"',
     "src/commands/start.hpp:2", "only src/lyr_manager/lyr_engine.cpp includes"),
    ("core/lyr.hpp in platform/", "platform/linux/notifier_linux.cpp", '#include "core/lyr.hpp"',
     "platform/linux/notifier_linux.cpp:2", "only src/lyr_manager/lyr_engine.cpp includes"),
    ("engine OS body includes src/", "platform/linux/engine_os/poller_epoll.cpp",
     '#include "runtime/runtime.hpp"', "platform/linux/engine_os/poller_epoll.cpp:2",
     "the engine's OS bodies never include src/"),
    ("GTK in src/", "src/shell/dispatcher.cpp", "#include <gtk/gtk.h>",
     "src/shell/dispatcher.cpp:2", "desktop libraries are included only in platform/linux/"),
    ("WebKit in a test outside platform/linux", "tests/src/shell/dispatcher_test.cpp",
     "#include <webkit2/webkit2.h>", "tests/src/shell/dispatcher_test.cpp:2",
     "desktop libraries are included only in platform/linux/"),
    ("GLib in the engine", "engine/util/log.hpp", "#include <glib.h>", "engine/util/log.hpp:2",
     "desktop libraries are included only in platform/linux/"),
    ("libnotify in tools/", "tools/probe/main.cpp", "#include <libnotify/notify.h>",
     "tools/probe/main.cpp:2", "desktop libraries are included only in platform/linux/"),
    ("Linux header in src/", "src/shell/dispatcher.cpp", "#include <sys/eventfd.h>",
     "src/shell/dispatcher.cpp:2", "Linux only, belongs in platform/linux/"),
    ("Linux header in the engine", "engine/channel/socket.hpp", "#include <linux/if_tun.h>",
     "engine/channel/socket.hpp:2", "Linux only, belongs in platform/linux/"),
    ("segmentation offload in the engine", "engine/channel/socket.hpp",
     "inline int gso(int s, int n) { return setsockopt(s, SOL_UDP, UDP_SEGMENT, &n, 4); }",
     "engine/channel/socket.hpp:2", "UDP_SEGMENT: Linux only, belongs in platform/linux/"),
    ("multi-message call in the engine", "engine/util/log.hpp",
     "int many(int s) { return recvmmsg(s, nullptr, 0, 0, nullptr); }",
     "engine/util/log.hpp:2", "recvmmsg: Linux only, belongs in platform/linux/"),
    ("Linux call in src/", "src/runtime/event_emitter.hpp",
     'inline void name() { pthread_setname_np(pthread_self(), "x"); }',
     "src/runtime/event_emitter.hpp:2", "pthread_setname_np(pthread_self(),: Linux only"),
    ("accept4 in src/", "src/shell/dispatcher.cpp",
     "int take(int l) { return ::accept4(l, nullptr, nullptr, 0); }",
     "src/shell/dispatcher.cpp:2", "accept4: Linux only, belongs in platform/linux/"),
    ("socket flag in src/", "src/shell/dispatcher.cpp",
     "int tcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }",
     "src/shell/dispatcher.cpp:2", "SOCK_CLOEXEC: Linux only, belongs in platform/linux/"),
]


def write_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


def run_checker(root):
    return subprocess.run([sys.executable, str(CHECKER), "--root", str(root)],
                          capture_output=True, text=True, timeout=60, check=False)


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory(prefix="check_layers_") as tmp:
            write_tree(pathlib.Path(tmp), CLEAN)
            result = run_checker(tmp)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("layer order kept", result.stdout)

    def test_each_rule_reports_its_line(self):
        for rule, name, line, where, expected in BROKEN:
            with self.subTest(rule=rule), tempfile.TemporaryDirectory(prefix="check_layers_") as tmp:
                files = dict(CLEAN)
                first = files.get(name, "#pragma once\n").splitlines(keepends=True)[0]
                files[name] = first + line + "\n"
                write_tree(pathlib.Path(tmp), files)
                result = run_checker(tmp)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                reports = [r for r in result.stdout.splitlines() if not r.endswith("seam")]
                self.assertEqual(len(reports), 1, result.stdout)
                self.assertTrue(reports[0].startswith(where + ":"), reports[0])
                self.assertIn(expected, reports[0])


if __name__ == "__main__":
    unittest.main()
