#!/usr/bin/python3
"""Checks the whole-program lab on its own, with WebKit's MiniBrowser in place of the program:
the config server answers over HTTPS with its test CA from a client namespace, the catalog API
wants the server's token and password, the notification daemon records texts unchanged, the
WebDriver client drives a browser inside a namespace (Chinese text typed, a screenshot taken),
and closing the lab leaves no namespace and no process. Needs root; exit 77 otherwise."""

import glob
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_lab import IP, check, run  # noqa: E402
from program_lab import (CATALOG_PORT, PASSWORD, TOKEN, ProgramLab, children_of,  # noqa: E402
                         process_name, running)

MINIBROWSER = glob.glob("/usr/lib/*/webkit2gtk-4.1/MiniBrowser")
CURL = ["/usr/bin/curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}"]


def catalog_status(plab, *headers):
    argv = list(CURL)
    for h in headers:
        argv += ["-H", h]
    url = "http://%s:%d/api/services" % (plab.relay.address.split(":")[0], CATALOG_PORT)
    return plab.lab.run_in("a", argv + [url]).stdout


def main():
    if os.geteuid() != 0:
        print("needs root")
        return 77
    tmp = tempfile.mkdtemp(prefix="wp-selftest-")
    plab = ProgramLab(tmp, prefix="wps")
    pids = []
    try:
        out = plab.lab.run_in("a", CURL[:4] + ["--cacert", plab.ca_file,
                                                plab.server_url + "/configs"])
        check('"server_name": "实验节点 Lab"' in out.stdout, "config list over HTTPS: %s" %
              out.stdout)
        plain = plab.lab.run_in("a", CURL + [plab.server_url + "/configs"], check_rc=False)
        check(plain.returncode != 0, "the test CA is needed: %s" % plain.stdout)
        check(catalog_status(plab) == "401", "catalog without the server's credentials")
        check(catalog_status(plab, "X-VEK-Server-Token: " + TOKEN,
                             "X-VEK-Server-Password: wrong") == "401", "wrong password")
        check(catalog_status(plab, "X-VEK-Server-Token: " + TOKEN,
                             "X-VEK-Server-Password: " + PASSWORD) == "200", "catalog")

        text = "你好 <b>世界</b> & 再见"
        run(["/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
             "--object-path", "/org/freedesktop/Notifications", "--method",
             "org.freedesktop.Notifications.Notify", "t", "0", "", "私信来自 x", text, "[]",
             "{}", "5000"], env=dict(os.environ, **plab.desktop.env))
        note = plab.desktop.wait_notification(lambda n: n["summary"] == "私信来自 x", 5,
                                              "the recorded notification")
        check(note["body"] == text, "body unchanged: %r" % note["body"])

        if not MINIBROWSER:
            print("MiniBrowser missing: WebDriver part not checked")
            return 1
        browser = plab.start_program("a", MINIBROWSER[0])
        pids = [browser.driver.pid] + children_of(browser.driver.pid)
        wd = browser.wd
        wd.execute("document.body.innerHTML = '<input id=f>'")
        wd.send_keys(wd.find("css selector", "#f")[0], text)
        typed = wd.execute("return document.getElementById('f').value")
        check(typed == text, "typed through the driver: %r" % typed)
        shot = browser.screenshot(tmp, "page")
        with open(shot, "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", "a PNG screenshot")
        namespaces = list(plab.lab.namespaces)
    finally:
        plab.close()
    left = run([IP, "netns", "list"]).stdout
    check(not any(ns in left for ns in namespaces), "namespaces removed: %s" % left)
    left = [(p, process_name(p)) for p in pids if running(p)]
    check(not left, "driver and browser ended: %s" % left)
    print("program lab self-test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
