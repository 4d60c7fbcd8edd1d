"""A small W3C WebDriver client (urllib-free http.client, no Selenium) for WebKitWebDriver.

The driver and the program it starts must share a network namespace (they talk over loopback),
so the driver runs inside the program's namespace; `netns` makes this client open its TCP
connections from inside that namespace (setns on a short-lived thread: a socket keeps the
namespace it was made in). Every request has a time-out.
"""

import base64
import ctypes
import http.client
import json
import socket
import threading
import time

CLONE_NEWNET = 0x40000000
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
_libc = ctypes.CDLL(None, use_errno=True)


REPAINT_SOON = """
setTimeout(() => {
  const dot = document.createElement('div');
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
  document.documentElement.appendChild(dot);
  requestAnimationFrame(() => requestAnimationFrame(() => dot.remove()));
}, 100);
"""


class WebDriverError(AssertionError):
    pass


def connect_in_netns(netns, host, port, timeout):
    """A TCP socket connected to host:port from inside network namespace `netns` (None: ours)."""
    if netns is None:
        return socket.create_connection((host, port), timeout)
    result = {}

    def work():
        try:
            with open("/run/netns/" + netns, "rb") as ns:
                if _libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns " + netns)
            result["sock"] = socket.create_connection((host, port), timeout)
        except BaseException as err:  # handed to the caller's thread
            result["error"] = err

    t = threading.Thread(target=work, daemon=True)  # ends after its work: the namespace goes too
    t.start()
    t.join(timeout + 5)
    if "error" in result:
        raise result["error"]
    if "sock" not in result:
        raise WebDriverError("connecting to %s:%d in %s timed out" % (host, port, netns))
    return result["sock"]


class _Connection(http.client.HTTPConnection):
    def __init__(self, host, port, netns, timeout):
        super().__init__(host, port, timeout=timeout)
        self.netns = netns

    def connect(self):
        self.sock = connect_in_netns(self.netns, self.host, self.port, self.timeout)


class WebDriver:
    """One WebDriver endpoint; `session` holds the id once `new_session` succeeded."""

    def __init__(self, port, netns=None, host="127.0.0.1"):
        self.host, self.port, self.netns = host, port, netns
        self.session = None

    def request(self, method, path, body=None, timeout=30):
        conn = _Connection(self.host, self.port, self.netns, timeout)
        try:
            data = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json; charset=utf-8"} if data else {}
            conn.request(method, path, body=data, headers=headers)
            reply = conn.getresponse()
            text = reply.read().decode("utf-8", "replace")
        except (OSError, http.client.HTTPException) as err:
            raise WebDriverError("%s %s: %s" % (method, path, err)) from None
        finally:
            conn.close()
        try:
            value = json.loads(text).get("value") if text else None
        except ValueError:
            raise WebDriverError("%s %s -> %d: %s" % (method, path, reply.status, text[:300]))
        if reply.status >= 400:
            detail = value if isinstance(value, dict) else {"message": text}
            raise WebDriverError("%s %s -> %d %s: %s" % (method, path, reply.status,
                                                         detail.get("error"),
                                                         detail.get("message")))
        return value

    def ready(self):
        try:
            return bool(self.request("GET", "/status", timeout=2).get("ready"))
        except WebDriverError:
            return False

    def new_session(self, binary, args, timeout=60):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self.request("POST", "/session", caps, timeout=timeout)
        self.session = value["sessionId"]
        return value

    def _s(self, path):
        if not self.session:
            raise WebDriverError("no session")
        return "/session/%s%s" % (self.session, path)

    def delete_session(self, timeout=15):
        if self.session:
            try:
                self.request("DELETE", self._s(""), timeout=timeout)
            finally:
                self.session = None

    def execute(self, script, *args, timeout=30):
        return self.request("POST", self._s("/execute/sync"),
                            {"script": script, "args": list(args)}, timeout=timeout)

    def execute_async(self, script, *args, timeout=30):
        return self.request("POST", self._s("/execute/async"),
                            {"script": script, "args": list(args)}, timeout=timeout)

    def url(self):
        return self.request("GET", self._s("/url"))

    def find(self, using, value):
        """Element references matching (using, value); empty when none."""
        found = self.request("POST", self._s("/elements"), {"using": using, "value": value})
        return [e[ELEMENT_KEY] for e in found]

    def click(self, element):
        self.request("POST", self._s("/element/%s/click" % element), {})

    def clear(self, element):
        self.request("POST", self._s("/element/%s/clear" % element), {})

    def send_keys(self, element, text):
        self.request("POST", self._s("/element/%s/value" % element), {"text": text})

    def text(self, element):
        return self.request("GET", self._s("/element/%s/text" % element))

    def page_text(self):
        return self.execute("return document.body ? document.body.innerText : ''")

    def screenshot(self, path):
        # The driver answers after the page's next repaint, and a page drawn without compositing
        # that shows nothing new never repaints: a transparent pixel shown for one frame, just
        # after the request, makes that repaint.
        self.execute(REPAINT_SOON)
        data = self.request("GET", self._s("/screenshot"), timeout=30)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def wait_for(self, predicate, timeout, what, interval=0.25):
        """Polls `predicate(self)` until it gives a true value; WebDriver errors count as false."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                value = predicate(self)
                if value:
                    return value
            except WebDriverError as err:
                last = err
            if time.monotonic() >= deadline:
                raise WebDriverError("timed out after %.0fs waiting for %s%s" % (
                    timeout, what, " (last error: %s)" % last if last else ""))
            time.sleep(interval)

    def wait_text(self, text, timeout=20):
        return self.wait_for(lambda d: text in (d.page_text() or ""), timeout,
                             "the page to show %r" % text)

    def click_text(self, text, tag="*", timeout=20):
        """Clicks the innermost visible element of `tag` whose text is exactly `text`."""
        xpath = "//%s[normalize-space(.)=%s][not(*[normalize-space(.)=%s])]" % (
            tag, _xpath_literal(text), _xpath_literal(text))
        deadline = time.monotonic() + timeout
        while True:
            element = self.wait_for(lambda d: (d.find("xpath", xpath) or [None])[0],
                                    max(1.0, deadline - time.monotonic()),
                                    "an element reading %r" % text)
            try:
                self.click(element)
                return element
            except WebDriverError as err:
                # a toast or an overlay in front of it goes away by itself, as a user waits
                if "intercepted" not in str(err) or time.monotonic() >= deadline:
                    raise
            time.sleep(0.5)


def _xpath_literal(text):
    if "'" not in text:
        return "'%s'" % text
    return "concat(%s)" % ", \"'\", ".join("'%s'" % p for p in text.split("'"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def driver_argv(port):
    return ["/usr/bin/WebKitWebDriver", "--host=127.0.0.1", "--port=%d" % port]


def env_for_driver(base, extra):
    """The program inherits the driver's environment: pass the test's facts through it."""
    env = {k: v for k, v in base.items()
           if k in ("PATH", "LANG", "LC_ALL", "TZ") or k.startswith("XDG_")}
    env.update(extra)
    return env

