#!/usr/bin/python3
"""The local notification server under hostile peers, side by side with the same server at rest.

As root: the server probe (vek-notification-server-probe, as the program runs the server) in a
network namespace of its own with loopback and 172.23.0.1 (allowed) and 198.18.0.1 (refused) on
lo; the peers are tests/src/shell/hostile_peers.py. Reported:

- tap answer time from 127.0.0.1 (median of --taps), at rest and with 1,000 idle and 64
  dripping connections open from both addresses, and the ratio;
- the probe's VmRSS at rest and after 1,000 hostile requests of each kind (Brotli body, chunked
  body past the cap, dripping head, idle connection) from each address, and its VmHWM;
- the time the probe takes to stop (stdin closed: the server's stop, then the exit) with no peer
  and with 32 dripping peers connected, and the ratio.

    cmake --build build/release --target vek-notification-server-probe
    /usr/bin/python3 bench/notification_server_bench.py \
        --probe build/release/tests/src/shell/vek-notification-server-probe
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "src", "shell", "hostile_peers.py")
NS = f"bench-notify-{os.getpid()}"
HOSTILE, ALLOWED = "198.18.0.1", "172.23.0.1"


def sh(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw)


def peers(command, argument):
    out = sh("ip", "netns", "exec", NS, "/usr/bin/python3", PEERS, command,
             json.dumps(argument)).stdout
    return json.loads(out.strip().splitlines()[-1])


class Probe:
    def __init__(self, probe, port):
        # Its log goes to a file: a pipe nobody reads would stall it once full.
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(["ip", "netns", "exec", NS, probe, str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=self.log, text=True)
        deadline = time.time() + 10
        while time.time() < deadline:
            self.log.seek(0)
            if "probe ready" in self.log.read():
                return
            time.sleep(0.05)
        sys.exit("the probe did not start")

    def kib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

    def stop_seconds(self):
        started = time.time()
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        return time.time() - started


def tap_median(port, taps, flood):
    times = []
    for _ in range(taps):
        if flood:
            got = peers("flood", {"idle": [[HOSTILE, 500], [ALLOWED, 500]],
                                  "drip": [[HOSTILE, 32], [ALLOWED, 32]],
                                  "tap_source": "127.0.0.1", "port": port})
        else:
            got = peers("flood", {"idle": [], "drip": [], "tap_source": "127.0.0.1",
                                  "port": port})
        if got["status"] != 200:
            sys.exit(f"tap failed: {got}")
        times.append(got["seconds"])
    return statistics.median(times)


def stop_with(probe_path, port, drippers):
    probe = Probe(probe_path, port)
    holder = None
    if drippers:
        holder = subprocess.Popen(
            ["ip", "netns", "exec", NS, "/usr/bin/python3", PEERS, "hold",
             json.dumps({"drip": [[HOSTILE, drippers // 2], [ALLOWED, drippers // 2]],
                         "seconds": 60, "port": port})], stdout=subprocess.PIPE, text=True)
        holder.stdout.readline()
        time.sleep(0.5)
    seconds = probe.stop_seconds()
    if holder:
        holder.kill()
        holder.wait()
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--taps", type=int, default=5)
    parser.add_argument("--count", type=int, default=1000)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root for a network namespace")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))  # still removes the namespace
    sh("ip", "netns", "add", NS)
    try:
        sh("ip", "netns", "exec", NS, "ip", "link", "set", "lo", "up")
        for address in (ALLOWED, HOSTILE):
            sh("ip", "netns", "exec", NS, "ip", "addr", "add", f"{address}/32", "dev", "lo")
        probe = Probe(args.probe, 46285)
        rest = tap_median(46285, args.taps, flood=False)
        flooded = tap_median(46285, args.taps, flood=True)
        before = probe.kib("VmRSS")
        for kind in ("brotli", "chunked", "drip", "idle"):
            for source in (HOSTILE, ALLOWED):
                peers("rounds", {"kind": kind, "source": source, "count": args.count})
        after, peak = probe.kib("VmRSS"), probe.kib("VmHWM")
        probe.stop_seconds()
        quiet = statistics.median(stop_with(args.probe, 46286, 0) for _ in range(3))
        slow = statistics.median(stop_with(args.probe, 46286, 32) for _ in range(3))
    finally:
        subprocess.run(["ip", "netns", "del", NS], check=False)
    load = os.getloadavg()[0]
    print(f"machine load (1 min): {load:.2f}")
    print(f"tap answer, median of {args.taps}: {rest * 1000:.1f} ms at rest, "
          f"{flooded * 1000:.1f} ms with 1,064 idle/dripping connections "
          f"(x{flooded / rest:.2f})")
    print(f"VmRSS: {before} KiB at rest, {after} KiB after {8 * args.count} hostile requests "
          f"(+{after - before} KiB); VmHWM {peak} KiB")
    print(f"stop and exit, median of 3: {quiet:.2f} s with no peer, {slow:.2f} s with 32 dripping "
          f"peers (x{slow / quiet:.2f})")


if __name__ == "__main__":
    main()
