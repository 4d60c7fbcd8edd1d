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
    engine-direct   the same lyr-probe flags with policy "all" and the sockets on the underlay
                    interface: the peers negotiate through fast_relay and punch a direct path;
                    measured once both sides hold a direct route a heartbeat has measured
                    (up to 150 s: the first negotiation goes out about 70 s after the start)
    relay-alone     fast_relay with its own load client (a -> server -> a), no engine: shows the
                    fixture is not the limit

Reported per setup, streams and direction: Gbit/s received by iperf3, CPU seconds per GB
(1e9 bytes) of the tunnel processes on the sending side, the receiving side and the relay, and
the resident memory (VmRSS, and the peak VmHWM) of the tunnel process, each the median of the runs;
for the engine rows also the bytes fast_relay forwarded during a run as a share of the iperf3
bytes (its counters, read on SIGUSR1). A direct-path run fails when that share passes 1 % or
when either side's route is no longer the direct one after it.

Usage: /usr/bin/python3 tunnel_bench.py --build BUILD_DIR [--probe PATH] [--runs 3]
           [--seconds 5] [--only veth,nebula,...] [--json OUT] [--markdown OUT]

The lab is tests/e2e/netns_lab.py's, with namespaces named lyrb<pid>-*. Every namespace and
process made here is removed by its own name or pid when the run ends, also on failure or
SIGINT/SIGTERM; every wait is bounded.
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from netns_lab import (CLIENT_UNDERLAY, IP, SERVER_UNDERLAY, Lab, Probe, direct_route,  # noqa: E402
                       run, wait_until)
from netns_lab import CheckFailed as Failed  # noqa: E402

IPERF = "/usr/bin/iperf3"
CLK_TCK = os.sysconf("SC_CLK_TCK")

UNDERLAY = dict(CLIENT_UNDERLAY, srv=SERVER_UNDERLAY)
OVERLAY = {"a": "172.23.0.2", "b": "172.23.0.3"}
OVERLAY_GATEWAY = "172.23.0.1"
OVERLAY_NETMASK = "255.255.255.0"
MTU = 1420
RELAY_PORT = 29872
TOKEN = "bench-token"
PASSWORD = "bench-password"
# Both engine rows: no server encryption (fast_relay does not serve it), the peer cipher and the
# compression named rather than left to the defaults.
ENGINE_FLAGS = ["--no-server-encrypt", "--cipher", "chacha20_poly1305", "--compressor", "lz4"]
# The first punch negotiation goes out about 70 s after the start (no public address is known in
# the lab); the punch and the heartbeat that measures the path take a few seconds more.
PUNCH_TIMEOUT = 150
# Share of the iperf3 bytes the relay may carry during a direct-path run (keep-alives of the
# relay path, nothing of the data).
DIRECT_MAX_RELAYED = 0.01
ALL_SETUPS = ["veth", "wireguard-go", "nebula", "tinc", "engine-relay", "engine-direct",
              "relay-alone"]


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


def start(lab, key, argv, name, env=None):
    """A tunnel process in namespace `key`; its output goes to NAME.log in the lab's folder."""
    return lab.start_in(key, argv, name, log_path=os.path.join(lab.tmpdir, name + ".log"),
                        env=env, capture_stdout=False)


def overlay_reachable(lab):
    return lab.ping("a", OVERLAY["b"], count=1, wait=1)[0] == 1


class Tunnel:
    """What a setup started: the tunnel process on each side, the relay (or None), and for the
    direct path the checks that it is (`ready`) and still is after a run (`verify`)."""

    def __init__(self, a, b, relay=None, ready=None, verify=None):
        self.sides = {"a": a, "b": b}
        self.relay = relay
        self.ready = ready
        self.verify = verify

    def watched(self):
        out = {side: p for side, p in self.sides.items() if p is not None}
        if self.relay is not None:
            out["relay"] = self.relay
        return out


# ------------------------------------------------------------------------------------- setups
#
# A setup starts its tunnel and returns a Tunnel; the caller waits for the overlay ping and stops
# the processes afterwards.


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
        procs[key] = start(lab, key, ["/usr/bin/wireguard-go", "-f", dev], "wireguard-go-" + key,
                           env=env)
        wait_until(lambda k=key, d=dev: d in lab.links(k), 10, dev + " in " + key, interval=0.2)
        lab.run_in(key, ["/usr/bin/wg", "set", dev, "private-key", keys[key][0], "listen-port",
                         "51820", "peer", keys[other][1], "allowed-ips", OVERLAY[other] + "/32",
                         "endpoint", UNDERLAY[other] + ":51820"])
        lab.run_in(key, [IP, "addr", "add", OVERLAY[key] + "/24", "dev", dev])
        lab.run_in(key, [IP, "link", "set", dev, "mtu", str(MTU), "up"])
    return Tunnel(procs["a"], procs["b"])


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
        procs[key] = start(lab, key, ["/usr/bin/nebula", "-config", config], "nebula-" + key)
    return Tunnel(procs["a"], procs["b"])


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
        procs[key] = start(lab, key, ["/usr/sbin/tincd", "-c", dirs[key], "-D", "--pidfile",
                                      os.path.join(dirs[key], "pid")], "tinc-" + key)
    return Tunnel(procs["a"], procs["b"])


def start_relay(lab, args):
    relay = lab.start_in("srv", [args.fast_relay, "serve", "--listen",
                                 "%s:%d" % (UNDERLAY["srv"], RELAY_PORT), "--token", TOKEN,
                                 "--gateway", OVERLAY_GATEWAY, "--netmask", OVERLAY_NETMASK,
                                 "--lifetime", "3600"], "fast_relay",
                         log_path=os.path.join(lab.tmpdir, "fast_relay.log"))
    line = relay.readline(10)
    if not line or not line.startswith("ready"):
        raise Failed("fast_relay did not start: %s" % relay.stderr_tail())
    return relay


def relay_stats(relay):
    """The relay's counters so far (it prints them on SIGUSR1)."""
    relay.signal(signal.SIGUSR1)
    line = relay.readline(10)
    kind, _, body = (line or "").partition(" ")
    if kind != "stats":
        raise Failed("fast_relay gave no counters: %r %s" % (line, relay.stderr_tail()))
    return json.loads(body)


def start_probes(lab, args, flags):
    return {key: lab.start(Probe(lab, key, args.probe,
                                 ["--server", "%s:%d" % (UNDERLAY["srv"], RELAY_PORT),
                                  "--token", TOKEN, "--password", PASSWORD,
                                  "--device-id", "bench-" + key, "--name", "bench-" + key,
                                  "--mtu", str(MTU), "--ip", OVERLAY[key]] + ENGINE_FLAGS + flags,
                                 log_path=os.path.join(lab.tmpdir, "lyr-probe-%s.log" % key)))
            for key in ("a", "b")}


def setup_engine_relay(lab, work, args):
    relay = start_relay(lab, args)
    procs = start_probes(lab, args, ["--policy", "relay",
                                     "--stun", "%s:3478" % UNDERLAY["srv"]])
    return Tunnel(procs["a"], procs["b"], relay)


def direct_routes(procs):
    """Each side's direct route to the other, or None where it has none."""
    return {key: direct_route(procs[key], OVERLAY[other], UNDERLAY[other])
            for key, other in (("a", "b"), ("b", "a"))}


def setup_engine_direct(lab, work, args):
    relay = start_relay(lab, args)
    procs = start_probes(lab, args, ["--policy", "all", "--interface", "eth0",
                                     "--stun", "%s:3478" % UNDERLAY["srv"]])

    def ready():
        """Both sides hold a punched direct route whose round-trip time a heartbeat measured."""
        deadline = time.monotonic() + PUNCH_TIMEOUT
        for key, other in (("a", "b"), ("b", "a")):
            def measured(key=key, other=other):
                for p in procs.values():
                    if not p.alive():
                        raise Failed("%s ended: %s" % (p.name, p.stderr_tail()))
                return direct_route(procs[key], OVERLAY[other], UNDERLAY[other], measured=True)
            route = wait_until(measured, max(1.0, deadline - time.monotonic()),
                               "a measured direct route %s -> %s" % (key, other), interval=1.0)
            print("%-14s direct route %s -> %s: %s %s rt %s" % (
                "engine-direct", key, other, route["protocol"], route["addr"], route["rt"]),
                flush=True)

    def verify(row):
        """The route is still the direct one, and the relay carried (almost) none of the bytes."""
        routes = direct_routes(procs)
        lost = [key for key, route in routes.items() if route is None]
        if lost:
            raise Failed("no longer a direct route on %s after a run: %s" % (
                ", ".join(lost), {k: procs[k].status()["routes"] for k in lost}))
        share = row.get("relayed_share")
        if share is None or share > DIRECT_MAX_RELAYED:
            raise Failed("the relay carried %d bytes, %s%% of the %d iperf3 bytes" % (
                row["relayed_bytes"], fmt(percent(share), 3), row["gb"] * 1e9))

    return Tunnel(procs["a"], procs["b"], relay, ready=ready, verify=verify)


SETUPS = {
    "wireguard-go": setup_wireguard,
    "nebula": setup_nebula,
    "tinc": setup_tinc,
    "engine-relay": setup_engine_relay,
    "engine-direct": setup_engine_direct,
}


# ------------------------------------------------------------------------------------- iperf3


def iperf_once(lab, streams, reverse, seconds, target, tunnel):
    """One iperf3 run from a to `target` (in b); returns the measured row."""
    watched = tunnel.watched() if tunnel else {}
    relayed_before = relay_stats(tunnel.relay) if tunnel and tunnel.relay else None
    before = {side: cpu_seconds(p.pid) for side, p in watched.items()}
    argv = [IPERF, "-c", target, "-t", str(seconds), "-P", str(streams), "-J", "-O", "1"]
    if reverse:
        argv.append("-R")
    out = lab.run_in("a", argv, timeout=seconds + 30, check_rc=False)
    after = {side: cpu_seconds(p.pid) for side, p in watched.items()}
    relayed_after = relay_stats(tunnel.relay) if relayed_before else None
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
    if relayed_before:
        # What the relay forwarded in both directions (overlay headers, cipher trailers and the
        # ACK stream included), scaled like the CPU times, against the bytes iperf3 counted.
        row["relayed_bytes"] = relayed_after["relayed_bytes"] - relayed_before["relayed_bytes"]
        scaled = row["relayed_bytes"] * received["seconds"] / total_seconds
        row["relayed_share"] = scaled / received["bytes"] if gb else None
    row["retransmits"] = end.get("sum_sent", {}).get("retransmits")
    if tunnel and tunnel.verify:
        tunnel.verify(row)
    return row


def median_row(rows):
    out = {}
    for key in rows[0]:
        values = [r[key] for r in rows if r.get(key) is not None]
        out[key] = statistics.median(values) if values else None
    out["runs"] = len(rows)
    out["gbit_s_all"] = [round(r["gbit_s"], 3) for r in rows]
    return out


def measure(lab, name, tunnel, target, args, results):
    iperf = start(lab, "b", [IPERF, "-s", "-B", target], "iperf3-server-" + name)
    try:
        wait_until(lambda: lab.run_in("b", ["/usr/bin/ss", "-ltn"], check_rc=False).stdout.find(
            target + ":5201") >= 0, 10, "the iperf3 server", interval=0.2)
        for streams in args.streams:
            for reverse in (False, True):
                rows = [iperf_once(lab, streams, reverse, args.seconds, target, tunnel)
                        for _ in range(args.runs)]
                row = median_row(rows)
                row.update(setup=name, streams=streams, direction="b->a" if reverse else "a->b")
                for side, p in (tunnel.sides.items() if tunnel else ()):
                    if p is not None and p.alive():
                        mem = memory_kib(p.pid)
                        row["rss_mib_" + side] = mem.get("VmRSS", 0) / 1024
                        row["peak_rss_mib_" + side] = mem.get("VmHWM", 0) / 1024
                results.append(row)
                print(format_row(row), flush=True)
    finally:
        lab.stop(iperf)


def run_relay_alone(lab, args, results):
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
            row.update(setup="relay-alone", streams=1, direction="a->srv->a %dB" % size)
            results.append(row)
            print(format_row(row), flush=True)
    finally:
        lab.stop(relay)


def run_setup(lab, work, name, args, results):
    if name == "veth":
        measure(lab, name, None, UNDERLAY["b"], args, results)
        return
    if name == "relay-alone":
        run_relay_alone(lab, args, results)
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
        tunnel = SETUPS[name](lab, work_dir, args)

        def up():
            for p in tunnel.watched().values():
                if not p.alive():
                    raise Failed("%s ended: %s" % (p.name, p.stderr_tail()))
            return overlay_reachable(lab)
        wait_until(up, 40, "the %s overlay from a to b" % name, interval=0.5)
        if tunnel.ready:
            tunnel.ready()
        measure(lab, name, tunnel, OVERLAY["b"], args, results)
    finally:
        # Everything this setup started, also when it failed half-way.
        for p in list(reversed(lab.processes[started:])):
            lab.stop(p)


# ------------------------------------------------------------------------------------ reports


def fmt(value, digits=2):
    return "-" if value is None else ("%.*f" % (digits, value))


def percent(share):
    return None if share is None else 100 * share


def format_row(row):
    if "skipped" in row:
        return "%-14s %s" % (row["setup"], row["skipped"])
    return ("%-14s %-16s P=%d  %7s Gbit/s  cpu s/GB: send %s recv %s relay %s  relayed %s%%  "
            "rss a/b MiB %s/%s" % (
                row["setup"], row["direction"], row["streams"], fmt(row["gbit_s"], 3),
                fmt(row.get("cpu_s_per_gb_sender")), fmt(row.get("cpu_s_per_gb_receiver")),
                fmt(row.get("cpu_s_per_gb_relay")), fmt(percent(row.get("relayed_share")), 3),
                fmt(row.get("rss_mib_a"), 1), fmt(row.get("rss_mib_b"), 1)))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def markdown(results, args):
    lines = ["| setup | direction | streams | Gbit/s (median) | runs (Gbit/s) | CPU s/GB sender "
             "| CPU s/GB receiver | CPU s/GB relay | relayed % | RSS MiB a / b (peak) |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        if "skipped" in r:
            lines.append("| %s | %s | | | | | | | | |" % (r["setup"], r["skipped"]))
            continue
        rss = "-"
        if r.get("rss_mib_a") is not None:
            rss = "%.1f / %.1f (%.1f / %.1f)" % (r["rss_mib_a"], r["rss_mib_b"],
                                                 r["peak_rss_mib_a"], r["peak_rss_mib_b"])
        lines.append("| %s | %s | %d | %s | %s | %s | %s | %s | %s | %s |" % (
            r["setup"], r["direction"], r["streams"], fmt(r["gbit_s"], 3),
            " ".join("%.2f" % v for v in r["gbit_s_all"]), fmt(r.get("cpu_s_per_gb_sender")),
            fmt(r.get("cpu_s_per_gb_receiver")), fmt(r.get("cpu_s_per_gb_relay")),
            fmt(percent(r.get("relayed_share")), 3), rss))
    lines.append("")
    lines.append("%d runs of %d s each (medians), MTU %d on every tunnel, %d CPUs, load average "
                 "%s at the start and %s at the end." % (args.runs, args.seconds, MTU,
                                                         os.cpu_count(), args.load_start,
                                                         load_average()))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build", "release"))
    parser.add_argument("--probe", help="lyr-probe (default BUILD/tools/lyr-probe/lyr-probe)")
    parser.add_argument("--fast-relay", help="fast_relay (default BUILD/bench/fast_relay)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--streams", default="1,4")
    parser.add_argument("--only", default=",".join(ALL_SETUPS))
    parser.add_argument("--json", help="write the results here")
    parser.add_argument("--markdown", help="write the table here")
    parser.add_argument("--ns-prefix", default="lyrb", help="namespace names start with this")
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
        lab = Lab(tmp, prefix=args.ns_prefix)
        try:
            lab.build(disable_client_ipv6=True)
            wait_until(lambda: lab.ping("a", UNDERLAY["b"], count=1, wait=1)[0] == 1, 10,
                       "the underlay")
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
