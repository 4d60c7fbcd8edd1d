#!/usr/bin/python3
"""End-to-end: two engines that may use direct paths punch through to each other.

Usage (as root): /usr/bin/python3 direct_path_e2e.py --probe PATH

Same lab as engine_e2e.py (namespaces on one bridge, underlay 198.18.0.0/24, no route out), but
both clients run with the channel policy "all", their sockets on the underlay interface (whose
address is the LAN address they tell each other), and a STUN server address
in the lab where nothing answers. The underlay addresses are not global, so neither side ever
learns a public address: the negotiation starts from round 10 on, and the punch reaches the peer
at its LAN address. Then a transfer through the tunnel must take the direct path: the server's
relay counter for the pair stands still while the data arrives intact.
Exit status 77 without root.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_e2e import CONNECT_TIMEOUT, stop_engines, transfer_both_ways  # noqa: E402
from engine_e2e import main as run_scenarios  # noqa: E402
from netns_lab import CLIENT_UNDERLAY, SERVER_UNDERLAY, check, wait_until  # noqa: E402
from netns_lab import direct_route as lab_direct_route  # noqa: E402

# The first negotiation goes out in round 10 (about 70 s after the start) when no public address
# is known; the punch itself takes a few seconds more.
PUNCH_TIMEOUT = 150


def relayed(run, src, dst):
    """Packets and bytes the server relayed from src to dst so far."""
    for pair in run.server.control("relay_stats")["pairs"]:
        if pair["source"] == src and pair["destination"] == dst:
            return pair["packets"], pair["bytes"]
    return 0, 0


def direct_route(run, key, other, measured=False):
    """The route of `key` to `other` when it is a direct one to the peer's own address."""
    return lab_direct_route(run.probes[key], run.vip(other), CLIENT_UNDERLAY[other], measured)


def connect_with_direct_paths(run):
    """Both clients connect with policy "all" and see each other."""
    run.start_server()
    for key in ("a", "b"):
        run.start_probe(key, ["--policy", "all", "--interface", "eth0",
                              "--stun", "%s:3478" % SERVER_UNDERLAY])
    for key, other in (("a", "b"), ("b", "a")):
        probe = run.probes[key]
        probe.wait_for("success", CONNECT_TIMEOUT)
        probe.wait_for("peer_client_list", 15, where=lambda l: any(
            p["virtual_ip"] == run.vip(other) for p in l["peers"]))
        check(not probe.callbacks("error"), "no errors: %s" % probe.callbacks("error"))
    # Until a path is punched, traffic goes through the server.
    before = relayed(run, run.vip("a"), run.vip("b"))[0]
    received, out = run.ping("a", run.vip("b"), count=2)
    check(received == 2, "relayed ping:\n%s" % out)
    check(relayed(run, run.vip("a"), run.vip("b"))[0] > before, "the ping was relayed")


def punch_direct(run):
    """Punching gives each side a direct route (metric 1) to the other's own address."""
    routes = {}
    for key, other in (("a", "b"), ("b", "a")):
        routes[key] = wait_until(lambda: direct_route(run, key, other), PUNCH_TIMEOUT,
                                 "a direct route %s -> %s" % (key, other), interval=1.0)
    for key in ("a", "b"):
        print("     %s: %s" % (key, routes[key]))


def transfer_direct(run):
    """Transfers both ways through the tunnel arrive intact and the server relays none of them."""
    # A punched path carries data once a heartbeat has measured it (about 3 s).
    for key, other in (("a", "b"), ("b", "a")):
        wait_until(lambda: direct_route(run, key, other, measured=True),
                   15, "a measured direct route %s -> %s" % (key, other), interval=0.5)
    a_to_b = relayed(run, run.vip("a"), run.vip("b"))
    b_to_a = relayed(run, run.vip("b"), run.vip("a"))
    total = transfer_both_ways(run, "direct", 40100)
    grown = [relayed(run, run.vip("a"), run.vip("b"))[1] - a_to_b[1],
             relayed(run, run.vip("b"), run.vip("a"))[1] - b_to_a[1]]
    print("     relayed during the transfers: %d and %d bytes" % (grown[0], grown[1]))
    # Keep-alive probes of the relay path may still pass the server; the data must not.
    check(max(grown) < total // 200,
          "relayed during the transfers: %d and %d bytes of %d" % (grown[0], grown[1], total))
    for key, other in (("a", "b"), ("b", "a")):
        check(direct_route(run, key, other), "%s still direct after the transfers" % key)


SCENARIOS = [connect_with_direct_paths, punch_direct, transfer_direct, stop_engines]


if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, "lyr-e2e-direct-"))
