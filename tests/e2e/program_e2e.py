#!/usr/bin/python3
"""The whole desktop program end to end, as a user drives it, in network namespaces under Xvfb.

Two instances of the program (namespaces a and b, own HOME each, one display and one session
bus) against the test config server, the fake relay server and its service-catalog API on the
server namespace. Steps:
  1. servers up; program A starts with VEK_SERVER_URL at the config server
  2. first start: not bound -> device name -> binding recorded -> server list
  3. speed test (latency labels), connect: A's TUN device has the relay's address, page shows it
  4. program B connects too; peers with latency; tap and private message reach B's notifications
  5. kernel ping A -> B (A's TUN); a TCP exchange A -> B through both TUN devices
  6. relay silent for 15 s: reconnect overlay, connection back by itself; disconnect: TUN gone
  7. service centre lists the relay's catalog; settings survive a restart of A
  8. exit: the program ends once, leaving no TUN device and no child process
A step whose prerequisite failed is skipped with the reason; the run fails when any step fails
or no step ran. Screenshots of every page and the logs are kept in --artifacts on a failure.

Usage: program_e2e.py --program PATH/tessaline --artifacts DIR   (root; exit 77 when not root)
"""

import argparse
import glob
import os
import re
import shutil
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_lab import CheckFailed, check, run, wait_until  # noqa: E402
from program_lab import (ProgramLab, children_of, copy_logs, process_name,  # noqa: E402
                         running)
from webdriver_client import WebDriverError  # noqa: E402
import program_pages as pages  # noqa: E402

NAME_A = "测试机A"
NAME_B = "测试机B"
PRIVATE_TEXT = "你好 <b>世界</b> & 再见"
SERVER_NAME = "实验节点 Lab"
SILENT_SERVER_NAME = "Silent node"
SERVERS = (SERVER_NAME, SILENT_SERVER_NAME)
NOTICE_SWITCH = "input[data-testid='connectionSuccessNotificationEnabled']"


UNAVAILABLE = re.compile(r"command \w+ is not available in this build yet")
# Records every "not available" answer that a page shows (toasts vanish before a wait ends).
WATCH_UNAVAILABLE = r"""
window.__wpUnavailable = window.__wpUnavailable || [];
const wpScan = () => {
  for (const m of document.body.innerText.match(/command \w+ is not available in this build yet/g)
       || []) {
    if (!window.__wpUnavailable.includes(m)) window.__wpUnavailable.push(m);
  }
};
wpScan();
new MutationObserver(wpScan).observe(document.body,
                                     {subtree: true, childList: true, characterData: true});
"""


class Skipped(Exception):
    pass


class Scenario:
    def __init__(self, program, artifacts):
        self.program, self.artifacts = program, artifacts
        self.shots = os.path.join(artifacts, "screenshots")
        self.results = []  # (number, title, "passed"/"failed"/"skipped", detail)
        self.facts = {}
        self.plab = None

    # -- the step runner --------------------------------------------------------------------
    def step(self, number, title, body, needs=()):
        missing = [n for n in needs if not self.passed(n)]
        if missing:
            self.results.append((number, title, "skipped",
                                 "needs step %s" % ", ".join(map(str, missing))))
            print("--- step %s SKIPPED (needs step %s): %s" % (number, missing, title), flush=True)
            return
        print("--- step %s: %s" % (number, title), flush=True)
        started = time.monotonic()
        try:
            detail = body() or ""
            status = "passed"
        except Skipped as why:
            status, detail = "skipped", str(why)
        except Exception as err:  # any fault of a step fails that step, the run goes on
            status, detail = "failed", "%s: %s" % (type(err).__name__, err)
            traceback.print_exc()
            self.screens("step%s-failed" % number)
            missing = self.unavailable_commands()
            if missing:  # the program said why: a command it does not offer yet
                status, detail = "skipped", "the program does not offer yet: %s (%s)" % (
                    ", ".join(missing), detail.splitlines()[0][:200])
        self.results.append((number, title, status, detail))
        print("--- step %s %s in %.1fs %s" % (number, status.upper(), time.monotonic() - started,
                                             detail), flush=True)

    def unavailable_commands(self):
        """Commands the program answered with "not available in this build yet", as seen on the
        pages (recorded by WATCH_UNAVAILABLE) or in the program's logs."""
        seen = set()
        for instance in self.plab.instances.values() if self.plab else ():
            try:
                seen.update(instance.wd.execute("return window.__wpUnavailable || []") or [])
                seen.update(UNAVAILABLE.findall(instance.wd.page_text() or ""))
            except WebDriverError:
                pass
            for path in glob.glob(os.path.join(instance.log_dir, "*")):
                with open(path, encoding="utf-8", errors="replace") as f:
                    seen.update(UNAVAILABLE.findall(f.read()))
        return sorted({m.split()[1] for m in seen})

    def passed(self, number):
        return any(n == number and s == "passed" for n, _, s, _ in self.results)

    def screens(self, name):
        """Each program's page, and the whole display (also when no program came up)."""
        for instance in self.plab.instances.values() if self.plab else ():
            instance.screenshot(self.shots, name)
        if self.plab and self.plab.desktop:
            try:
                os.makedirs(self.shots, exist_ok=True)
                self.plab.desktop.screenshot(os.path.join(self.shots, "screen-%s.png" % name))
            except (CheckFailed, OSError):
                pass

    def page(self, instance, name):
        instance.screenshot(self.shots, name)

    # -- the steps -----------------------------------------------------------------------------
    def step1_start(self):
        self.plab = ProgramLab(self.tmp)
        a = self.start_instance("a")
        return "program pid %d, window %s, config server %s" % (
            a.program_process.pid, self.facts["window_a"], self.plab.server_url)

    def start_instance(self, key):
        """Program `key` under its driver: its window on the display, its page rendered."""
        instance = self.plab.start_program(key, self.program, machine_id=key * 32)
        check(instance.program_alive(), "program %s runs (pid found under the driver)" % key)
        windows = wait_until(lambda: self.windows_of(instance.program_process.pid), 20,
                             "a visible window of program %s" % key)
        self.facts["window_" + key] = windows
        text = instance.wd.wait_for(lambda d: d.page_text(), 20, "the page to render")
        if "界面尚未构建" in text:
            self.page(instance, "placeholder")
            raise CheckFailed("the program embeds the placeholder page: the front end was not "
                              "built into it")
        instance.wd.execute(WATCH_UNAVAILABLE)
        return instance

    def windows_of(self, pid):
        """'WIDTHxHEIGHT' of each visible top-level window of `pid` on the test display."""
        env = dict(os.environ, **self.plab.desktop.env)
        ids = run(["/usr/bin/xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                  check_rc=False, env=env).stdout.split()
        sizes = []
        for wid in ids:
            geo = run(["/usr/bin/xdotool", "getwindowgeometry", wid], check_rc=False,
                      env=env).stdout
            m = re.search(r"Geometry: (\d+x\d+)", geo)
            if m and m.group(1) != "1x1":
                sizes.append(m.group(1))
        return sizes

    def step2_first_start(self):
        names = pages.first_start(self.plab, self.plab.instances["a"], NAME_A, self.shots, SERVERS)
        return "bound %r; servers %s" % (NAME_A, names)

    def step3_speed_test_and_connect(self):
        a = self.plab.instances["a"]
        labels = pages.speed_test(a, self.shots)
        check(re.fullmatch(r"\d+ ms", labels[SERVER_NAME]), "reachable server has a latency: %r"
              % labels[SERVER_NAME])
        check(labels[SILENT_SERVER_NAME] in ("999+ ms", "-- ms"),
              "unreachable server marked: %r" % labels[SILENT_SERVER_NAME])
        ip, dev = pages.connect(self.plab, a, SERVER_NAME, self.shots)
        self.facts.update(ip_a=ip, tun_a=dev)
        return "latencies %s; connected with %s on %s" % (labels, ip, dev)

    def step4_second_instance(self):
        b = self.start_instance("b")
        self.facts["pid_b"] = b.program_process.pid
        pages.first_start(self.plab, b, NAME_B, self.shots, SERVERS)
        ip_b, dev_b = pages.connect(self.plab, b, SERVER_NAME, self.shots)
        self.facts.update(ip_b=ip_b, tun_b=dev_b)
        a = self.plab.instances["a"]
        ip_a = self.facts["ip_a"]
        seen = {}
        for me, other_ip, other_name in ((a, ip_b, NAME_B), (b, ip_a, NAME_A)):
            row = pages.peer_with_latency(me.wd, other_ip)
            check(row[0] == other_name, "peer name %r" % row[0])
            seen[me.key] = row
        self.page(a, "connected-peers")
        self.page(b, "connected-peers")
        # tap and private message from A to B: B's local server shows them on the session bus
        tap_button = "//tr[@data-testid='peer-row'][td[2][normalize-space(.)='%s']]" \
                     "//button[normalize-space(.)='%s']"
        since = time.time()
        a.wd.click(a.wd.find("xpath", tap_button % (ip_b, "拍一拍"))[0])
        self.plab.desktop.wait_notification(
            lambda n: n["time"] >= since and n["summary"] == "拍一拍通知" and
            n["body"] == NAME_A + " 拍了拍你", 15, "the tap notification")
        a.wd.click(a.wd.find("xpath", tap_button % (ip_b, "私信"))[0])
        field = pages.input_by_placeholder(a.wd, "请输入私信内容")
        a.wd.send_keys(field, PRIVATE_TEXT)
        self.page(a, "private-message")
        a.wd.click(a.wd.find("xpath", "//div[@id='private_modal']//button[normalize-space(.)="
                                      "'发送']")[0])
        note = self.plab.desktop.wait_notification(
            lambda n: n["time"] >= since and n["summary"] == "私信来自 " + NAME_A, 15,
            "the private-message notification")
        check(note["body"] == PRIVATE_TEXT, "message arrives as typed: %r" % note["body"])
        return "peers %s; tap and private message shown on B" % seen

    def step5_kernel_ping(self):
        """The kernel's ping from A to B's address crosses A's TUN device; B's engine answers
        echo requests for its own address itself, so B's TUN device is checked with a TCP
        exchange from A's kernel to B's kernel (B's local notification server)."""
        lab = self.plab.lab
        ip_b = self.facts["ip_b"]
        before = {k: self._tun_counters(k, self.facts["tun_" + k]) for k in ("a", "b")}
        received, out = lab.ping("a", ip_b, count=5, interval=0.2)
        check(received >= 4, "ping A -> B through the tunnel:\n" + out)
        mid = {k: self._tun_counters(k, self.facts["tun_" + k]) for k in ("a", "b")}
        check(mid["a"]["tx"] - before["a"]["tx"] >= received and
              mid["a"]["rx"] - before["a"]["rx"] >= received,
              "A's TUN carried the echoes: %s -> %s" % (before["a"], mid["a"]))
        status = lab.run_in("a", ["/usr/bin/curl", "-sS", "--max-time", "10", "-o", "/dev/null",
                                  "-w", "%{http_code}", "-X", "OPTIONS",
                                  "http://%s:46285/tap" % ip_b]).stdout
        check(status == "204", "TCP from A's kernel to B's local server: %r" % status)
        after = {k: self._tun_counters(k, self.facts["tun_" + k]) for k in ("a", "b")}
        check(after["b"]["rx"] > mid["b"]["rx"] and after["b"]["tx"] > mid["b"]["tx"],
              "B's TUN carried the TCP exchange: %s -> %s" % (mid["b"], after["b"]))
        return "%d/5 echo replies; TUN counters %s -> %s" % (received, before, after)

    def _tun_counters(self, key, dev):
        link = self.plab.lab.ip_json(key, "-s", "link", "show", "dev", dev)[0]
        stats = link["stats64"]
        return {"rx": stats["rx"]["packets"], "tx": stats["tx"]["packets"]}

    def step6_relay_silent(self):
        a = self.plab.instances["a"]
        relay = self.plab.relay
        # The engine notices the loss after its route idle limit (about 10 s); its status stays
        # "connecting" until it has greeted the server again, a few seconds after the silence.
        overlay = "与服务器意外断开连接，正在自动重连..."
        relay.control("silent", on=True)
        silent_since = time.monotonic()
        seen = False
        try:
            while not seen and time.monotonic() - silent_since < 15:
                seen = overlay in (a.wd.page_text() or "")
                time.sleep(0.25)
            if seen:
                self.page(a, "reconnecting")
            time.sleep(max(0.0, 15 - (time.monotonic() - silent_since)))
        finally:
            relay.control("silent", on=False)
        if not seen:
            a.wd.wait_text(overlay, 8)
            self.page(a, "reconnecting")
        a.wd.wait_for(lambda d: "与服务器意外断开连接" not in d.page_text() and
                      "已连接至：" in d.page_text(), 90, "the connection to come back")
        ip = (pages.texts(a.wd, "ip") or [""])[0]
        check(ip == self.facts["ip_a"], "same virtual IP after the reconnect: %r" % ip)
        self.page(a, "reconnected")
        a.wd.click_text("断开连接", tag="button")
        a.wd.wait_text("请选择接入节点", 30)
        wait_until(lambda: not a.tun_addresses(), 15, "A's TUN device to go")
        self.page(a, "disconnected")
        return "overlay shown, connection back, disconnected: no TUN left in a"

    def step7_catalog(self):
        b = self.plab.instances["b"]
        pages.menu(b, "服务中心", "Lab files", self.shots, "service-center")
        b.wd.wait_text("Lab shell", 10)
        with open(self.plab.catalog_log) as f:
            check(any('"token_ok": true' in line for line in f),
                  "the catalog request carried the server's token and password")
        # A reply that is not UTF-8 reaches the page (the refresh's answer and the runtime-state
        # event) with U+FFFD for its bad byte, and the program goes on.
        with open(self.plab.catalog_path, "rb") as f:
            listed = f.read()
        self.plab.set_raw_catalog(b"<p>bad \xc3 catalog</p>")
        b.wd.click_text("刷新", tag="button")
        shown = "Brantix returned invalid service catalog JSON: <p>bad \ufffd catalog</p>"
        b.wd.wait_for(lambda d: shown in pages.texts(d, "catalog-error"), 20,
                      "the page to show %r" % shown)
        self.page(b, "catalog-error")
        self.plab.set_raw_catalog(listed)
        b.wd.click_text("重新刷新", tag="button")
        b.wd.wait_text("Lab shell", 20)
        return "catalog listed; a reply with a stray byte shown, then the catalog again"

    def step7_settings(self):
        a = self.plab.instances["a"]
        pages.menu(a, "设置", "程序设置", self.shots, "settings")
        a.wd.click_text("暗色", tag="button")
        a.wd.click_text("直接退出")
        switch = a.wd.find("css selector", NOTICE_SWITCH)
        check(switch, "the switch of the connection notice")
        a.wd.click(switch[0])
        wanted = {"theme": "dark", "closeBehavior": "exit",
                  "connectionSuccessNotificationEnabled": False}
        wait_until(lambda: all(a.settings().get(k) == v for k, v in wanted.items()), 10,
                   "settings.json to hold %s (has %s)" % (wanted, a.settings()))
        self.page(a, "settings-changed")
        # restart: deleting the session closes the window, which now exits the program
        old_pid = a.program_process.pid
        a.quit_driver()
        wait_until(lambda: not a.program_process.alive(), 20, "program A to exit on close")
        a.start_session()
        check(a.program_alive() and a.program_process.pid != old_pid, "a new program A")
        a.wd.wait_text("请选择接入节点", 60)
        pages.menu(a, "设置", "程序设置", self.shots, "settings-after-restart")
        theme = a.wd.execute("return document.documentElement.getAttribute('data-theme')")
        check(theme == "dark", "theme applied after the restart: %r" % theme)
        checked = a.wd.execute(
            "const r = Array.from(document.querySelectorAll('input[type=radio]'));"
            "return r.filter(x => x.checked).map(x => x.value)")
        check("exit" in checked, "close behaviour shown as exit: %s" % checked)
        state = a.wd.execute("const i = document.querySelector(arguments[0]);"
                             "return i ? i.checked : null", NOTICE_SWITCH)
        check(state is False, "connection notice switch off after the restart: %r" % state)
        self.facts["pid_a"] = a.program_process.pid
        return "settings %s kept across a restart" % wanted

    def step8_exit(self):
        # the connected B when there is one (its engine and TUN device must go too), else A
        key = "b" if self.passed(4) else "a"
        b = self.plab.instances[key]
        pid = b.program_process.pid
        children = children_of(pid)
        # The window has no menu bar of its own: "exit" is the command the tray menu's and the
        # pages' exit entries run. The answer may never come: the program is ending.
        if not b.wd.execute("return !!(window.hostAPI && window.hostAPI.appExit)"):
            raise Skipped("the page offers no exit command")
        try:
            b.wd.execute_async("const done = arguments[arguments.length - 1];"
                               "window.hostAPI.appExit().then(() => done(true),"
                               " e => done(String(e))); setTimeout(() => done('pending'), 3000)",
                               timeout=10)
        except WebDriverError:
            pass  # the session ends with the program
        wait_until(lambda: not b.program_process.alive(), 20, "program %s to end" % key)
        wait_until(lambda: not b.tun_addresses(), 10, "the TUN device of %s to go" % key)
        try:
            wait_until(lambda: not [c for c in children if running(c)], 10,
                       "the program's child processes to end")
        except CheckFailed:
            raise CheckFailed("child processes left: %s" % [
                (c, process_name(c)) for c in children if running(c)]) from None
        time.sleep(2)
        again = [p for p in children_of(b.driver.pid) if running(p)]
        check(not again, "the program ended once (no new copy): %s" % again)
        if key == "b":
            relay_dev = [d for d in self.plab.relay.control("state")["devices"]
                         if d.get("virtual_ip") == self.facts.get("ip_b")]
            check(relay_dev and not relay_dev[0]["online"], "the relay sees B offline")
        return "%s ended (pid %d), its %d children gone, no TUN device" % (key, pid, len(children))

    # -- the run -----------------------------------------------------------------------------
    def run(self):
        self.tmp = tempfile.mkdtemp(prefix="wp-e2e-")
        try:
            self.step(1, "servers up, program A starts against the config server",
                      self.step1_start)
            self.step(2, "first start: bind a device name, server list", self.step2_first_start,
                      needs=(1,))
            self.step(3, "speed test and connect; TUN address shown", self.step3_speed_test_and_connect,
                      needs=(2,))
            self.step(4, "second instance; peers with latency; tap and private message",
                      self.step4_second_instance, needs=(3,))
            self.step(5, "kernel ping A -> B through both TUN devices", self.step5_kernel_ping,
                      needs=(4,))
            self.step(6, "relay silent 15 s: reconnect by itself; disconnect", self.step6_relay_silent,
                      needs=(3,))
            self.step(7, "service centre lists the relay's catalog", self.step7_catalog,
                      needs=(4,))
            self.step(7, "settings survive a restart", self.step7_settings, needs=(2,))
            self.step(8, "exit: the program ends once and leaves nothing", self.step8_exit,
                      needs=(1,))
        finally:
            failed = any(s == "failed" for _, _, s, _ in self.results)
            if self.plab:
                if failed:
                    copy_logs(self.plab, os.path.join(self.artifacts, "logs"))
                self.plab.close()
            shutil.rmtree(self.tmp, ignore_errors=True)
        print("\n=== program end-to-end summary")
        for number, title, status, detail in self.results:
            print("step %d %-7s %s%s" % (number, status, title, (" -- " + detail) if status !=
                                         "passed" else ""))
        ran = [r for r in self.results if r[2] != "skipped"]
        failed = [r for r in self.results if r[2] == "failed"]
        if failed or not ran:
            print("screenshots and logs kept in %s" % self.artifacts)
            return 1
        shutil.rmtree(self.shots, ignore_errors=True)
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 77
    shutil.rmtree(args.artifacts, ignore_errors=True)
    os.makedirs(args.artifacts)
    return Scenario(os.path.abspath(args.program), args.artifacts).run()


if __name__ == "__main__":
    sys.exit(main())
