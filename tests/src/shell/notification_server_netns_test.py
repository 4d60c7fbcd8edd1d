#!/usr/bin/python3
"""The local notification server from other computers' point of view: curl from allowed and refused
source addresses (loopback aliases, 172.23.x and test-underlay addresses) in a network
namespace of its own, the exact CORS answers, an oversized body, a half-sent request, and a second
server on the taken port that keeps running with its warning. Hostile peers (hostile_peers.py)
from allowed and refused addresses: refused heads answered before their bodies, floods of idle
and dripping connections, memory through a thousand hostile requests of each kind, and a stop
with slow peers connected."""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

PROBE = None
NS = f"sh-notify-{os.getpid()}"
ALLOWED = ["127.0.0.1", "127.200.0.9", "172.23.0.1", "172.23.255.254"]
# Refused sources from the test underlay only; the allow-list's boundaries next to 172.23.0.0/16
# are checked by the peer-check table of the unit tests.
REFUSED = ["198.18.0.2", "198.19.255.254"]
HOSTILE = "198.18.0.1"  # a refused source of the hostile peers
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_peers.py")
CORS = [
    "access-control-allow-origin: *",
    "access-control-allow-methods: POST, OPTIONS",
    "access-control-allow-headers: Content-Type",
]


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def in_ns(*args, **kw):
    return sh("ip", "netns", "exec", NS, *args, **kw)


class Probe:
    """The probe in the namespace; its notifications (stdout) and log lines (stderr) in files."""

    def __init__(self, name, port=None):
        self.out_path = f"/tmp/{NS}-{name}.out"
        self.err_path = f"/tmp/{NS}-{name}.err"
        self.out = open(self.out_path, "w")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(["ip", "netns", "exec", NS, PROBE]
                                     + ([str(port)] if port else []),
                                     stdin=subprocess.PIPE, stdout=self.out, stderr=self.err)
        deadline = time.time() + 10
        while "probe ready" not in self.log() and time.time() < deadline:
            time.sleep(0.05)

    def log(self):
        with open(self.err_path) as f:
            return f.read()

    def memory_kib(self, field="VmRSS"):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return None

    def notifications(self):
        with open(self.out_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()
        for p in (self.out_path, self.err_path):
            os.unlink(p)


def curl(source, method, path, body=None, extra=(), port=46285):
    args = ["curl", "-s", "-i", "--max-time", "10", "--interface", source, "-X", method]
    if body is not None:
        args += ["--data-binary", body, "-H", "Content-Type: application/json"]
    args += list(extra) + [f"http://{source}:{port}{path}"]
    raw = in_ns(*args).stdout
    head, _, body_out = raw.partition("\n\n")  # text mode: CRLF reads as LF
    lines = head.split("\n")
    status = int(lines[0].split()[1])
    headers = [line for line in lines[1:]]
    return status, headers, body_out


def peers(command, argument):
    """One command of hostile_peers.py in the namespace; its JSON answer."""
    out = in_ns("/usr/bin/python3", PEERS, command, json.dumps(argument)).stdout
    return json.loads(out.strip().splitlines()[-1])


class HostilePeers:
    """Peers that try to hold or grow the server, from allowed and refused addresses (cases of
    NotificationServerNetns, on its probe). The probe writes at most five warnings of a kind in
    five minutes: the cases together send it fewer refused requests of a kind than that, a flood
    goes to a probe of its own."""

    def test_refused_peer_is_answered_on_its_head(self):
        cases = [
            ("/tap", "Content-Length: 100\r\n", "tap"),
            ("/private_message", "Transfer-Encoding: chunked\r\n", "private_message"),
            ("/tap", "Content-Encoding: br\r\nContent-Length: 841\r\n", "tap"),
        ]
        for path, headers, kind in cases:
            with self.subTest(path=path, headers=headers):
                # The head alone, no byte of the body: the answer must not wait for it.
                got = peers("ask", {"source": HOSTILE,
                                    "request": f"POST {path} HTTP/1.1\r\nHost: x\r\n{headers}\r\n"})
                self.assertEqual(got["status"], 403, got)
                self.assertIn(f"[vek_desk_client_lib::http_server][WARN] rejected {kind} "
                              f"notification from disallowed ip {HOSTILE}\n", self.probe.log())

    def test_floods_leave_a_tap_from_this_computer_answered(self):
        before = len(self.probe.notifications())
        got = peers("flood", {"idle": [[HOSTILE, 500], ["172.23.0.1", 500]],
                              "drip": [[HOSTILE, 32], ["172.23.0.1", 32]],
                              "tap_source": "127.0.0.1"})
        print(f"\ntap with {got['opened']} idle and dripping connections open: "
              f"{got['seconds']} s", file=sys.stderr)
        self.assertEqual(got["status"], 200, got)
        self.assertLess(got["seconds"], 5)  # a hang bound, not a speed figure
        self.assertEqual(self.probe.notifications()[before:],
                         [{"title": "拍一拍通知", "body": "desk-2 拍了拍你"}])

    def test_memory_and_log_stay_flat_through_hostile_requests(self):
        # A server of its own: the main probe's log keeps each refusal the other cases look for.
        port = 46287
        probe = Probe("flood", port=port)
        try:
            for _ in range(20):
                curl("127.0.0.1", "POST", "/tap", '{"device_name":"warm"}', port=port)
            before = probe.memory_kib()
            for kind in ("brotli", "chunked", "drip", "idle"):
                for source in (HOSTILE, "172.23.0.1"):
                    got = peers("rounds", {"kind": kind, "source": source, "count": 1000,
                                           "port": port})
                    self.assertEqual(got["done"], 1000)
            after = probe.memory_kib()
            print(f"\nVmRSS {before} KiB before, {after} KiB after 8000 hostile requests; "
                  f"VmHWM {probe.memory_kib('VmHWM')} KiB", file=sys.stderr)
            self.assertLess(after - before, 16 * 1024)
            status, _, _ = curl("127.0.0.1", "POST", "/tap", '{"device_name":"after"}', port=port)
            self.assertEqual(status, 200)
            probe.proc.stdin.close()
            probe.proc.wait(timeout=15)
            # Up to 2000 refused heads from the hostile host: the first few as they read, then
            # their count when the server stops; nothing else a host could fill the log with.
            # (On a loaded machine a few of the flood's connections are let go by the per-host
            # bound before their head is read: they are not refusals.)
            warnings = [line.split("]", 2)[2] for line in probe.log().splitlines()
                        if "][WARN] " in line]
            rejected = ("[vek_desk_client_lib::http_server][WARN] rejected tap notification "
                        f"from disallowed ip {HOSTILE}")
            self.assertEqual(warnings[:5], [rejected] * 5, warnings)
            self.assertEqual(len(warnings), 6, warnings)
            summary = re.fullmatch(
                r"\[vek_desk_client_lib::http_server\]\[WARN\] left out (\d+) more \"rejected tap "
                r"notification from disallowed ip\" \(at most 5 are written every 300 s\)",
                warnings[5])
            self.assertIsNotNone(summary, warnings)
            self.assertLessEqual(5 + int(summary.group(1)), 2000)
            self.assertGreaterEqual(5 + int(summary.group(1)), 1900)
        finally:
            probe.close()

    def test_stop_with_slow_peers_ends_within_the_drain_time(self):
        second = Probe("slow", port=46286)
        holder = subprocess.Popen(
            ["ip", "netns", "exec", NS, "/usr/bin/python3", PEERS, "hold",
             json.dumps({"drip": [[HOSTILE, 16], ["172.23.0.1", 16]], "seconds": 30,
                         "port": 46286})],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(json.loads(holder.stdout.readline())["ready"], 32)
            time.sleep(0.5)
            started = time.time()
            second.proc.stdin.close()
            second.proc.wait(timeout=30)
            seconds = time.time() - started
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()
            second.close()
        print(f"\nstop with 32 dripping peers: {seconds:.2f} s", file=sys.stderr)
        self.assertLess(seconds, 5)  # drains 2 s, then drops them


class NotificationServerNetns(HostilePeers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sh("ip", "netns", "add", NS)
        try:
            in_ns("ip", "link", "set", "lo", "up")
            for addr in ALLOWED[2:] + REFUSED + [HOSTILE]:
                in_ns("ip", "addr", "add", f"{addr}/32", "dev", "lo")
            cls.probe = Probe("main")
        except BaseException:
            sh("ip", "netns", "del", NS, check=False)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.probe.close()
        sh("ip", "netns", "del", NS, check=False)

    def test_sources(self):
        before = len(self.probe.notifications())
        for source in ALLOWED:
            with self.subTest(source=source):
                status, headers, body = curl(source, "POST", "/tap", '{"device_name":"desk-2"}')
                self.assertEqual((status, body), (200, ""))
                self.assertEqual([h for h in headers if h.startswith("access-control")],
                                 CORS)
                self.assertIn(f"received tap notification from desk-2 ({source})", self.probe.log())
        for source in REFUSED:
            for path, kind in (("/tap", "tap"), ("/private_message", "private_message")):
                with self.subTest(source=source, path=path):
                    status, headers, body = curl(source, "POST", path,
                                                 '{"device_name":"x","message":"m"}')
                    self.assertEqual((status, body), (403, ""))
                    self.assertTrue(set(CORS) <= set(headers))
                    self.assertIn(f"[vek_desk_client_lib::http_server][WARN] rejected {kind} "
                                  f"notification from disallowed ip {source}\n", self.probe.log())
        shown = self.probe.notifications()[before:]
        self.assertEqual(shown, [{"title": "拍一拍通知", "body": "desk-2 拍了拍你"}] * len(ALLOWED))

    def test_preflight_and_private_message(self):
        status, headers, body = curl("172.23.0.1", "OPTIONS", "/private_message", extra=(
            "-H", "Origin: http://elsewhere.example", "-H", "Access-Control-Request-Method: PUT"))
        self.assertEqual((status, body), (204, ""))
        self.assertTrue(set(CORS) <= set(headers))
        status, _, _ = curl("172.23.255.254", "POST", "/private_message",
                            '{"device_name":"laptop-7","message":"<b>hi</b> &amp;"}')
        self.assertEqual(status, 200)
        self.assertIn({"title": "私信来自 laptop-7", "body": "<b>hi</b> &amp;"},
                      self.probe.notifications())
        status, headers, _ = curl("172.23.0.1", "GET", "/tap")
        self.assertEqual(status, 405)
        self.assertFalse(any(h.startswith("access-control") for h in headers))

    def test_body_over_the_cap(self):
        big = json.dumps({"device_name": "x" * 70000})
        status, _, _ = curl("172.23.0.1", "POST", "/tap", big)
        self.assertEqual(status, 413)

    def test_half_sent_request_is_dropped_and_others_are_served(self):
        script = ("import socket,time\n"
                  "s=socket.create_connection(('172.23.0.1',46285),source_address=('172.23.0.1',0))\n"
                  "s.sendall(b'POST /tap HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 50\\r\\n\\r\\n{\"de')\n"
                  "t=time.time();d=b''\n"
                  "s.settimeout(20)\n"
                  "while True:\n"
                  "  c=s.recv(4096)\n"
                  "  if not c: break\n"
                  "  d+=c\n"
                  "print(round(time.time()-t,1), d.split(b'\\r\\n')[0].decode())\n")
        stalled = subprocess.Popen(["ip", "netns", "exec", NS, "/usr/bin/python3", "-c", script],
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        status, _, _ = curl("127.0.0.1", "POST", "/tap", '{"device_name":"meanwhile"}')
        self.assertEqual(status, 200)
        out, _ = stalled.communicate(timeout=30)
        seconds, _, first_line = out.strip().partition(" ")
        self.assertLess(float(seconds), 8.0, out)
        self.assertNotIn(" 200 ", first_line)

    def test_taken_port_keeps_the_second_copy_running_with_the_warning(self):
        second = Probe("second")
        try:
            time.sleep(0.5)
            self.assertIsNone(second.proc.poll())
            self.assertIn("[vek_desk_client_lib][WARN] failed to start local notification server: "
                          "failed to bind local notification server: Address already in use\n",
                          second.log())
            status, _, _ = curl("127.0.0.1", "POST", "/tap", '{"device_name":"still-first"}')
            self.assertEqual(status, 200)
            self.assertIn({"title": "拍一拍通知", "body": "still-first 拍了拍你"},
                          self.probe.notifications())
        finally:
            second.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    args, rest = parser.parse_known_args()
    PROBE = args.probe
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
