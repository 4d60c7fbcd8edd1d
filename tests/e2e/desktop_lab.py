"""A private desktop for the window tests: Xvfb, openbox, a session D-Bus daemon and the
recording notification daemon, each started here and ended by its own pid.

Processes are handed to a netns_lab.Lab (`lab.start`), so `Lab.close()` ends them with the rest.
"""

import os
import select
import subprocess
import sys

from netns_lab import CheckFailed, Process, run, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import notification_daemon  # noqa: E402
import screen_paint  # noqa: E402
# A session bus that starts no services on demand: the accessibility and portal services that
# GTK and WebKit would activate outlive the programs otherwise.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
"""


class Desktop:
    def __init__(self, lab, tmpdir, size="1280x800x24"):
        self.lab, self.tmpdir = lab, tmpdir
        self.record_path = os.path.join(tmpdir, "notifications.jsonl")
        open(self.record_path, "w").close()
        self._start_xvfb(size)
        self.bus_address = self._start_bus()
        self.env = {"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
                    "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"}
        child_env = dict(os.environ, **self.env)
        self.openbox = lab.start(Process(["/usr/bin/openbox", "--sm-disable"], "openbox",
                                         env=child_env, capture_stdout=False,
                                         log_path=os.path.join(tmpdir, "openbox.log")))
        self._screen = None
        self.notifier = lab.start(Process(notification_daemon.command(self.record_path),
                                          "notification_daemon", env=child_env))
        if self.notifier.readline(15) != "ready":
            raise CheckFailed("notification daemon did not start:\n" + self.notifier.stderr_tail())

    def _start_xvfb(self, size):
        read_fd, write_fd = os.pipe()
        try:
            with open(os.path.join(self.tmpdir, "xvfb.log"), "wb") as log:
                proc = subprocess.Popen(
                    ["/usr/bin/Xvfb", "-displayfd", str(write_fd), "-screen", "0", size,
                     "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=log, start_new_session=True)
            self.xvfb = self.lab.start(_Adopted(proc, "Xvfb"))
            os.close(write_fd)
            write_fd = -1
            number = b""
            while not number.endswith(b"\n"):
                if not select.select([read_fd], [], [], 20)[0]:
                    raise CheckFailed("Xvfb gave no display number")
                chunk = os.read(read_fd, 16)
                if not chunk:
                    raise CheckFailed("Xvfb ended at start")
                number += chunk
            self.display = ":" + number.decode().strip()
        finally:
            os.close(read_fd)
            if write_fd >= 0:
                os.close(write_fd)

    def _start_bus(self):
        return start_session_bus(self.lab, self.tmpdir)

    def notifications(self):
        return notification_daemon.read_records(self.record_path)

    def wait_notification(self, where, timeout, what):
        return wait_until(lambda: next((n for n in self.notifications() if where(n)), None),
                          timeout, what, interval=0.2)

    def screen(self):
        """This display's X connection for reading windows and pixels (screen_paint.XScreen);
        `close_screen` before the X server ends."""
        if self._screen is None:
            self._screen = screen_paint.XScreen(self.display)
        return self._screen

    def close_screen(self):
        if self._screen is not None:
            self._screen.close()
            self._screen = None

    def screenshot(self, path):
        """The whole screen, through ImageMagick's `import` (works whatever the program does)."""
        run(["/usr/bin/import", "-display", self.display, "-window", "root", path], timeout=20)
        return path


def start_session_bus(lab, tmpdir):
    """A private session bus (no services started on demand) ended with the lab -> address."""
    socket_path = os.path.join(tmpdir, "session-bus")
    config = os.path.join(tmpdir, "session-bus.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG % socket_path)
    lab.start(Process(["/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                       "--nopidfile"], "dbus-daemon", capture_stdout=False,
                      log_path=os.path.join(tmpdir, "dbus.log")))
    wait_until(lambda: os.path.exists(socket_path), 10, "the session bus socket")
    return "unix:path=" + socket_path


class _Adopted(Process):
    """A Process for a child started elsewhere (Xvfb needs an extra inherited descriptor)."""

    def __init__(self, proc, name):  # pylint: disable=super-init-not-called
        self.name, self.proc, self.log_path, self._log = name, proc, None, None
        self.stderr_lines, self._stderr_thread = [], None
