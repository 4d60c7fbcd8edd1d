#!/usr/bin/python3
"""End-to-end runner: two engines (lyr-probe) and the fake relay server in network namespaces.

Usage (as root): /usr/bin/python3 engine_e2e.py --probe PATH [--only NAME,...] [--lab-only]
                 [--ns-prefix PREFIX]

Topology: namespaces "srv", "a" and "b" on a bridge (underlay 198.18.0.0/24, no route out); the
server hands out the overlay 172.23.0.0/24 with gateway 172.23.0.1. Each scenario prints one line
with its result; a failure ends the run (later scenarios build on earlier ones) and the exit
status is 1. --lab-only builds the namespaces and the server, checks them and tears them down.
Exit status 77 without root.
"""

import argparse
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_lab import (CLIENT_UNDERLAY, PYTHON, SERVER_UNDERLAY, CheckFailed,  # noqa: E402
                       FakeServer, Lab, Probe, Process, check, wait_until)

TOKEN = "e2e-token"
PASSWORD = "e2e-password"
GATEWAY = "172.23.0.1"
NETMASK = "255.255.255.0"
MTU = 1420
CONNECT_TIMEOUT = 15
# Callbacks of a first connection, in order.
CONNECT_ORDER = ["connect", "handshake", "register", "create_tun", "peer_client_list", "success"]
ENGINE_THREADS = {"mainUdp", "subUdp", "tcpChannel", "tcpWorker", "Scheduler", "tunHandlerS", "punch",
                  "natTest"}

# Small programs run inside the namespaces for the TCP transfer.
RECEIVER = r"""
import hashlib, socket, sys
srv = socket.socket(); srv.bind((sys.argv[1], int(sys.argv[2]))); srv.listen(1)
print("listening", flush=True)
srv.settimeout(60); conn, _ = srv.accept(); conn.settimeout(60)
h, n = hashlib.sha256(), 0
while True:
    data = conn.recv(65536)
    if not data: break
    h.update(data); n += len(data)
print(n, h.hexdigest(), flush=True)
"""
SENDER = r"""
import hashlib, socket, sys
data = open(sys.argv[3], "rb").read()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
s.sendall(data); s.shutdown(socket.SHUT_WR); s.recv(1); s.close()
print(len(data), hashlib.sha256(data).hexdigest(), flush=True)
"""
# Opens idle connections to HOST:PORT one at a time and sends nothing; on the first input line it
# counts how many the other end closes within SECONDS, on the second it exits.
IDLE_HOLDER = r"""
import select, socket, sys, time
host, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
socks = []
for _ in range(count):
    socks.append(socket.create_connection((host, port), timeout=10))
    time.sleep(0.002)  # a burst would overflow the listen queue and stall on SYN retries
print("open", len(socks), flush=True)
sys.stdin.readline()
waiting, deadline = set(socks), time.monotonic() + seconds
while waiting and time.monotonic() < deadline:
    for s in select.select(list(waiting), [], [], 0.5)[0]:
        try:
            data = s.recv(1)
        except OSError:
            data = b""
        if not data:
            waiting.discard(s)
print("closed", count - len(waiting), flush=True)
sys.stdin.readline()
"""
IDLE_CONNECTIONS = 300
# The engine keeps at most this many accepted connections that have not sent a frame, each for
# at most 10 s; one more may be open while the oldest is being pushed out.
PENDING_CAP = 64
# What an accepted connection holds: its socket, the writer's second descriptor of it, and its
# write queue's wake event, which the TCP run time waits on through a duplicate.
PER_CONNECTION = 4
# Descriptors the engine may open meanwhile for its own work (name lookups, probes).
FD_MARGIN = 8


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Run:
    def __init__(self, args, tmpdir, lab):
        self.args = args
        self.tmpdir = tmpdir
        self.lab = lab
        self.server = None
        self.probes = {}

    def start_server(self):
        self.server = self.lab.start(FakeServer(self.lab, TOKEN, GATEWAY, NETMASK))
        return self.server

    def start_probe(self, key, extra=(), env=None):
        args = ["--server", self.server.address, "--token", TOKEN, "--password", PASSWORD,
                "--device-id", "dev-" + key, "--name", "node-" + key] + list(extra)
        probe = self.lab.start(Probe(self.lab, key, self.args.probe, args, env=env))
        self.probes[key] = probe
        return probe

    def vip(self, key):
        return self.probes[key].wait_for("register", 1)["virtual_ip"]

    def tun_name(self, key):
        return self.probes[key].wait_for("create_tun", 1)["name"]

    def ping(self, key, target, count=3):
        return self.lab.ping(key, target, count=count)


# ---------------------------------------------------------------------------------- scenarios


def lab_self_check(run):
    """The namespaces reach each other over the bridge and the server answers its control."""
    server = run.start_server()
    check(server.address == "%s:29872" % SERVER_UNDERLAY, "server on %s" % server.address)
    check(server.control("state")["devices"] == [], "no devices yet")
    for key in CLIENT_UNDERLAY:
        out = run.lab.run_in(key, ["/usr/bin/ping", "-c", "1", "-W", "2", SERVER_UNDERLAY],
                             check_rc=False)
        check(out.returncode == 0, "underlay ping from %s: %s" % (key, out.stdout))
    routes = run.lab.ip_json("a", "route", "show")
    check(all(r.get("dst") != "default" for r in routes), "no route out: %s" % routes)


def connect_both(run):
    """Both clients connect; callbacks in order; the TUN device is set up as asked."""
    run.start_server()
    for key in ("a", "b"):
        run.start_probe(key)
    for key in ("a", "b"):
        probe = run.probes[key]
        probe.wait_for("success", CONNECT_TIMEOUT)
        names = [l["cb"] for l in probe.callbacks()]
        firsts = [n for i, n in enumerate(names) if n in CONNECT_ORDER and n not in names[:i]]
        check(firsts == CONNECT_ORDER, "%s callback order %s" % (key, names))
        first = probe.callbacks("connect")[0]
        check(first["count"] == 1 and first["address"] == run.server.address,
              "first connect callback %s" % first)
        check(first["thread"] == "lyr-probe", "first connect on the constructing thread: %s" % (
            first["thread"]))
        hs = probe.callbacks("handshake")[0]
        check(hs["finger"] == run.server.ready["key_finger"], "handshake finger %s" % hs)
        reg = probe.callbacks("register")[0]
        check(reg["virtual_gateway"] == GATEWAY and reg["virtual_netmask"] == NETMASK,
              "register %s" % reg)
        check(not probe.callbacks("error"), "no errors: %s" % probe.callbacks("error"))

        tun = run.tun_name(key)
        link = run.lab.ip_json(key, "link", "show", "dev", tun)[0]
        check(link["mtu"] == MTU, "mtu %s" % link["mtu"])
        addrs = run.lab.ip_json(key, "-4", "addr", "show", "dev", tun)[0]["addr_info"]
        check([(a["local"], a["prefixlen"]) for a in addrs] == [(reg["virtual_ip"], 24)],
              "tun address %s" % addrs)
        dsts = {r["dst"] for r in run.lab.ip_json(key, "route", "show", "dev", tun)}
        check({"255.255.255.255", "224.0.0.0/4"} <= dsts, "tun routes %s" % sorted(dsts))
        state = run.server.device("dev-" + key)
        check(state["virtual_ip"] == reg["virtual_ip"] and state["online"], "server %s" % state)
        check(state["session_key"] is not None, "session key uploaded")

    # Whoever registered first learns of the other from the next heartbeat answer's epoch.
    for key, other in (("a", "b"), ("b", "a")):
        probe = run.probes[key]
        probe.wait_for("peer_client_list", 10, where=lambda l: any(
            p["virtual_ip"] == run.vip(other) for p in l["peers"]))
        status = probe.status()
        check(status["device"]["status"] == "Connected", "status %s" % status)
        check(status["device"]["virtual_gateway"] == GATEWAY, "status %s" % status["device"])
        peers = {p["virtual_ip"]: p for p in status["peers"]}
        check(peers.get(run.vip(other), {}).get("name") == "node-" + other,
              "%s lists %s: %s" % (key, other, status["peers"]))


def ping_through_tunnel(run):
    """ping a -> b, b -> a (the peer engine answers) and the gateway."""
    for src, dst in (("a", "b"), ("b", "a")):
        received, out = run.ping(src, run.vip(dst))
        check(received == 3, "ping %s -> %s:\n%s" % (src, dst, out))
    before = run.server.device("dev-a")["icmp_echoes"]
    received, out = run.ping("a", GATEWAY)
    check(received == 3, "gateway ping:\n%s" % out)
    check(run.server.device("dev-a")["icmp_echoes"] - before == 3, "server saw the echoes")
    status = run.probes["a"].status()
    routes = {r["ip"]: r for r in status["routes"]}
    check(GATEWAY in routes, "a route to the gateway: %s" % status["routes"])


def transfer(run, src, dst, data, port, name):
    """`data` over one TCP connection from a kernel socket in `src` to one in `dst` through the
    tunnel; the same length and hash at both ends."""
    path = os.path.join(run.tmpdir, "payload-" + name)
    with open(path, "wb") as f:
        f.write(data)
    receiver = run.lab.start(Process(
        run.lab.exec_argv(dst, [PYTHON, "-c", RECEIVER, run.vip(dst), str(port)]),
        "receiver-" + name))
    check(receiver.proc.stdout.readline().strip() == b"listening", "receiver up")
    sent = run.lab.run_in(src, [PYTHON, "-c", SENDER, run.vip(dst), str(port), path],
                          timeout=90).stdout.split()
    got = receiver.proc.stdout.readline().split()
    receiver.end()
    digest = hashlib.sha256(data).hexdigest()
    check(sent == [str(len(data)), digest], "%s sender %s" % (name, sent))
    check([g.decode() for g in got] == [str(len(data)), digest], "%s receiver %s" % (name, got))


def transfer_payloads():
    """Compressible text and random bytes, each large enough for full batches of segments."""
    return {
        "text": b"".join(b"compressible line %07d of the transfer\n" % i for i in range(100000)),
        "random": os.urandom(6 * 1024 * 1024),
    }


def transfer_both_ways(run, tag, port):
    payloads = transfer_payloads()
    for src, dst in (("a", "b"), ("b", "a")):
        for kind, data in payloads.items():
            port += 1
            transfer(run, src, dst, data, port, "%s-%s-%s%s" % (tag, kind, src, dst))
    return sum(len(d) for d in payloads.values()) * 2


def tcp_transfer(run):
    """Compressible and random data, kernel to kernel both ways, same hash at both ends."""
    relayed_before = sum(p["bytes"] for p in run.server.control("relay_stats")["pairs"])
    total = transfer_both_ways(run, "relay", 40000)
    relayed = sum(p["bytes"] for p in run.server.control("relay_stats")["pairs"]) - relayed_before
    # The random part cannot shrink, the text part must have: relayed < everything sent.
    check(relayed < total, "compressed on the way: %d relayed for %d sent" % (relayed, total))


def vnet_header(run, key):
    """Whether the TUN device of `key` reads and writes with the virtio-net header (offloads)."""
    link = run.lab.ip_json(key, "-d", "link", "show", "dev", run.tun_name(key))[0]
    return link["linkinfo"]["info_data"].get("vnet_hdr")


def tcp_transfer_one_packet_per_call(run):
    """b again with its offloads off: both ways intact, b one packet per call, a offloading."""
    b = run.probes["b"]
    check(vnet_header(run, "a") and vnet_header(run, "b"), "offloads on at first")
    b.signal(signal.SIGTERM)
    b.wait_for("exit", 10)
    check(b.end() == 0, "probe b exit status")
    mark = run.probes["a"].mark()
    b = run.start_probe("b", env=dict(os.environ, LYR_TUN_OFFLOAD="off", LYR_UDP_OFFLOAD="off"))
    b.wait_for("success", CONNECT_TIMEOUT)
    run.probes["a"].wait_for("peer_client_list", 15, since=mark, where=lambda l: any(
        p["virtual_ip"] == run.vip("b") for p in l["peers"]))
    check(vnet_header(run, "a") and not vnet_header(run, "b"), "offloads off on b only")
    transfer_both_ways(run, "plain", 40100)
    received, out = run.ping("a", run.vip("b"))
    check(received == 3, "ping a -> b:\n%s" % out)


class DescriptorWatch:
    """The most descriptors a process held, sampled every 10 ms from a thread."""

    def __init__(self, pid):
        self.pid = pid
        self.most = open_descriptors(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        while not self._stop.wait(0.01):
            self.most = max(self.most, open_descriptors(self.pid))

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.most


def idle_connections_bounded(run):
    """Hundreds of idle TCP connections from another host: descriptors bounded, links working."""
    a = run.probes["a"]
    mark = a.mark()
    # The engine connects to the server from its listening port.
    device = run.server.device("dev-a")
    host, _, port = device["peer"].rpartition(":")
    check(host == CLIENT_UNDERLAY["a"], "a's link seen from %s" % device["peer"])
    listening = run.lab.run_in("a", ["ss", "-Htln", "sport = :%s" % port]).stdout
    check(listening.strip(), "a listens on TCP port %s" % port)
    before = open_descriptors(a.pid)
    watch = DescriptorWatch(a.pid)
    holder = run.lab.start_in("srv", [PYTHON, "-c", IDLE_HOLDER, host, port, str(IDLE_CONNECTIONS),
                                      "30"], "idle-holder", stdin=subprocess.PIPE)
    try:
        opened = holder.readline(60)
        check(opened == "open %d" % IDLE_CONNECTIONS, "holder: %s\n%s" % (
            opened, holder.stderr_tail()))
        for src, dst in (("a", run.vip("b")), ("a", GATEWAY), ("b", run.vip("a"))):
            received, out = run.ping(src, dst)
            check(received == 3, "ping %s -> %s with idle connections open:\n%s" % (src, dst, out))
        most = watch.stop()
        check(most <= before + (PENDING_CAP + 1) * PER_CONNECTION + FD_MARGIN,
              "a held up to %d descriptors, %d before" % (most, before))
        after = run.server.device("dev-a")
        check(after["online"] and after["peer"] == device["peer"], "server link kept: %s" % after)
        check(not a.callbacks("error", since=mark), "errors %s" % a.callbacks("error", since=mark))

        # Pushed out or timed out, the engine closes every one of them.
        holder.proc.stdin.write(b"\n")
        holder.proc.stdin.flush()
        closed = holder.readline(40)
        check(closed == "closed %d" % IDLE_CONNECTIONS, "holder: %s" % closed)
        deadline = time.monotonic() + 15
        while (now := open_descriptors(a.pid)) > before + FD_MARGIN:
            check(time.monotonic() < deadline,
                  "a holds %d descriptors after the close, %d before" % (now, before))
            time.sleep(0.1)
        holder.proc.stdin.write(b"\n")
        holder.proc.stdin.flush()
    finally:
        watch.stop()
        run.lab.stop(holder)
    received, out = run.ping("a", run.vip("b"))
    check(received == 3, "ping after the idle connections:\n%s" % out)


def heartbeat_and_epoch(run):
    """Heartbeats every 3 s; a new epoch makes exactly one device-list query."""
    since = run.server.last_seq()
    time.sleep(10.5)
    beats = [e["time"] for e in run.server.events(since, "heartbeat") if e["device_id"] == "dev-a"]
    check(3 <= len(beats) <= 4, "heartbeats in 10.5 s: %d" % len(beats))
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    check(all(2.5 <= g <= 3.6 for g in gaps), "heartbeat gaps %s" % gaps)

    queries = {k: run.server.device("dev-" + k)["device_list_queries"] for k in ("a", "b")}
    time.sleep(4)
    quiet = {k: run.server.device("dev-" + k)["device_list_queries"] for k in ("a", "b")}
    check(quiet == queries, "no queries while the epoch stays: %s -> %s" % (queries, quiet))
    mark = run.probes["a"].mark()
    run.server.control("bump_epoch")
    time.sleep(7.5)
    after = {k: run.server.device("dev-" + k)["device_list_queries"] for k in ("a", "b")}
    check(all(after[k] - queries[k] == 1 for k in after), "one query each: %s -> %s" % (
        queries, after))
    run.probes["a"].wait_for("peer_client_list", 1, since=mark)


def server_silent(run):
    """Silence: Disconnect, greeting with the key fingerprint, same address, no new TUN."""
    a = run.probes["a"]
    mark = a.mark()
    vip, finger = run.vip("a"), run.server.ready["key_finger"]
    hs_before = run.server.device("dev-a")["handshakes"]
    run.server.control("silent", on=True)
    try:
        a.wait_for("error", 25, since=mark, where=lambda l: l["code"] == "Disconnect")
        check(a.status()["device"]["status"] == "Connecting", "status after the loss")
        wait_until(lambda: run.server.device("dev-a")["handshakes"] > hs_before, 12,
                   "a handshake while silent")
    finally:
        run.server.control("silent", on=False)
    a.wait_for("success", 20, since=mark)
    state = run.server.device("dev-a")
    check(state["handshake_key_fingers"][-1] == finger, "greeting carries the fingerprint %s" % (
        state["handshake_key_fingers"][-3:]))
    reg = a.wait_for("register", 1, since=mark)
    check(reg["virtual_ip"] == vip, "same address %s" % reg)
    check(not a.callbacks("create_tun", since=mark), "no second TUN")
    check(not a.callbacks("handshake", since=mark), "known key: no handshake callback")
    received, out = run.ping("a", run.vip("b"))
    check(received == 3, "ping after the silence:\n%s" % out)


def server_cut(run):
    """A cut connection: a new one from the same local port, the same session key again."""
    a = run.probes["a"]
    mark = a.mark()
    before = run.server.device("dev-a")
    peer = run.server.control("cut", device_id="dev-a")["peer"]
    check(peer == before["peer"], "cut %s" % peer)
    a.wait_for("error", 25, since=mark, where=lambda l: l["code"] == "Disconnect")
    a.wait_for("success", 20, since=mark)
    after = run.server.device("dev-a")
    check(after["online"] and after["peer"] == peer, "new connection from %s, was %s" % (
        after["peer"], peer))
    check(after["session_key"] == before["session_key"], "same session key uploaded again")
    check(after["virtual_ip"] == before["virtual_ip"], "same address")
    received, out = run.ping("a", run.vip("b"))
    check(received == 3, "ping after the cut:\n%s" % out)


def error_codes(run):
    """Each error packet as the callback reports it."""
    b = run.probes["b"]
    table = [
        ("TokenError", {}, "TokenError", None),
        ("AddressExhausted", {}, "AddressExhausted", None),
        ("IpAlreadyExists", {}, "IpAlreadyExists", None),
        ("InvalidIp", {}, "InvalidIp", None),
        (9, {"message": "quota \"x\" reached"}, "Unknown", "quota \"x\" reached"),
        ("Disconnect", {}, "Disconnect", None),
    ]
    for code, extra, expect, msg in table:
        mark = b.mark()
        run.server.control("send_error", device_id="dev-b", code=code, **extra)
        line = b.wait_for("error", 5, since=mark)
        check(line["code"] == expect and line["msg"] == msg, "error %s -> %s" % (code, line))
        if expect == "Disconnect":
            # The engine greets again at once and registers anew.
            b.wait_for("success", 15, since=mark)
    # A request for the session key uploads it once more, with no callback.
    mark = b.mark()
    before = run.server.device("dev-b")
    run.server.control("send_error", device_id="dev-b", code="MissingSessionKey")
    wait_until(lambda: run.server.device("dev-b")["secret_handshakes"] >
               before["secret_handshakes"], 10, "the key upload")
    after = run.server.device("dev-b")
    check(after["session_key"] == before["session_key"], "the same key")
    check(not b.callbacks("error", since=mark), "no error callback")
    received, out = run.ping("b", run.vip("a"))
    check(received == 3, "ping after the error table:\n%s" % out)


def wrong_fingerprint(run):
    """A server whose key changed is refused: no upload, no success."""
    b = run.probes["b"]
    before = run.server.device("dev-b")
    run.server.control("rotate_key")
    mark = b.mark()
    run.server.control("send_error", device_id="dev-b", code="Disconnect")
    b.wait_for("error", 5, since=mark, where=lambda l: l["code"] == "Disconnect")
    wait_until(lambda: run.server.device("dev-b")["handshakes"] >= before["handshakes"] + 2, 15,
               "greetings after the key change")
    after = run.server.device("dev-b")
    check(after["secret_handshakes"] == before["secret_handshakes"], "no key upload")
    check(not b.callbacks("success", since=mark), "no success")
    check(not b.callbacks("handshake", since=mark), "no handshake callback")
    check(b.status()["device"]["status"] == "Connecting", "still connecting")


def stop_engines(run):
    """stop: the stop callback once, the TUN device gone, no engine thread left."""
    a = run.probes["a"]
    tun = run.tun_name("a")
    stopped = a.command("stop", timeout=15)
    check(stopped["stopped"] is True and stopped["stop_calls"] == 1, "stopped %s" % stopped)
    check(not set(stopped["threads"]) & ENGINE_THREADS, "threads left %s" % stopped["threads"])
    links = [l["ifname"] for l in run.lab.ip_json("a", "link", "show")]
    check(tun not in links, "%s still there: %s" % (tun, links))
    status = a.status()
    check(status["is_stopped"] and status["routes"] == [], "status after stop %s" % status)
    check(len(a.callbacks("stop")) == 1, "one stop callback")
    a.close_input()
    exit_line = a.wait_for("exit", 10)
    check(exit_line["stopped"] and exit_line["stop_calls"] == 1, "exit %s" % exit_line)
    check(a.end() == 0, "probe a exit status")

    b = run.probes["b"]
    b.signal(signal.SIGTERM)
    exit_line = b.wait_for("exit", 10)
    check(exit_line["stopped"] and exit_line["stop_calls"] == 1, "exit on SIGTERM %s" % exit_line)
    check(b.end() == 0, "probe b exit status")


SCENARIOS = [connect_both, ping_through_tunnel, tcp_transfer, tcp_transfer_one_packet_per_call,
             idle_connections_bounded,
             heartbeat_and_epoch, server_silent, server_cut, error_codes, wrong_fingerprint,
             stop_engines]


def main(scenarios=None, tmp_prefix="lyr-e2e-"):
    """Runs `scenarios` (default: this file's) in order in a fresh lab; the exit status."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", help="path of lyr-probe")
    parser.add_argument("--ns-prefix", default="lyre", help="namespace names start with this")
    if scenarios is None:
        parser.add_argument("--lab-only", action="store_true")
    args = parser.parse_args()
    lab_only = getattr(args, "lab_only", False)
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root")
        return 77
    if not lab_only and not (args.probe and os.access(args.probe, os.X_OK)):
        print("FAIL: lyr-probe not found at %r" % args.probe)
        return 1
    # A runner stopped from outside still removes what it made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if scenarios is None:
        scenarios = [lab_self_check] if lab_only else SCENARIOS
    width = max(len(s.__name__) for s in scenarios)
    started = time.monotonic()
    failed = None
    with tempfile.TemporaryDirectory(prefix=tmp_prefix) as tmpdir:
        lab = Lab(tmpdir, prefix=args.ns_prefix)
        run = Run(args, tmpdir, lab)
        try:
            lab.build()
            for scenario in scenarios:
                t0 = time.monotonic()
                try:
                    scenario(run)
                except Exception as err:  # report and stop: later scenarios build on this one
                    failed = scenario.__name__
                    print("FAIL %-*s %5.1fs  %s" % (width, scenario.__name__,
                                                    time.monotonic() - t0, err))
                    if not isinstance(err, CheckFailed):
                        traceback.print_exc()
                    for probe in run.probes.values():
                        print("--- %s stderr (tail)\n%s" % (probe.name, probe.stderr_tail(40)))
                    break
                print("ok   %-*s %5.1fs  %s" % (width, scenario.__name__, time.monotonic() - t0,
                                                scenario.__doc__.strip().splitlines()[0]))
        except Exception as err:
            failed = "lab"
            print("FAIL lab set-up: %s" % err)
        finally:
            lab.close()
    print("total %.1fs" % (time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
