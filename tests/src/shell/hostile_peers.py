#!/usr/bin/python3
"""Hostile peers of the local notification server, run inside the test's network namespace:
`hostile_peers.py COMMAND JSON` prints one JSON line with what it saw. Every connection is made
from a given source address to that address's port 46285 (or the given port); every wait and
loop is bounded.

Commands:
  ask      {source, request, [port], [wait]}: sends the request (latin-1 text) and reads the
           answer's status; {"status": n or null, "seconds": s}.
  flood    {idle: [[source, n]...], drip: [[source, n]...], tap_source, [port]}: opens the idle
           and dripping connections, then taps; {"status", "seconds", "opened"}.
  rounds   {kind, source, count, [port]}: `count` hostile requests of one kind, a few at a time:
           "brotli" (a compressed body that decodes to 1 GiB), "chunked" (a chunked body sent
           until the server stops taking it, at most 1 MiB each), "drip" (a head that never ends,
           a byte every 0.2 s for 1 s), "idle" (a connection that sends nothing for 1 s);
           {"done": n}.
  hold     {drip: [[source, n]...], seconds, [port]}: dripping connections held for `seconds`;
           prints {"ready": n} once they are open, then {"held": s} at the end.
"""
import json
import os
import resource
import socket
import sys
import threading
import time

PORT = 46285
BOMB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "one-gib-of-zeros.br")
TAP = b'{"device_name":"desk-2"}'


def connect(source, port, timeout=5):
    s = socket.create_connection((source, port), timeout=timeout, source_address=(source, 0))
    s.settimeout(timeout)
    return s


def read_status(s, wait):
    s.settimeout(wait)
    got = b""
    try:
        while b"\r\n" not in got:
            chunk = s.recv(1)
            if not chunk:
                return None
            got += chunk
    except OSError:
        return None
    parts = got.split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def ask(args):
    s = connect(args["source"], args.get("port", PORT))
    started = time.time()
    s.sendall(args["request"].encode("latin-1"))
    status = read_status(s, args.get("wait", 10))
    seconds = time.time() - started
    s.close()
    return {"status": status, "seconds": round(seconds, 3)}


class Drip:
    """Connections that each send one more byte of an endless head every `period`."""

    def __init__(self, groups, port, period=0.5):
        self.socks = []
        for source, count in groups:
            for _ in range(count):
                try:
                    s = connect(source, port)
                    s.sendall(b"POST /tap HTTP/1.1\r\nX-Slow: ")
                    s.setblocking(False)
                    self.socks.append(s)
                except OSError:
                    pass
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(period,), daemon=True)
        self.thread.start()

    def run(self, period):
        deadline = time.time() + 120
        while not self.stop.is_set() and time.time() < deadline:
            for s in self.socks:
                try:
                    s.send(b"a")
                except OSError:
                    pass
            self.stop.wait(period)

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def tap(source, port, wait=10):
    s = connect(source, port)
    started = time.time()
    s.sendall(b"POST /tap HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(TAP) + TAP)
    status = read_status(s, wait)
    seconds = time.time() - started
    s.close()
    return status, seconds


def flood(args):
    port = args.get("port", PORT)
    idle = []
    for source, count in args["idle"]:
        for _ in range(count):
            try:
                idle.append(connect(source, port))
            except OSError:
                pass
    drip = Drip(args["drip"], port)
    time.sleep(0.3)
    status, seconds = tap(args["tap_source"], port)
    opened = len(idle) + len(drip.socks)
    drip.close()
    for s in idle:
        s.close()
    return {"status": status, "seconds": round(seconds, 3), "opened": opened}


def one_round(kind, source, port):
    try:
        s = connect(source, port)
    except OSError:
        return
    try:
        if kind == "brotli":
            with open(BOMB, "rb") as f:
                bomb = f.read()
            s.sendall(b"POST /tap HTTP/1.1\r\nContent-Encoding: br\r\nContent-Length: %d\r\n\r\n"
                      % len(bomb) + bomb)
            read_status(s, 5)
        elif kind == "chunked":
            s.sendall(b"POST /tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"4000\r\n" + b"a" * 0x4000 + b"\r\n"
            s.settimeout(2)
            for _ in range(64):
                s.sendall(chunk)
        elif kind == "drip":
            s.sendall(b"POST /tap HTTP/1.1\r\nX-Slow: ")
            for _ in range(5):
                time.sleep(0.2)
                s.send(b"a")
        elif kind == "idle":
            time.sleep(1)
    except OSError:
        pass
    finally:
        s.close()


def rounds(args):
    port = args.get("port", PORT)
    kind, source, count = args["kind"], args["source"], args["count"]
    batch = 100 if kind in ("drip", "idle") else 8
    done = 0
    while done < count:
        n = min(batch, count - done)
        threads = [threading.Thread(target=one_round, args=(kind, source, port)) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        done += n
    return {"done": done}


def hold(args):
    drip = Drip(args["drip"], args.get("port", PORT), period=0.3)
    print(json.dumps({"ready": len(drip.socks)}), flush=True)
    started = time.time()
    time.sleep(args["seconds"])
    drip.close()
    return {"held": round(time.time() - started, 3)}


if __name__ == "__main__":
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    command, argument = sys.argv[1], json.loads(sys.argv[2])
    print(json.dumps({"ask": ask, "flood": flood, "rounds": rounds, "hold": hold}[command](argument)),
          flush=True)
