#!/usr/bin/python3
"""WebKitWebDriver drives the real window (the program started with --automation): commands
invoked from the page through window.__TESSALINE_TRANSPORT__ resolve with the exact JSON, failing
ones reject with their plain text, texts from a server that are not UTF-8 reach the page with
U+FFFD in place of the bad bytes (the program goes on), page operations outside the allow-list
are refused, and the page initialisation script disables the context menu."""
import base64
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_runner  # noqa: E402

PROGRAM = None
SHOTS = None

INVOKE = """
const [name, args, done] = arguments;
window.__TESSALINE_TRANSPORT__.invoke(name, args).then(
  (value) => done({ resolved: value === undefined ? '<undefined>' : value }),
  (error) => done({ rejected: error }));
"""

RAW_POST = """
const [message, done] = arguments;
window.webkit.messageHandlers.tessaline.postMessage(message).then(
  (value) => done({ resolved: value }), (error) => done({ rejected: error.message }));
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Driver:
    def __init__(self, desktop):
        self.port = free_port()
        self.log = open(os.path.join(desktop.dir, "webdriver.log"), "w")
        self.proc = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={self.port}"],
                                     env=desktop.env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.read().decode()}")

    def children(self):
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    def close(self):
        # The program first (it ends through its exit path on SIGTERM), then the driver, which
        # reaps it.
        programs = self.children()
        for pid in programs:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        deadline = time.time() + 10
        while time.time() < deadline and any(running(pid) for pid in programs):
            time.sleep(0.1)
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class StrayByteConfigServer(http.server.ThreadingHTTPServer):
    """A config server on loopback whose error pages hold a byte that is not UTF-8: every
    request gets a non-JSON body, except "/time", which answers a well-formed server time."""
    daemon_threads = True

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            if self.path == "/time":
                status, body = 200, b'{"code":10000,"message":"ok","data":{"server_time":1}}'
            else:
                status, body = 502, b"<p>bad \xc3 gateway</p>"
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def __init__(self):
        super().__init__(("127.0.0.1", 0), self.Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()
        self.thread.join(timeout=10)


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


class WebDriverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import desktop_session
        cls.config_server = StrayByteConfigServer()
        cls.desktop = desktop_session.DesktopSession()
        cls.desktop.env["VEK_SERVER_URL"] = cls.config_server.url()
        cls.driver = Driver(cls.desktop)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": PROGRAM, "args": ["--automation"]}}}}
        try:
            cls.session = cls.driver.request("POST", "/session", caps, timeout=60)["sessionId"]
        except BaseException:
            cls.driver.close()
            cls.desktop.close()
            cls.config_server.close()
            raise
        cls.base = f"/session/{cls.session}"
        deadline = time.time() + 15
        while time.time() < deadline and cls.script("return document.readyState") != "complete":
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.request("DELETE", cls.base, timeout=10)
        except Exception:
            pass
        cls.driver.close()
        cls.desktop.close()
        cls.config_server.close()

    @classmethod
    def script(cls, source, *args):
        return cls.driver.request("POST", f"{cls.base}/execute/sync",
                                  {"script": source, "args": list(args)})

    def invoke(self, name, args):
        return self.driver.request("POST", f"{self.base}/execute/async",
                                   {"script": INVOKE, "args": [name, args]})

    def test_commands_resolve_with_exact_json_and_failures_reject_with_text(self):
        cases = [
            ("store_get", {"key": "theme"}, {"resolved": None}),
            ("store_set", {"key": "theme", "value": {"b": [1, "二", None], "a": True}},
             {"resolved": {"success": True}}),
            ("store_get", {"key": "theme", "extra": 1}, {"resolved": {"b": [1, "二", None],
                                                                      "a": True}}),
            ("store_get", {}, {"rejected": "invalid argument `key` of command `store_get`: "
                                           "missing field `key`"}),
            ("set_manual_disconnect", {"isManualDisconnect": "yes"},
             {"rejected": "invalid argument `isManualDisconnect` of command "
                          "`set_manual_disconnect`: invalid type: string, expected a boolean"}),
            ("check_admin_privilege", {}, {"resolved": True}),
            ("open_external", {"url": []},
             {"resolved": {"success": False, "error": "无效的外部链接"}}),
            ("show_notification", {"title": "标题", "body": "<i>正文</i>"},
             {"resolved": {"success": True}}),
            ("no_such_command", {}, {"rejected": "unknown command no_such_command"}),
            ("get_lyr_info", {}, {"resolved": {"success": False, "status": "disconnected",
                                               "other_devices": [],
                                               "error": "没有正在运行的内核"}}),
            ("check_for_updates_typo", {}, {"rejected": "unknown command check_for_updates_typo"}),
        ]
        for name, args, expected in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.invoke(name, args), expected)
        # Records keep their key order on the way to the page.
        order = self.driver.request("POST", f"{self.base}/execute/async", {
            "script": "const d = arguments[0]; window.__TESSALINE_TRANSPORT__.invoke("
                      "'get_lyr_info', {}).then((v) => d(Object.keys(v)))", "args": []})
        self.assertEqual(order, ["success", "status", "other_devices", "error"])
        # The command answers before the notification is shown (off the window's thread).
        shown = {"app": "Tessaline", "summary": "标题", "body": "&lt;i&gt;正文&lt;/i&gt;"}
        deadline = time.time() + 5
        while shown not in self.desktop.notifications() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn(shown, self.desktop.notifications())

    def test_texts_that_are_not_utf8_reach_the_page_replaced(self):
        quoted = "<p>bad \ufffd gateway</p>"
        # A failure text, and a result record that carries one.
        self.assertEqual(
            self.invoke("config_have_device_name", {"deviceName": "desk"}),
            {"rejected": "config server returned non-JSON response with status 502 Bad Gateway: "
                         + quoted})
        answer = self.invoke("speed_test_servers", {"request": {"serverIds": ["s1"]}})
        self.assertEqual(
            answer["resolved"]["results"][0]["error"],
            "config server returned non-JSON response with status 502 Bad Gateway: " + quoted,
            answer)
        # The program is still there to answer.
        self.assertEqual(self.invoke("check_admin_privilege", {}), {"resolved": True})

    def test_page_operations_outside_the_allow_list_are_refused(self):
        def raw(message):
            return self.driver.request("POST", f"{self.base}/execute/async",
                                       {"script": RAW_POST, "args": [message]})
        self.assertEqual(raw({"kind": "close"}), {"rejected": "operation not allowed: close"})
        self.assertEqual(raw({"kind": "setSize", "width": 10}),
                         {"rejected": "operation not allowed: setSize"})
        self.assertEqual(raw("text"), {"rejected": "operation not allowed: ?"})

    def test_page_script_context_menu_and_transport_shape(self):
        result = self.script("""
            const event = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});
            document.body.dispatchEvent(event);
            const t = window.__TESSALINE_TRANSPORT__;
            return [window.__VEK_CONTEXT_MENU_DISABLED__, event.defaultPrevented,
                    typeof t.invoke, typeof t.listen, typeof t.minimise,
                    document.querySelector('#app').children.length > 0,
                    /[\u4e00-\u9fff]/.test(document.body.innerText)];""")
        self.assertEqual(result, [True, True, "function", "function", "function", True, True])
        shot = self.driver.request("GET", f"{self.base}/screenshot")
        with open(os.path.join(SHOTS, "webdriver_page.png"), "wb") as f:
            f.write(base64.b64decode(shot))


if __name__ == "__main__":
    netns_runner.run_program_tests("sh-wd", os.path.abspath(__file__), sys.modules[__name__])
