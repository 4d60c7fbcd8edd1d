#!/usr/bin/python3
"""End-to-end: a tap and private messages across the virtual network.

Usage (as root): /usr/bin/python3 peer_messages_e2e.py --probe PATH --sender PATH

Two engines (lyr-probe) connect through the fake relay server in the lab of netns_lab.py. In
client b's namespace a stand-in for the local notification server listens on port 46285 of b's
virtual address and records each request; in client a's namespace the sender (vek-peer-post,
the client's own request code) posts to b's virtual address. Checked: the recorded request
(method, path, content type, body with sorted keys), the answers for 2xx and 400, and
"request timeout" for an overlay address nobody answers. Exit status 77 without root.
"""

import argparse
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_e2e import CONNECT_TIMEOUT, Run  # noqa: E402
from netns_lab import PYTHON, CheckFailed, Lab, check  # noqa: E402

PORT = 46285

# The stand-in notification server: one JSON line per request on stdout; an empty message is
# refused with 400, everything else gets 204.
RECEIVER = r"""
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer

class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("utf-8")
        print(json.dumps({"method": "POST", "path": self.path, "peer": self.client_address[0],
                          "content_type": self.headers.get("Content-Type"), "body": raw}),
              flush=True)
        body = json.loads(raw)
        self.send_response(400 if body.get("message", None) == "" else 204)
        self.end_headers()

    def log_message(self, *args):
        pass

server = HTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
print(json.dumps({"listening": True}), flush=True)
server.serve_forever()
"""


def send(run, *args):
    out = run.lab.run_in("a", [run.args.sender] + list(args), timeout=20)
    return json.loads(out.stdout)


def scenario(run):
    run.start_server()
    for key in ("a", "b"):
        run.start_probe(key)
    for key, other in (("a", "b"), ("b", "a")):
        run.probes[key].wait_for("success", CONNECT_TIMEOUT)
        run.probes[key].wait_for("peer_client_list", 15, where=lambda l: any(
            p["virtual_ip"] == run.vip(other) for p in l["peers"]))
    vip_a, vip_b = run.vip("a"), run.vip("b")

    receiver = run.lab.start_in("b", [PYTHON, "-c", RECEIVER, vip_b, str(PORT)], "receiver")
    check(json.loads(receiver.readline(10)).get("listening"), "receiver listening")

    def recorded():
        line = receiver.readline(10)
        check(line, "the receiver recorded a request")
        return json.loads(line)

    answer = send(run, "tap", vip_b, "node-a 的电脑")
    check(answer == {"success": True}, "tap answer %s" % answer)
    got = recorded()
    check(got["path"] == "/tap" and got["content_type"] == "application/json", "tap %s" % got)
    check(got["body"] == json.dumps({"device_name": "node-a 的电脑"}, ensure_ascii=False,
                                    separators=(",", ":")), "tap body %s" % got["body"])
    check(got["peer"] == vip_a, "tap came over the overlay from %s" % got["peer"])

    answer = send(run, "message", vip_b, "node-a", "hello \"b\"")
    check(answer == {"success": True}, "message answer %s" % answer)
    got = recorded()
    check(got["path"] == "/private_message", "message path %s" % got)
    check(got["body"] == '{"device_name":"node-a","message":"hello \\"b\\""}',
          "message body %s" % got["body"])

    answer = send(run, "message", vip_b, "node-a", "")
    check(answer == {"success": False, "error": "HTTP error 400 Bad Request"},
          "empty message answer %s" % answer)
    check(json.loads(recorded()["body"])["message"] == "", "the empty message was sent unchanged")

    # An overlay address no device holds: the request times out after 3 seconds.
    t0 = time.monotonic()
    answer = send(run, "tap", "172.23.0.250", "node-a")
    took = time.monotonic() - t0
    check(answer == {"success": False, "error": "request timeout"}, "silent peer %s" % answer)
    check(2.5 < took < 6, "time-out after about 3 s, took %.1f s" % took)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--sender", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root")
        return 77
    with tempfile.TemporaryDirectory(prefix="cl-peer-e2e-") as tmpdir:
        lab = Lab(tmpdir, prefix="cl")
        run = Run(args, tmpdir, lab)
        try:
            lab.build()
            scenario(run)
            print("ok   peer messages across the overlay")
            return 0
        except Exception as err:
            print("FAIL %s" % err)
            if not isinstance(err, CheckFailed):
                import traceback
                traceback.print_exc()
            for probe in run.probes.values():
                print("--- %s stderr (tail)\n%s" % (probe.name, probe.stderr_tail(20)))
            return 1
        finally:
            lab.close()


if __name__ == "__main__":
    sys.exit(main())
