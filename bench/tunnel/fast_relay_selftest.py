#!/usr/bin/python3
"""Self-test of the tunnel benchmark's relay fixture on loopback: its check run (order, bytes,
TTL, drops, the punch negotiation and peer heartbeats relayed, heartbeat answer), a short load run
in which every packet sent arrives, and the relay counters it prints on SIGUSR1, which must match
what the clients received.

Usage: /usr/bin/python3 fast_relay_selftest.py PATH_OF_fast_relay
"""

import json
import select
import signal
import subprocess
import sys


class Failed(Exception):
    pass


def stats(server):
    """The server's counters, asked for with SIGUSR1."""
    server.send_signal(signal.SIGUSR1)
    if not select.select([server.stdout], [], [], 10)[0]:
        raise Failed("no stats line within 10 s")
    kind, _, body = server.stdout.readline().partition(" ")
    if kind != "stats":
        raise Failed("not a stats line: %r %r" % (kind, body))
    return json.loads(body)


def grown(before, after):
    return after["relayed"] - before["relayed"], after["relayed_bytes"] - before["relayed_bytes"]


def run_checks(relay, server, address):
    start = stats(server)
    if start["relayed"] or start["relayed_bytes"]:
        raise Failed("counters not zero at the start: %s" % start)
    check = subprocess.run([relay, "check", "--server", address, "--token", "t"],
                           capture_output=True, text=True, timeout=30)
    print(check.stdout + check.stderr, end="")
    if check.returncode != 0:
        raise Failed("check run")
    got = json.loads(check.stdout.strip().splitlines()[-1])
    after_check = stats(server)
    if grown(start, after_check) != (got["relayed"], got["relayed_bytes"]):
        raise Failed("server counted %s relayed, the check received %s" % (
            grown(start, after_check), got))

    load = subprocess.run([relay, "load", "--server", address, "--token", "t", "--seconds",
                           "0.5", "--size", "1400"], capture_output=True, text=True, timeout=30)
    print(load.stdout + load.stderr, end="")
    result = json.loads(load.stdout.strip().splitlines()[-1])
    if load.returncode != 0 or result["bad"] or result["received"] != result["sent"]:
        raise Failed("load run")
    after_load = stats(server)
    if grown(after_check, after_load) != (result["received"], result["received"] * 1400):
        raise Failed("server counted %s relayed, the load client received %d packets" % (
            grown(after_check, after_load), result["received"]))

    wrong = subprocess.run([relay, "check", "--server", address, "--token", "wrong"],
                           capture_output=True, text=True, timeout=30)
    if wrong.returncode == 0:
        raise Failed("a wrong token registered")


def main():
    relay = sys.argv[1]
    server = subprocess.Popen([relay, "serve", "--listen", "127.0.0.1:0", "--token", "t",
                               "--gateway", "172.23.0.1", "--netmask", "255.255.255.0",
                               "--lifetime", "60"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = server.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            print("FAIL: server did not start: %r" % ready)
            return 1
        try:
            run_checks(relay, server, ready[1])
        except Failed as err:
            print("FAIL: %s" % err)
            return 1
        print("1 passed, 0 failed")
        return 0
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(5)


if __name__ == "__main__":
    sys.exit(main())
