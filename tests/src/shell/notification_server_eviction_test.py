#!/usr/bin/python3
"""Hostile hosts that may not post to the local notification server try to push out the
connections of a peer that may: hundreds of connections from test-host addresses (198.18.x) that
each send a byte and then hold, and a stream of new ones opened as fast as the host can. Every
tap of the overlay peer (172.23.x) sent meanwhile must still be answered. Runs the server's probe
in a network namespace of its own; needs root (exit status 77 without it)."""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

PROBE = None
PORT = 46285
SERVER = "172.23.0.1"
PEER = "172.23.0.2"
# Disallowed sources: enough of them to fill every place the server has.
HOSTILE = [f"198.18.0.{i}" for i in range(1, 17)]
CHURNERS = [f"198.18.1.{i}" for i in range(1, 65)]
TAP = b'{"device_name":"desk-2"}'
REQUEST = (b"POST /tap HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
           % (len(TAP), TAP))


def connect(source, timeout=2.0):
    sock = socket.socket()
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect((SERVER, PORT))
    return sock


class Flood:
    """Holders that sent one byte of a request, and threads that keep opening more of them."""

    def __init__(self, seconds):
        self.until = time.monotonic() + seconds
        self.held = []
        self.lock = threading.Lock()
        for source in HOSTILE:
            for _ in range(32):
                self.hold(source)
        self.threads = [threading.Thread(target=self.churn, args=(k,)) for k in range(4)]
        for thread in self.threads:
            thread.start()

    def hold(self, source):
        try:
            sock = connect(source)
            sock.send(b"P")
        except OSError:
            return
        with self.lock:
            self.held.append(sock)
            if len(self.held) > 2000:
                self.held.pop(0).close()

    def churn(self, k):
        n = 0
        while time.monotonic() < self.until:
            self.hold(CHURNERS[(k * 16 + n) % len(CHURNERS)])
            n += 1

    def close(self):
        self.until = 0
        for thread in self.threads:
            thread.join()
        with self.lock:
            for sock in self.held:
                sock.close()


def tap_status():
    try:
        sock = connect(PEER, timeout=5.0)
        sock.sendall(REQUEST)
        head = sock.recv(64)
        sock.close()
        return head.split(b"\r\n")[0].decode(errors="replace")
    except OSError as e:
        return repr(e)


class HostileChurn(unittest.TestCase):
    def setUp(self):
        self.log = open(f"/tmp/notify-eviction-{os.getpid()}.err", "w+")
        self.probe = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                      stderr=self.log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.log.seek(0)
            if "probe ready" in self.log.read():
                break
            time.sleep(0.05)

    def tearDown(self):
        self.probe.stdin.close()
        try:
            self.probe.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.probe.kill()
            self.probe.wait()
        self.log.close()
        os.unlink(self.log.name)

    def test_disallowed_hosts_cannot_push_out_an_allowed_peer(self):
        self.assertTrue(tap_status().endswith(" 200 OK"), "the server answers before the flood")
        flood = Flood(seconds=8)
        try:
            answers = []
            while time.monotonic() < flood.until - 1 and len(answers) < 200:
                answers.append(tap_status())
                time.sleep(0.02)
        finally:
            flood.close()
        refused = [a for a in answers if not a.endswith(" 200 OK")]
        self.assertGreater(len(answers), 20)
        self.assertEqual(refused, [], f"{len(refused)} of {len(answers)} taps lost")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--inside", action="store_true")
    args, rest = parser.parse_known_args()
    if not args.inside:
        if os.geteuid() != 0:
            print("needs root for a network namespace")
            return 77
        ns = f"notify-evict-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", ns], check=True)
        try:
            inside = ["ip", "netns", "exec", ns]
            subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True)
            for address in [SERVER, PEER] + HOSTILE + CHURNERS:
                subprocess.run(inside + ["ip", "addr", "add", f"{address}/32", "dev", "lo"],
                               check=True)
            return subprocess.run(inside + ["/usr/bin/python3", __file__, "--inside", "--probe",
                                            args.probe] + rest).returncode
        finally:
            subprocess.run(["ip", "netns", "del", ns], check=False)
    global PROBE
    PROBE = args.probe
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
