#!/usr/bin/python3
"""connect_to_server end to end: the fake config server (HTTPS, its own test CA) and the fake
relay server in the server namespace, the real engine behind the client's engine manager in a
client namespace.

Usage (as root): /usr/bin/python3 connect_e2e.py --binary PATH

The GoogleTest binary connect_e2e runs inside client namespace "a"; it steers the config server
through its state file and reads the requests it got. Exit status 1 when the run fails, 77
without root.
"""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_lab import PYTHON, SERVER_UNDERLAY, CheckFailed, FakeServer, Lab  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "e2e-net-token"
GATEWAY = "172.23.0.1"
NETMASK = "255.255.255.0"
RELAY_PORT = 29872
CONFIG_PORT = 28443


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root")
        return 77

    failed = False
    with tempfile.TemporaryDirectory(prefix="cf_connect_") as tmpdir:
        lab = Lab(tmpdir, prefix="cf")
        try:
            lab.build(disable_client_ipv6=True)
            lab.start(FakeServer(lab, TOKEN, GATEWAY, NETMASK, port=RELAY_PORT))
            config_dir = os.path.join(tmpdir, "config_server")
            os.mkdir(config_dir)
            state = os.path.join(config_dir, "state.json")
            with open(state, "w") as f:
                f.write("{}")
            lab.start_in("srv", [PYTHON, os.path.join(HERE, "fake_config_server.py"),
                                 "--dir", config_dir, "--state", state,
                                 "--host", SERVER_UNDERLAY, "--port", str(CONFIG_PORT)],
                         "fake_config_server", log_path=os.path.join(tmpdir, "config.log"))
            deadline = time.monotonic() + 20
            while not os.path.exists(os.path.join(config_dir, "port")):
                if time.monotonic() > deadline:
                    raise CheckFailed("fake config server did not start")
                time.sleep(0.05)

            env = dict(os.environ,
                       VEK_E2E_CONFIG_URL="https://%s:%d" % (SERVER_UNDERLAY, CONFIG_PORT),
                       VEK_E2E_CONFIG_DIR=config_dir,
                       SSL_CERT_FILE=os.path.join(config_dir, "ca.pem"),
                       VEK_E2E_RELAY_IP=SERVER_UNDERLAY, VEK_E2E_RELAY_PORT=str(RELAY_PORT),
                       VEK_E2E_TOKEN=TOKEN, VEK_E2E_WORK_DIR=tmpdir)
            log_path = os.path.join(tmpdir, "run.log")
            run = lab.start_in("a", [args.binary], "connect_e2e", env=env, log_path=log_path,
                               capture_stdout=False)
            try:
                status = run.proc.wait(timeout=300)
            except Exception:
                status = "hung"
            lab.stop(run)
            with open(log_path, "rb") as f:
                output = f.read().decode("utf-8", "replace")
            print("--- connect_e2e (namespace run): exit %s" % status)
            if args.verbose:
                print(output)
            elif status != 0:
                print(output[-8000:])
            else:
                print("\n".join(l for l in output.splitlines() if l.startswith("[  ")))
            failed = status != 0
        except CheckFailed as err:
            print("lab failed: %s" % err)
            failed = True
        finally:
            lab.close()
    print("FAILED" if failed else "all cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
