#!/usr/bin/python3
"""A recording desktop notification daemon for tests that show notifications.

Owns org.freedesktop.Notifications on the session bus named by DBUS_SESSION_BUS_ADDRESS, answers
every Notify call at once and appends it to a JSON-lines file:
    {"id": N, "app_name": ..., "summary": ..., "body": ..., "time": unix seconds}
Prints one line "ready" on stdout once the name is owned. Runs until SIGTERM or SIGINT.

Usage: notification_daemon.py --record FILE [--capability NAME ...]
(capabilities default to "body"; a test of markup escaping passes "body-markup" too).

Importable without D-Bus: `command(record, capabilities)` gives the command line to start it and
`read_records(record)` what it recorded.
"""

import argparse
import json
import os
import signal
import sys
import time

BUS_NAME = "org.freedesktop.Notifications"
OBJECT_PATH = "/org/freedesktop/Notifications"
PYTHON = "/usr/bin/python3"


def command(record_path, capabilities=("body",)):
    """The command line that starts the daemon recording into `record_path`."""
    argv = [PYTHON, os.path.abspath(__file__), "--record", record_path]
    for capability in capabilities:
        argv += ["--capability", capability]
    return argv


def read_records(record_path):
    """Every notification recorded so far, oldest first ([] before the first)."""
    if not os.path.exists(record_path):
        return []
    with open(record_path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def serve(record_path, capabilities):
    # D-Bus and GLib only here, so that importing the helpers above needs neither.
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    class Daemon(dbus.service.Object):
        def __init__(self, bus):
            super().__init__(bus, OBJECT_PATH)
            self.next_id = 1

        @dbus.service.method(BUS_NAME, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app_name, replaces_id, _icon, summary, body, _actions, _hints,
                   _timeout):
            nid = int(replaces_id) or self.next_id
            self.next_id = max(self.next_id, nid) + 1
            entry = {"id": nid, "app_name": str(app_name), "summary": str(summary),
                     "body": str(body), "time": time.time()}
            with open(record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            return dbus.UInt32(nid)

        @dbus.service.method(BUS_NAME, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return list(capabilities)

        @dbus.service.method(BUS_NAME, in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ("recording-daemon", "tessaline-tests", "1.0", "1.2")

        @dbus.service.method(BUS_NAME, in_signature="u", out_signature="")
        def CloseNotification(self, nid):
            self.NotificationClosed(nid, 3)

        @dbus.service.signal(BUS_NAME, signature="uu")
        def NotificationClosed(self, nid, reason):
            pass

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    daemon = Daemon(bus)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    print("ready", flush=True)
    loop.run()
    del daemon, name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--capability", action="append", dest="capabilities")
    args = parser.parse_args()
    serve(args.record, args.capabilities or ["body"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
