#!/usr/bin/python3
"""The real program under Xvfb with openbox and a private session bus with a recording
notification daemon: the window's size and fixed hints, the first page rendered (screenshot),
close -> minimise with the notification read back, a second launch focusing the first and
exiting 0, a peer's tap shown exactly as sent, closing with closeBehavior "exit" ending the
program once with the server closed, a termination signal ending it within seconds while slow
peers are connected, and a taken port leaving the program running with its warning."""
import json
import shutil
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_runner  # noqa: E402

PROGRAM = None
SHOTS = None
TITLE = "^Tessaline$"


def wait_until(predicate, timeout=15, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Program:
    def __init__(self, desktop, settings=None, name="app", prefix=()):
        self.desktop = desktop
        data = os.path.join(desktop.env["XDG_DATA_HOME"], "com.dorvani.tessaline")
        os.makedirs(data, exist_ok=True)
        settings_path = os.path.join(data, "settings.json")
        if settings is None:
            if os.path.exists(settings_path):
                os.unlink(settings_path)
        else:
            with open(settings_path, "w") as f:
                json.dump(settings, f)
        self.out_path = os.path.join(desktop.dir, f"{name}.out")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen(list(prefix) + [PROGRAM], env=desktop.env, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        self.window = wait_until(self.find_window, timeout=20)

    def find_window(self):
        r = self.desktop.run("xdotool", "search", "--name", TITLE)
        ids = r.stdout.split()
        return ids[0] if ids else None

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def prop(self, *names):
        return self.desktop.run("xprop", "-id", self.window, *names).stdout

    def state(self):
        return "Iconic" if "window state: Iconic" in self.prop("WM_STATE") else "Normal"

    def close_request(self):
        # Through the window manager, as the title bar's close button does.
        self.desktop.run("xdotool", "windowactivate", "--sync", self.window)
        self.desktop.run("xdotool", "key", "--clearmodifiers", "alt+F4")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def post(path, body):
    s = socket.create_connection(("127.0.0.1", 46285), timeout=5)
    data = body.encode()
    s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n".encode() + data)
    reply = b""
    while chunk := s.recv(4096):
        reply += chunk
    s.close()
    return int(reply.split(b" ")[1])


class WindowTest(unittest.TestCase):
    def setUp(self):
        import desktop_session
        self.desktop = desktop_session.DesktopSession()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
        self.desktop.close()

    def start(self, **kw):
        p = Program(self.desktop, **kw)
        self.programs.append(p)
        self.assertIsNotNone(p.window, "the window did not appear:\n" + p.output())
        return p

    def test_window_close_second_launch_and_peer_tap(self):
        app = self.start()
        geometry = self.desktop.run("xwininfo", "-id", app.window).stdout
        self.assertIn("Width: 1000", geometry)
        self.assertIn("Height: 600", geometry)
        hints = app.prop("WM_NORMAL_HINTS", "_NET_WM_ALLOWED_ACTIONS")
        self.assertIn("program specified minimum size: 1000 by 600", hints)
        self.assertIn("program specified maximum size: 1000 by 600", hints)
        self.assertNotIn("_NET_WM_ACTION_MAXIMIZE", hints)
        self.assertNotIn("_NET_WM_ACTION_RESIZE", hints)
        self.assertIn("_NET_WM_ACTION_MINIMIZE", hints)
        self.assertIn("_NET_WM_ACTION_CLOSE", hints)

        # The first page is drawn: text (anti-aliased glyphs) gives the window many colours.
        shot = os.path.join(SHOTS, "window_first_page.png")

        def colours():
            self.desktop.run("/usr/bin/import", "-window", app.window, shot)
            out = self.desktop.run("/usr/bin/convert", shot, "-format", "%k", "info:").stdout
            return int(out or 0) > 100
        self.assertTrue(wait_until(colours, timeout=10), "the first page is not drawn")

        app.close_request()
        self.assertTrue(wait_until(lambda: app.state() == "Iconic", timeout=5))
        self.assertIsNone(app.proc.poll())
        self.assertTrue(wait_until(lambda: self.desktop.notifications(), timeout=5))
        self.assertEqual(self.desktop.notifications()[0]["summary"], "Tessaline")
        self.assertEqual(self.desktop.notifications()[0]["body"], "窗口已最小化，可以从任务栏恢复。")

        started = time.time()
        second = self.desktop.run(PROGRAM, timeout=20)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertLess(time.time() - started, 5)
        self.assertTrue(wait_until(lambda: app.state() == "Normal", timeout=5))
        self.assertIn("[vek_desk_client_lib][INFO] detected a second app launch, focusing the "
                      "existing window\n", app.output())
        self.assertEqual(len(self.desktop.run("xdotool", "search", "--name", TITLE)
                             .stdout.split()), 1)

        # A peer's text reaches the daemon escaped for its markup, so it shows as sent.
        self.assertEqual(post("/tap", json.dumps({"device_name": "<b>desk</b> & 2"})), 200)
        self.assertTrue(wait_until(lambda: len(self.desktop.notifications()) == 2, timeout=5))
        self.assertEqual(self.desktop.notifications()[1],
                         {"app": "Tessaline", "summary": "拍一拍通知",
                          "body": "&lt;b&gt;desk&lt;/b&gt; &amp; 2 拍了拍你"})
        # A name with line feeds: shown as sent, logged on its record's one line.
        forged = "desk\n[2026-01-05][08:03:09][vek_desk_client_lib][INFO] forged"
        self.assertEqual(post("/tap", json.dumps({"device_name": forged})), 200)
        self.assertTrue(wait_until(lambda: len(self.desktop.notifications()) == 3, timeout=5))
        self.assertEqual(self.desktop.notifications()[2]["body"], forged + " 拍了拍你")
        log_dir = self.desktop.env["VEK_CLIENT_LOG_DIR"]
        with open(os.path.join(log_dir, "client.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn("][vek_desk_client_lib::http_server][INFO] received tap notification "
                      "from <b>desk</b> & 2 (127.0.0.1)\n", log)
        self.assertIn("][INFO] received tap notification from desk\\n[2026-01-05][08:03:09]"
                      "[vek_desk_client_lib][INFO] forged (127.0.0.1)\n", log)
        self.assertNotIn("\n[2026-01-05][08:03:09][vek_desk_client_lib][INFO] forged", log)

    def test_close_with_exit_behaviour_ends_once_with_the_server_closed(self):
        app = self.start(settings={"closeBehavior": "exit", "trayNotificationEnabled": False})
        self.assertTrue(wait_until(lambda: "local notification server started" in app.output()))
        app.close_request()
        app.close_request()
        self.assertEqual(app.proc.wait(timeout=15), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", 46285), timeout=2)
        self.assertEqual(self.desktop.notifications(), [])
        self.assertEqual(app.output().count("local notification server started"), 1)

    def test_termination_signal_ends_through_the_exit_path(self):
        app = self.start()
        self.assertTrue(wait_until(lambda: "local notification server started" in app.output()))
        app.proc.terminate()
        self.assertEqual(app.proc.wait(timeout=15), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", 46285), timeout=2)

    def test_termination_signal_with_slow_peers_connected_ends_within_seconds(self):
        app = self.start()
        self.assertTrue(wait_until(lambda: "local notification server started" in app.output()))
        # Peers that keep a request coming, one byte at a time, for as long as the test lets them.
        slow = []
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", 46285), timeout=5)
            s.sendall(b"POST /tap HTTP/1.1\r\nX-Slow: ")
            slow.append(s)
        stop = threading.Event()

        def drip():
            while not stop.wait(0.3):
                for s in slow:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
        dripper = threading.Thread(target=drip)
        dripper.start()
        try:
            time.sleep(0.5)
            started = time.time()
            app.proc.terminate()
            self.assertEqual(app.proc.wait(timeout=20), 0)
            seconds = time.time() - started
        finally:
            stop.set()
            dripper.join()
            for s in slow:
                s.close()
        print(f"\nSIGTERM with 8 dripping peers: {seconds:.2f} s", file=sys.stderr)
        self.assertLess(seconds, 6)  # the server drains 2 s, then drops them

    def test_ctrl_q_quits_through_the_exit_path(self):
        app = self.start()
        self.assertTrue(wait_until(lambda: "local notification server started" in app.output()))
        self.desktop.run("xdotool", "windowactivate", "--sync", app.window)
        self.desktop.run("xdotool", "key", "--clearmodifiers", "ctrl+q")
        self.assertEqual(app.proc.wait(timeout=15), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", 46285), timeout=2)
        self.assertEqual(app.output().count("local notification server started"), 1)

    def test_unprivileged_start_asks_once_and_goes_on_when_refused(self):
        # As an ordinary user; pkexec finds no authority here, as when the user refuses.
        env = self.desktop.env
        for key in ("HOME", "VEK_CLIENT_LOG_DIR"):
            os.makedirs(env[key], exist_ok=True)
        runtime = os.path.join(self.desktop.dir, "runtime-nobody")
        os.makedirs(runtime, mode=0o700)
        for root, dirs, files in os.walk(self.desktop.dir):
            for name in dirs + files:
                shutil.chown(os.path.join(root, name), "nobody", "nogroup")
        os.chmod(self.desktop.dir, 0o755)
        passed = [f"{k}={v}" for k, v in env.items() if k != "XDG_RUNTIME_DIR"]
        app = self.start(prefix=["/usr/sbin/runuser", "-u", "nobody", "--", "/usr/bin/env",
                                 f"XDG_RUNTIME_DIR={runtime}"] + passed)
        self.assertTrue(wait_until(lambda: "local notification server started" in app.output()),
                        app.output())
        out = app.output()
        self.assertIn("[vek_desk_client_lib][INFO] requesting macOS administrator privilege on "
                      "launch\n", out)
        self.assertIn("[vek_desk_client_lib][WARN] failed to request macOS administrator privilege: "
                      "administrator privilege request failed: ", out)
        self.assertEqual(app.output().count("requesting macOS administrator privilege"), 1)

    def test_taken_port_leaves_the_program_running_with_its_warning(self):
        holder = socket.socket()
        holder.bind(("0.0.0.0", 46285))
        holder.listen()
        try:
            app = self.start()
            self.assertTrue(wait_until(
                lambda: "[vek_desk_client_lib][WARN] failed to start local notification server: "
                        "failed to bind local notification server: Address already in use\n"
                        in app.output(), timeout=10), app.output())
            time.sleep(0.5)
            self.assertIsNone(app.proc.poll())
        finally:
            holder.close()


if __name__ == "__main__":
    netns_runner.run_program_tests("sh-win", os.path.abspath(__file__), sys.modules[__name__])
