"""A private desktop for window tests: Xvfb, openbox, a session bus without service activation,
and a recording notification daemon, all started by this module and ended by their process ids.
Used from inside a network namespace of the test's own (so the program's port and single-instance
socket are private)."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
"""

DAEMON = r'''
import json, sys
import dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
out = sys.argv[1]
class Daemon(dbus.service.Object):
    def __init__(self, bus):
        self.next_id = 0
        super().__init__(bus, "/org/freedesktop/Notifications")
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                         out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        with open(out, "a") as f:
            f.write(json.dumps({"app": str(app), "summary": str(summary), "body": str(body)},
                               ensure_ascii=False) + "\n")
        return self.next_id
    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]
    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "test", "1", "1.2")
    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, nid):
        pass
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.Notifications", bus)
Daemon(bus)
print("ready", flush=True)
GLib.MainLoop().run()
'''


def free_display():
    for n in range(140, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise RuntimeError("no free X display number")


class DesktopSession:
    def __init__(self, notifications=True):
        self.dir = tempfile.mkdtemp(prefix="sh-desktop-")
        self.procs = []
        self.logs = []
        self.display = f":{free_display()}"
        self._start(["Xvfb", self.display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                    "xvfb")
        deadline = time.time() + 10
        while not os.path.exists(f"/tmp/.X11-unix/X{self.display[1:]}"):
            if time.time() > deadline:
                raise RuntimeError("Xvfb did not start")
            time.sleep(0.05)
        self.env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "DISPLAY": self.display,
            "HOME": os.path.join(self.dir, "home"),
            "XDG_DATA_HOME": os.path.join(self.dir, "home", "data"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "home", "config"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "home", "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "runtime"),
            "VEK_CLIENT_LOG_DIR": os.path.join(self.dir, "logs"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "LANG": "C.UTF-8",
        }
        os.makedirs(self.env["HOME"])
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        bus_dir = os.path.join(self.dir, "bus")
        os.makedirs(bus_dir)
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=bus_dir))
        bus = self._start(["dbus-daemon", f"--config-file={config}", "--nofork",
                           "--print-address=1"], "dbus", stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self._start(["openbox"], "openbox")
        self.notifications_file = os.path.join(self.dir, "notifications.jsonl")
        if notifications:
            daemon = self._start(["/usr/bin/python3", "-c", DAEMON, self.notifications_file],
                                 "notifyd", stdout=subprocess.PIPE)
            if daemon.stdout.readline().decode().strip() != "ready":
                raise RuntimeError("notification daemon did not start")
        time.sleep(0.3)  # openbox manages windows from here on

    def _start(self, argv, name, stdout=None):
        log = open(os.path.join(self.dir, f"{name}.log"), "w")
        self.logs.append(log)
        proc = subprocess.Popen(argv, env=getattr(self, "env", {"DISPLAY": self.display,
                                                               "PATH": "/usr/bin:/bin"}),
                                stdout=stdout or log, stderr=log)
        self.procs.append(proc)
        return proc

    def notifications(self):
        if not os.path.exists(self.notifications_file):
            return []
        with open(self.notifications_file) as f:
            return [json.loads(line) for line in f if line.strip()]

    def run(self, *argv, timeout=30):
        return subprocess.run(list(argv), env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for log in self.logs:
            log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
