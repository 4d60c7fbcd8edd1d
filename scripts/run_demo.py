#!/usr/bin/python3
"""The local demo network of scripts/run.sh, made of the tests' own servers (root only).

In network namespaces on a bridge (198.18.0.0/24, no route out): the test config server listing
three servers, the fake relay server with its service-catalog API, and one peer engine
(lyr-probe) already connected. The program runs in its own namespace against them.

  --display   the program opens its window on the caller's display; the demo network stops
              when the program ends (or on Ctrl-C)
  (default)   no display: under Xvfb, the program is driven through WebKitWebDriver across the
              first start, connect and peers pages; one screenshot per page goes to --shots, and
              what it saw (virtual address, peer and latency) is printed
Everything started here is ended by its own pid, namespaces by name, also on Ctrl-C.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import program_lab  # noqa: E402
import program_pages as pages  # noqa: E402
from program_lab import (CATALOG_PORT, LAB_SERVICES, PASSWORD, RELAY_PORT, SERVER_UNDERLAY,  # noqa: E402
                         TOKEN, UNREACHABLE_SERVER, ProgramLab)

DEMO_SERVERS = [
    {"server_id": "demo-1", "server_name": "演示节点 Demo 1", "server_ip": SERVER_UNDERLAY,
     "server_port": RELAY_PORT, "server_api_port": CATALOG_PORT, "token": TOKEN,
     "password": PASSWORD},
    {"server_id": "demo-2", "server_name": "演示节点 Demo 2", "server_ip": SERVER_UNDERLAY,
     "server_port": RELAY_PORT, "server_api_port": CATALOG_PORT, "token": TOKEN,
     "password": PASSWORD},
    {"server_id": "demo-3", "server_name": "离线节点 Offline", "server_ip": UNREACHABLE_SERVER,
     "server_port": RELAY_PORT, "server_api_port": CATALOG_PORT, "token": TOKEN,
     "password": PASSWORD},
]
DEVICE_NAME = "演示设备"
PEER_NAME = "demo-peer"


def walk(plab, program, shots):
    """First start, speed test, connect, peers and service centre, as the scenario does."""
    instance = plab.start_program("a", program)
    instance.wd.wait_for(lambda d: d.page_text(), 20, "the page")
    instance.screenshot(shots, "01-start", expect="")
    servers = pages.first_start(plab, instance, DEVICE_NAME, shots,
                                [s["server_name"] for s in DEMO_SERVERS])
    labels = pages.speed_test(instance, shots)
    ip, tun = pages.connect(plab, instance, DEMO_SERVERS[0]["server_name"], shots)
    peer = pages.peer_with_latency(instance.wd)
    instance.screenshot(shots, "connected-peers", expect=peer[0])
    pages.menu(instance, "服务中心", LAB_SERVICES[0]["serviceName"], shots, "service-center")
    return servers, labels, ip, tun, peer


def interrupt(*_):
    raise KeyboardInterrupt()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe", required=True, help="lyr-probe, the peer engine")
    parser.add_argument("--display", action="store_true")
    parser.add_argument("--shots", help="folder for the page screenshots (no display)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("the demo network needs root (network namespaces and TUN devices); "
              "set VEK_SERVER_URL to run against a server instead", file=sys.stderr)
        return 1
    # SIGTERM and SIGHUP end the demo as Ctrl-C does: through the clean-up below.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)
    tmp = tempfile.mkdtemp(prefix="tessaline-demo-")
    plab = None
    try:
        print("starting the demo network (config server, relay server, peer engine)...",
              flush=True)
        plab = ProgramLab(tmp, prefix="tsd", servers=DEMO_SERVERS, desktop=not args.display)
        peer_ip = plab.start_peer(args.probe, PEER_NAME)
        print("demo network up: config server %s, relay %s, peer %s at %s" % (
            plab.server_url, plab.relay.address, PEER_NAME, peer_ip), flush=True)
        if args.display:
            instance = plab.start_program("a", args.program, driven=False)
            print("the window is open; the demo network stops when the program ends", flush=True)
            while instance.program_process.alive():
                time.sleep(0.5)
            print("the program ended (status %s): stopping the demo network" %
                  instance.program_process.proc.returncode, flush=True)
            return instance.program_process.proc.returncode or 0
        if not args.shots:
            parser.error("--shots is needed without --display")
        shots = os.path.abspath(args.shots)
        servers, labels, ip, tun, peer = walk(plab, args.program, shots)
        print()
        print("servers listed:   %s" % ", ".join(servers))
        print("latencies:        %s" % ", ".join("%s %s" % kv for kv in labels.items()))
        print("virtual address:  %s (TUN device %s)" % (ip, tun))
        print("peer:             %s at %s, latency %s" % (peer[0], peer[1], peer[2]))
        print("screenshots:      %s" % shots)
        return 0
    except KeyboardInterrupt:
        print("\ninterrupted: stopping the demo network", file=sys.stderr)
        return 130
    except (AssertionError, OSError) as err:
        print("demo failed: %s" % err, file=sys.stderr)
        if plab and "a" in plab.instances and not args.display:
            instance = plab.instances["a"]
            instance.screenshot(args.shots, "failed")
            print("screenshots in %s" % args.shots, file=sys.stderr)
        if plab and args.shots and not args.display:
            program_lab.copy_logs(plab, os.path.join(args.shots, "logs"))
            print("logs in %s" % os.path.join(args.shots, "logs"), file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not stop the clean-up
        if plab:
            plab.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
