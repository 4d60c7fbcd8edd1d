#!/usr/bin/python3
"""The client's engine manager against the real engine and the fake relay server.

Usage (as root): /usr/bin/python3 lyr_manager_e2e.py --binary PATH

Builds the namespaces of the end-to-end lab, starts the fake relay server and, beside it, a
listener that accepts connections and never answers. Then runs the GoogleTest binary
lyr_manager_e2e inside the client namespaces, three runs at once: the 15-second time-out case in
namespace "a", the other cases in "b", and the device-creation case without CAP_NET_ADMIN in "a"
(each namespace has its own TUN devices, and no case leaves one behind). Exit status 1 when a
run fails, 77 without root.
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_lab import (PYTHON, SERVER_UNDERLAY, CheckFailed, FakeServer, Lab,  # noqa: E402
                       Process)

TOKEN = "e2e-token"
GATEWAY = "172.23.0.1"
NETMASK = "255.255.255.0"
SERVER_PORT = 29872
SILENT_PORT = 29873
SETPRIV = "/usr/bin/setpriv"

# Accepts every connection and keeps it open without ever sending a byte.
SILENT_LISTENER = r"""
import socket, sys, time
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2]))); srv.listen(16)
print("listening", flush=True)
held = []
while True:
    conn, _ = srv.accept(); held.append(conn)
"""

RUNS = [
    # (name, namespace, gtest filter, without CAP_NET_ADMIN)
    ("timeout", "a", "*NeverAnswers*", False),
    ("main", "b", "*:-*NeverAnswers*:*WithoutTheRight*", False),
    ("no_net_admin", "a", "*WithoutTheRight*", True),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--verbose", action="store_true", help="print every run's whole output")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root")
        return 77

    failed = []
    with tempfile.TemporaryDirectory(prefix="co_lyr_manager_") as tmpdir:
        lab = Lab(tmpdir, prefix="co")
        try:
            lab.build(disable_client_ipv6=True)
            lab.start(FakeServer(lab, TOKEN, GATEWAY, NETMASK, port=SERVER_PORT))
            silent = lab.start_in("srv", [PYTHON, "-c", SILENT_LISTENER, SERVER_UNDERLAY,
                                          str(SILENT_PORT)], "silent_listener")
            if silent.readline(10) != "listening":
                raise CheckFailed("silent listener did not start:\n" + silent.stderr_tail())

            env = dict(os.environ, VEK_E2E_SERVER_IP=SERVER_UNDERLAY,
                       VEK_E2E_SERVER_PORT=str(SERVER_PORT), VEK_E2E_SILENT_PORT=str(SILENT_PORT),
                       VEK_E2E_TOKEN=TOKEN)
            runs = []
            for name, key, gtest_filter, no_net_admin in RUNS:
                argv = [args.binary, "--gtest_filter=" + gtest_filter]
                run_env = dict(env)
                if no_net_admin:
                    argv = [SETPRIV, "--inh-caps=-net_admin", "--bounding-set=-net_admin",
                            "--"] + argv
                    run_env["VEK_E2E_NO_NET_ADMIN"] = "1"
                log_path = os.path.join(tmpdir, name + ".log")
                runs.append((name, log_path, lab.start_in(
                    key, argv, name, env=run_env, log_path=log_path, capture_stdout=False)))
            for name, log_path, process in runs:
                try:
                    status = process.proc.wait(timeout=240)
                except Exception:
                    status = "hung"
                lab.stop(process)
                with open(log_path, "rb") as f:
                    output = f.read().decode("utf-8", "replace")
                print("--- %s (namespace run): exit %s" % (name, status))
                if args.verbose:
                    print(output)
                elif status != 0:
                    print(output[-6000:])
                    failed.append(name)
                else:
                    print("\n".join(l for l in output.splitlines() if l.startswith("[  ")))
        except CheckFailed as err:
            print("lab failed: %s" % err)
            failed.append("lab")
        finally:
            lab.close()
    if failed:
        print("FAILED: %s" % ", ".join(failed))
        return 1
    print("all runs passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
