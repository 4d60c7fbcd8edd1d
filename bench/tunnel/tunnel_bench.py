#!/usr/bin/python3
"""Throughput through the tunnel, side by side with peer VPNs, in network namespaces (root).

Layout: a server namespace and two client namespaces (a, b) on a bridge in a hub namespace,
underlay 198.18.0.0/24 (server .1, a .2, b .3), no route out. Each setup puts a tunnel between a
and b with overlay addresses 172.23.0.2 (a) and 172.23.0.3 (b), /24, MTU 1420, then iperf3 runs
from a to b (one and four TCP streams, both directions), several times each:

    veth            plain underlay between a and b, no tunnel (upper bound)
    wireguard-go    userspace WireGuard (the kernel here has no WireGuard module), direct
    nebula          Nebula, direct between a and b (static host map, no lighthouse)
    tinc            tinc 1.0 in router mode, direct, its default cipher
    engine-relay    lyr-probe in a and b, every packet relayed by fast_relay in the server
                    namespace (server encryption off; peer cipher ChaCha20-Poly1305, LZ4 on)
    engine-direct   lyr-probe over a punched direct path (pending until hole punching lands)
    relay-alone     fast_relay with its own load client (a -> server -> a), no engine: shows the
                    fixture is not the limit

Reported per setup, streams and direction: Gbit/s received by iperf3, CPU seconds per GB
(1e9 bytes) of the tunnel processes on the sending side, the receiving side and the relay, and
the resident memory (VmRSS, and the peak VmHWM) of the tunnel process, each the median of the runs.

Usage: /usr/bin/python3 tunnel_bench.py --build BUILD_DIR [--probe PATH] [--runs 3]
           [--seconds 5] [--only veth,nebula,...] [--json OUT] [--markdown OUT] [--direct]

Every namespace and process made here is removed by its own name or pid when the run ends, also
on failure or SIGINT/SIGTERM; every wait is bounded.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "/sbin/ip"
IPERF = "/usr/bin/iperf3"
PING = "/usr/bin/ping"
CLK_TCK = os.sysconf("SC_CLK_TCK")

UNDERLAY = {"srv": "198.18.0.1", "a": "198.18.0.2", "b": "198.18.0.3"}
OVERLAY = {"a": "172.23.0.2", "b": "172.23.0.3"}
OVERLAY_GATEWAY = "172.23.0.1"
OVERLAY_NETMASK = "255.255.255.0"
MTU = 1420
RELAY_PORT = 29872
TOKEN = "bench-token"
PASSWORD = "bench-password"
ALL_SETUPS = ["veth", "wireguard-go", "nebula", "tinc", "engine-relay", "engine-direct",
              "relay-alone"]


class Failed(Exception):
    pass


def run(argv, timeout=30, check=True, stdin=subprocess.DEVNULL, env=None):
    out = subprocess.run(argv, stdin=stdin, capture_output=True, text=True, timeout=timeout,
                         env=env)
    if check and out.returncode != 0:
        raise Failed("%s -> %d: %s" % (" ".join(argv), out.returncode,
                                       (out.stderr or out.stdout).strip()[-800:]))
    return out


def wait_until(predicate, timeout, what, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        if time.monotonic() >= deadline:
            raise Failed("timed out after %.0fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def cpu_seconds(pid):
    """User + system CPU time of a whole process (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def memory_kib(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


class Process:
    """A child in its own session, ended by its pid (TERM, then KILL)."""

    def __init__(self, argv, name, log_path, env=None):
        self.name = name
        self.log = open(log_path, "wb")
        # stdin stays an open pipe: lyr-probe stops at the end of its input.
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, start_new_session=True, env=env)
        self.log_path = log_path

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def readline(self, timeout):
        """One stdout line within `timeout` seconds, or None."""
        import select
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().decode("utf-8", "replace") if ready else None

    def end(self, grace=5.0):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.log.close()
        return self.proc.returncode

    def log_tail(self, n=20):
        try:
            with open(self.log_path, "rb") as f:
                return b"\n".join(f.read().splitlines()[-n:]).decode("utf-8", "replace")
        except OSError:
            return ""


class Lab:
    def __init__(self, tmpdir):
        self.tmpdir = tmpdir
        self.tag = "lyrb%d" % os.getpid()
        self.namespaces = []
        self.processes = []

    def ns(self, key):
        return "%s-%s" % (self.tag, key)

    def _add_ns(self, key):
        name = self.ns(key)
        run([IP, "netns", "add", name])
        self.namespaces.append(name)
        run([IP, "-n", name, "link", "set", "lo", "up"])
        return name

    def build(self):
        hub = self._add_ns("hub")
        run([IP, "-n", hub, "link", "add", "br0", "type", "bridge"])
        run([IP, "-n", hub, "link", "set", "br0", "up"])
        for key in ("srv", "a", "b"):
            name = self._add_ns(key)
            port = "p-" + key
            run([IP, "-n", hub, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                 "netns", name])
            run([IP, "-n", hub, "link", "set", port, "master", "br0"])
            run([IP, "-n", hub, "link", "set", port, "up"])
            run([IP, "-n", name, "addr", "add", UNDERLAY[key] + "/24", "dev", "eth0"])
            run([IP, "-n", name, "link", "set", "eth0", "up"])
        for key in ("a", "b"):
            # No IPv6 chatter on the tunnels (router solicitations into TUN devices).
            run([IP, "netns", "exec", self.ns(key), "sysctl", "-qw",
                 "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"])
        wait_until(lambda: self.ping("a", UNDERLAY["b"]), 10, "the underlay")

    def argv(self, key, argv):
        return [IP, "netns", "exec", self.ns(key)] + argv

    def run_in(self, key, argv, timeout=30, check=True, env=None):
        return run(self.argv(key, argv), timeout=timeout, check=check, env=env)

    def start(self, key, argv, name, env=None):
        p = Process(self.argv(key, argv), name, os.path.join(self.tmpdir, name + ".log"), env=env)
        self.processes.append(p)
        return p

    def stop(self, process):
        if process in self.processes:
            self.processes.remove(process)
        return process.end()

    def ping(self, key, address):
        return self.run_in(key, [PING, "-c", "1", "-W", "1", address], timeout=5,
                           check=False).returncode == 0

    def links(self, key):
        out = run([IP, "-n", self.ns(key), "-j", "link", "show"])
        return [l["ifname"] for l in json.loads(out.stdout or "[]")]

    def close(self):
        for p in reversed(self.processes):
            try:
                p.end()
            except Exception as err:  # keep cleaning up the rest
                print("cleanup: %s: %s" % (p.name, err), file=sys.stderr)
        self.processes.clear()
        for name in reversed(self.namespaces):
            run([IP, "netns", "delete", name], check=False)
        self.namespaces.clear()


# ------------------------------------------------------------------------------------- setups
#
# A setup starts its tunnel and returns {"a": Process, "b": Process, "relay": Process or None};
# the caller waits for the overlay ping and stops the processes afterwards.


def overlay_up_script(path, key):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n%s addr add %s/24 dev $INTERFACE\n%s link set $INTERFACE mtu %d up\n"
                % (IP, OVERLAY[key], IP, MTU))
    os.chmod(path, 0o755)


def setup_wireguard(lab, work, args):
    keys = {}
    for key in ("a", "b"):
        private = run(["/usr/bin/wg", "genkey"]).stdout.strip()
        public = subprocess.run(["/usr/bin/wg", "pubkey"], input=private, capture_output=True,
                                text=True, timeout=10, check=True).stdout.strip()
        path = os.path.join(work, "wg-%s.key" % key)
        with open(path, "w") as f:
            f.write(private + "\n")
        os.chmod(path, 0o600)
        keys[key] = (path, public)
    env = dict(os.environ, WG_PROCESS_FOREGROUND="1",
               WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
    procs = {}
    for key, other in (("a", "b"), ("b", "a")):
        # One name per side: the control sockets of both live in the same /var/run/wireguard.
        dev = "wg" + key + lab.tag[-6:]
        procs[key] = lab.start(key, ["/usr/bin/wireguard-go", "-f", dev], "wireguard-go-" + key,
                               env=env)
        wait_until(lambda k=key, d=dev: d in lab.links(k), 10, dev + " in " + key)
        lab.run_in(key, ["/usr/bin/wg", "set", dev, "private-key", keys[key][0], "listen-port",
                         "51820", "peer", keys[other][1], "allowed-ips", OVERLAY[other] + "/32",
                         "endpoint", UNDERLAY[other] + ":51820"])
        lab.run_in(key, [IP, "addr", "add", OVERLAY[key] + "/24", "dev", dev])
        lab.run_in(key, [IP, "link", "set", dev, "mtu", str(MTU), "up"])
    return {"a": procs["a"], "b": procs["b"], "relay": None}


def setup_nebula(lab, work, args):
    cert = "/usr/bin/nebula-cert"
    ca_crt, ca_key = os.path.join(work, "ca.crt"), os.path.join(work, "ca.key")
    run([cert, "ca", "-name", "bench", "-out-crt", ca_crt, "-out-key", ca_key])
    procs = {}
    for key, other in (("a", "b"), ("b", "a")):
        crt, k = os.path.join(work, key + ".crt"), os.path.join(work, key + ".key")
        run([cert, "sign", "-ca-crt", ca_crt, "-ca-key", ca_key, "-name", key, "-ip",
             OVERLAY[key] + "/24", "-out-crt", crt, "-out-key", k])
        config = os.path.join(work, "nebula-%s.yml" % key)
        with open(config, "w") as f:
            f.write("""pki: {ca: %s, cert: %s, key: %s}
static_host_map: {"%s": ["%s:4242"]}
lighthouse: {am_lighthouse: false, hosts: []}
listen: {host: %s, port: 4242}
punchy: {punch: false}
relay: {am_relay: false, use_relays: false}
tun: {disabled: false, dev: nebula1, mtu: %d}
logging: {level: warning, format: text}
firewall:
  outbound: [{port: any, proto: any, host: any}]
  inbound: [{port: any, proto: any, host: any}]
""" % (ca_crt, crt, k, OVERLAY[other], UNDERLAY[other], UNDERLAY[key], MTU))
        procs[key] = lab.start(key, ["/usr/bin/nebula", "-config", config], "nebula-" + key)
    return {"a": procs["a"], "b": procs["b"], "relay": None}


def setup_tinc(lab, work, args):
    procs = {}
    dirs = {}
    for key in ("a", "b"):
        d = os.path.join(work, "tinc-" + key)
        os.makedirs(os.path.join(d, "hosts"))
        dirs[key] = d
        with open(os.path.join(d, "tinc.conf"), "w") as f:
            f.write("Name = %s\nAddressFamily = ipv4\nDevice = /dev/net/tun\nMode = router\n"
                    "BindToAddress = %s\n%s" % (key, UNDERLAY[key],
                                                 "ConnectTo = b\n" if key == "a" else ""))
        with open(os.path.join(d, "hosts", key), "w") as f:
            f.write("Address = %s\nSubnet = %s/32\n" % (UNDERLAY[key], OVERLAY[key]))
        overlay_up_script(os.path.join(d, "tinc-up"), key)
        run(["/usr/sbin/tincd", "-c", d, "-K2048"], timeout=60)
    for key, other in (("a", "b"), ("b", "a")):
        shutil.copy(os.path.join(dirs[other], "hosts", other),
                    os.path.join(dirs[key], "hosts", other))
    for key in ("b", "a"):
        procs[key] = lab.start(key, ["/usr/sbin/tincd", "-c", dirs[key], "-D", "--pidfile",
                                     os.path.join(dirs[key], "pid")], "tinc-" + key)
    return {"a": procs["a"], "b": procs["b"], "relay": None}


def start_relay(lab, args):
    relay = lab.start("srv", [args.fast_relay, "serve", "--listen",
                              "%s:%d" % (UNDERLAY["srv"], RELAY_PORT), "--token", TOKEN,
                              "--gateway", OVERLAY_GATEWAY, "--netmask", OVERLAY_NETMASK,
                              "--lifetime", "3600"], "fast_relay")
    line = relay.readline(10)
    if not line or not line.startswith("ready"):
        raise Failed("fast_relay did not start: %s" % relay.log_tail())
    return relay


def setup_engine(lab, work, args, policy):
    relay = start_relay(lab, args)
    procs = {}
    for key in ("a", "b"):
        procs[key] = lab.start(key, [args.probe, "--server", "%s:%d" % (UNDERLAY["srv"],
                                                                          RELAY_PORT),
                                     "--token", TOKEN, "--password", PASSWORD,
                                     "--device-id", "bench-" + key, "--name", "bench-" + key,
                                     "--no-server-encrypt", "--policy", policy,
                                     "--mtu", str(MTU), "--ip", OVERLAY[key], "--stun",
                                     "%s:3478" % UNDERLAY["srv"]], "lyr-probe-" + key)
    return {"a": procs["a"], "b": procs["b"], "relay": relay}


def direct_path_pending(args):
    """Why the direct-path run cannot be made yet, or None once it can.

    The hook for hole punching: once punching is on main, lyr-probe with --policy p2p opens a
    direct path between a and b; run with --direct to measure it (the script then also checks
    that the relay carried almost nothing of the iperf3 traffic).
    """
    if not args.direct:
        return "pending: hole punching has not landed (run with --direct once it has)"
    return None


SETUPS = {
    "wireguard-go": setup_wireguard,
    "nebula": setup_nebula,
    "tinc": setup_tinc,
    "engine-relay": lambda lab, work, args: setup_engine(lab, work, args, "relay"),
    "engine-direct": lambda lab, work, args: setup_engine(lab, work, args, "p2p"),
}


# ------------------------------------------------------------------------------------- iperf3


def iperf_once(lab, streams, reverse, seconds, target, procs):
    """One iperf3 run from a to `target` (in b); returns the measured row."""
    watched = {side: p for side, p in procs.items() if p is not None}
    before = {side: cpu_seconds(p.pid) for side, p in watched.items()}
    argv = [IPERF, "-c", target, "-t", str(seconds), "-P", str(streams), "-J", "-O", "1"]
    if reverse:
        argv.append("-R")
    out = lab.run_in("a", argv, timeout=seconds + 30, check=False)
    after = {side: cpu_seconds(p.pid) for side, p in watched.items()}
    try:
        result = json.loads(out.stdout)
    except ValueError:
        raise Failed("iperf3 gave no JSON: %s" % (out.stderr or out.stdout)[-400:])
    if "error" in result:
        raise Failed("iperf3: %s" % result["error"])
    end = result["end"]
    received = end["sum_received"]
    gb = received["bytes"] / 1e9
    # Seconds of the omitted warm-up are not in the byte count but are in the CPU times: scale.
    total_seconds = received["seconds"] + 1
    cpu = {side: (after[side] - before[side]) * received["seconds"] / total_seconds
           for side in watched}
    sender, receiver = ("b", "a") if reverse else ("a", "b")
    row = {"gbit_s": received["bits_per_second"] / 1e9, "gb": gb}
    if sender in cpu:
        row["cpu_s_per_gb_sender"] = cpu[sender] / gb if gb else None
    if receiver in cpu:
        row["cpu_s_per_gb_receiver"] = cpu[receiver] / gb if gb else None
    if "relay" in cpu:
        row["cpu_s_per_gb_relay"] = cpu["relay"] / gb if gb else None
    row["retransmits"] = end.get("sum_sent", {}).get("retransmits")
    return row


def median_row(rows):
    out = {}
    for key in rows[0]:
        values = [r[key] for r in rows if r.get(key) is not None]
        out[key] = statistics.median(values) if values else None
    out["runs"] = len(rows)
    out["gbit_s_all"] = [round(r["gbit_s"], 3) for r in rows]
    return out


def measure(lab, name, procs, target, args, results):
    iperf = lab.start("b", [IPERF, "-s", "-B", target], "iperf3-server-" + name)
    try:
        wait_until(lambda: lab.run_in("b", ["/usr/bin/ss", "-ltn"], check=False).stdout.find(
            target + ":5201") >= 0, 10, "the iperf3 server")
        for streams in args.streams:
            for reverse in (False, True):
                rows = [iperf_once(lab, streams, reverse, args.seconds, target, procs)
                        for _ in range(args.runs)]
                row = median_row(rows)
                row.update(setup=name, streams=streams, direction="b->a" if reverse else "a->b")
                for side in ("a", "b"):
                    p = procs.get(side)
                    if p is not None and p.alive():
                        mem = memory_kib(p.pid)
                        row["rss_mib_" + side] = mem.get("VmRSS", 0) / 1024
                        row["peak_rss_mib_" + side] = mem.get("VmHWM", 0) / 1024
                results.append(row)
                print(format_row(row), flush=True)
    finally:
        lab.stop(iperf)


def run_setup(lab, work, name, args, results):
    if name == "veth":
        measure(lab, name, {}, UNDERLAY["b"], args, results)
        return
    if name == "relay-alone":
        relay = start_relay(lab, args)
        try:
            for size in (1400, 512):
                rows = []
                for _ in range(args.runs):
                    before = cpu_seconds(relay.pid)
                    out = lab.run_in("a", [args.fast_relay, "load", "--server",
                                           "%s:%d" % (UNDERLAY["srv"], RELAY_PORT), "--token",
                                           TOKEN, "--seconds", str(args.seconds), "--size",
                                           str(size)], timeout=args.seconds + 30)
                    load = json.loads(out.stdout.strip().splitlines()[-1])
                    gb = load["received"] * size / 1e9
                    rows.append({"gbit_s": load["gbit_per_s"], "gb": gb,
                                 "cpu_s_per_gb_relay": (cpu_seconds(relay.pid) - before) / gb,
                                 "packets_per_s": load["packets_per_s"]})
                row = median_row(rows)
                row.update(setup=name, streams=1, direction="a->srv->a %dB" % size)
                results.append(row)
                print(format_row(row), flush=True)
        finally:
            lab.stop(relay)
        return
    if name == "engine-direct":
        reason = direct_path_pending(args)
        if reason:
            results.append({"setup": name, "skipped": reason})
            print("%-14s %s" % (name, reason), flush=True)
            return
    if name.startswith("engine") and not (args.probe and os.access(args.probe, os.X_OK)):
        reason = "pending: lyr-probe not found (--probe)"
        results.append({"setup": name, "skipped": reason})
        print("%-14s %s" % (name, reason), flush=True)
        return
    work_dir = os.path.join(work, name)
    os.makedirs(work_dir)
    started = len(lab.processes)
    try:
        procs = SETUPS[name](lab, work_dir, args)

        def up():
            for p in procs.values():
                if p is not None and not p.alive():
                    raise Failed("%s ended: %s" % (p.name, p.log_tail()))
            return lab.ping("a", OVERLAY["b"])
        wait_until(up, 40, "the %s overlay from a to b" % name, interval=0.5)
        measure(lab, name, procs, OVERLAY["b"], args, results)
    finally:
        # Everything this setup started, also when it failed half-way.
        for p in list(reversed(lab.processes[started:])):
            lab.stop(p)


# ------------------------------------------------------------------------------------ reports


def fmt(value, digits=2):
    return "-" if value is None else ("%.*f" % (digits, value))


def format_row(row):
    if "skipped" in row:
        return "%-14s %s" % (row["setup"], row["skipped"])
    return "%-14s %-16s P=%d  %7s Gbit/s  cpu s/GB: send %s recv %s relay %s  rss a/b MiB %s/%s" % (
        row["setup"], row["direction"], row["streams"], fmt(row["gbit_s"], 3),
        fmt(row.get("cpu_s_per_gb_sender")), fmt(row.get("cpu_s_per_gb_receiver")),
        fmt(row.get("cpu_s_per_gb_relay")), fmt(row.get("rss_mib_a"), 1),
        fmt(row.get("rss_mib_b"), 1))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def markdown(results, args):
    lines = ["| setup | direction | streams | Gbit/s (median) | runs (Gbit/s) | CPU s/GB sender "
             "| CPU s/GB receiver | CPU s/GB relay | RSS MiB a / b (peak) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        if "skipped" in r:
            lines.append("| %s | %s | | | | | | | |" % (r["setup"], r["skipped"]))
            continue
        rss = "-"
        if r.get("rss_mib_a") is not None:
            rss = "%.1f / %.1f (%.1f / %.1f)" % (r["rss_mib_a"], r["rss_mib_b"],
                                                 r["peak_rss_mib_a"], r["peak_rss_mib_b"])
        lines.append("| %s | %s | %d | %s | %s | %s | %s | %s | %s |" % (
            r["setup"], r["direction"], r["streams"], fmt(r["gbit_s"], 3),
            " ".join("%.2f" % v for v in r["gbit_s_all"]), fmt(r.get("cpu_s_per_gb_sender")),
            fmt(r.get("cpu_s_per_gb_receiver")), fmt(r.get("cpu_s_per_gb_relay")), rss))
    lines.append("")
    lines.append("%d runs of %d s each (medians), MTU %d on every tunnel, %d CPUs, load average "
                 "%s at the start and %s at the end." % (args.runs, args.seconds, MTU,
                                                         os.cpu_count(), args.load_start,
                                                         load_average()))
    return "\n".join(lines) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build", "release"))
    parser.add_argument("--probe", help="lyr-probe (default BUILD/tools/lyr-probe/lyr-probe)")
    parser.add_argument("--fast-relay", help="fast_relay (default BUILD/bench/fast_relay)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--streams", default="1,4")
    parser.add_argument("--only", default=",".join(ALL_SETUPS))
    parser.add_argument("--direct", action="store_true",
                        help="measure the engine over a punched direct path")
    parser.add_argument("--json", help="write the results here")
    parser.add_argument("--markdown", help="write the table here")
    args = parser.parse_args()
    args.streams = [int(s) for s in args.streams.split(",")]
    args.probe = args.probe or os.path.join(args.build, "tools", "lyr-probe", "lyr-probe")
    args.fast_relay = args.fast_relay or os.path.join(args.build, "bench", "fast_relay")
    only = [s for s in args.only.split(",") if s]
    unknown = [s for s in only if s not in ALL_SETUPS]
    if unknown:
        parser.error("unknown setups: %s" % ", ".join(unknown))
    if os.geteuid() != 0:
        parser.error("needs root (network namespaces)")
    if args.runs < 1 or args.seconds < 2 or args.seconds > 60:
        parser.error("--runs >= 1 and --seconds in 2..60")

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, on_signal)

    args.load_start = load_average()
    results = []
    failures = []
    with tempfile.TemporaryDirectory(prefix="lyr-tunnel-bench-") as tmp:
        lab = Lab(tmp)
        try:
            lab.build()
            for name in only:
                try:
                    run_setup(lab, tmp, name, args, results)
                except (Failed, subprocess.TimeoutExpired) as err:
                    failures.append("%s: %s" % (name, err))
                    results.append({"setup": name, "skipped": "FAILED: %s" % err})
                    print("%-14s FAILED: %s" % (name, err), flush=True)
                for key in ("a", "b"):
                    left = [l for l in lab.links(key) if l not in ("lo", "eth0")]
                    if left:
                        raise Failed("%s left interfaces in %s: %s" % (name, key, left))
        finally:
            lab.close()
    table = markdown(results, args)
    print()
    print(table)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": args.runs, "seconds": args.seconds, "mtu": MTU,
                       "cpus": os.cpu_count(), "results": results}, f, indent=1)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(table)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
