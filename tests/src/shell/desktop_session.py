"""A private desktop for window tests: Xvfb, openbox, a session bus without service activation,
and a recording notification daemon, all started by this module and ended by their process ids.
Used from inside a network namespace of the test's own (so the program's port and single-instance
socket are private)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import notification_daemon  # noqa: E402

# The program escapes a peer's text for markup only when the daemon reads markup: say it does.
CAPABILITIES = ("body", "body-markup")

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
            daemon = self._start(notification_daemon.command(self.notifications_file,
                                                             CAPABILITIES),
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
        return [{"app": n["app_name"], "summary": n["summary"], "body": n["body"]}
                for n in notification_daemon.read_records(self.notifications_file)]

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
