#!/usr/bin/python3
"""Self-test of the tunnel benchmark's relay fixture on loopback: its check run (order, bytes,
TTL, drops, heartbeat answer) and a short load run in which every packet sent arrives.

Usage: /usr/bin/python3 fast_relay_selftest.py PATH_OF_fast_relay
"""

import json
import signal
import subprocess
import sys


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
        address = ready[1]
        check = subprocess.run([relay, "check", "--server", address, "--token", "t"],
                               capture_output=True, text=True, timeout=30)
        print(check.stdout + check.stderr, end="")
        if check.returncode != 0:
            print("FAIL: check run")
            return 1
        load = subprocess.run([relay, "load", "--server", address, "--token", "t", "--seconds",
                               "0.5", "--size", "1400"], capture_output=True, text=True,
                              timeout=30)
        print(load.stdout + load.stderr, end="")
        result = json.loads(load.stdout.strip().splitlines()[-1])
        if load.returncode != 0 or result["bad"] or result["received"] != result["sent"]:
            print("FAIL: load run")
            return 1
        wrong = subprocess.run([relay, "check", "--server", address, "--token", "wrong"],
                               capture_output=True, text=True, timeout=30)
        if wrong.returncode == 0:
            print("FAIL: a wrong token registered")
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
