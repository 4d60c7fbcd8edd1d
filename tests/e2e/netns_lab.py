"""Network namespaces, the fake relay server and lyr-probe processes for the end-to-end runner
and the tunnel benchmark (bench/tunnel/tunnel_bench.py).

Everything made here is recorded as it is made and removed by `Lab.close()` (namespaces by name,
processes by pid), also after a failed check. Only addresses of the namespaces created here are
used: the underlay 198.18.0.0/24 on a bridge, with no route out.
"""

import json
import os
import queue
import re
import select
import signal
import socket
import subprocess
import threading
import time

IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "/sbin/ip"
PYTHON = "/usr/bin/python3"
PING = "/usr/bin/ping"
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_SERVER = os.path.join(HERE, "fake_relay_server.py")

UNDERLAY_PREFIX = 24
SERVER_UNDERLAY = "198.18.0.1"
CLIENT_UNDERLAY = {"a": "198.18.0.2", "b": "198.18.0.3"}
UNMEASURED_RT = 9999  # round-trip time of a route no heartbeat has measured yet


class CheckFailed(AssertionError):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)


def run(argv, timeout=30, check_rc=True, env=None):
    out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=timeout, env=env)
    if check_rc and out.returncode != 0:
        raise CheckFailed("%s -> %d: %s" % (" ".join(argv), out.returncode,
                                            (out.stderr or out.stdout).strip()[-800:]))
    return out


def wait_until(predicate, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise CheckFailed("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


class Process:
    """A child in its own process group, ended by pid (TERM, then KILL).

    Its stderr lines are kept in memory, or with `log_path` written to that file (for a long-lived
    child). Its stdout is a pipe for the caller to read, or with `capture_stdout=False` goes to
    the log file too (or nowhere), so a chatty child never blocks on a full pipe.
    """

    def __init__(self, argv, name, stdin=subprocess.DEVNULL, log_path=None, env=None,
                 capture_stdout=True):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "wb") if log_path else None
        stdout = subprocess.PIPE if capture_stdout else (self._log or subprocess.DEVNULL)
        try:
            self.proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout,
                                         stderr=self._log or subprocess.PIPE,
                                         start_new_session=True, env=env)
        except BaseException:
            if self._log:
                self._log.close()
            raise
        self.stderr_lines = []
        self._stdout_buffer = b""
        self._stderr_thread = None
        if not self._log:
            self._stderr_thread = threading.Thread(target=self._read_stderr, daemon=True)
            self._stderr_thread.start()

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def _read_stderr(self):
        for raw in self.proc.stderr:
            self.stderr_lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def readline(self, timeout):
        """One stdout line (without its end) within `timeout` seconds, or None.

        Reads the pipe unbuffered: do not mix with reads of `proc.stdout`.
        """
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._stdout_buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self._stdout_buffer += chunk
        line, _, self._stdout_buffer = self._stdout_buffer.partition(b"\n")
        return line.decode("utf-8", "replace")

    def signal(self, signum):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signum)

    def end(self, grace=5.0):
        if self.proc.poll() is None:
            self.signal(signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.signal(signal.SIGKILL)
                self.proc.wait(5)
        if self._stderr_thread:
            self._stderr_thread.join(2)
        if self._log:
            self._log.close()
        return self.proc.returncode

    def stderr_tail(self, n=40):
        if self.log_path:
            try:
                with open(self.log_path, "rb") as f:
                    return b"\n".join(f.read().splitlines()[-n:]).decode("utf-8", "replace")
            except OSError:
                return ""
        return "\n".join(self.stderr_lines[-n:])


class FakeServer(Process):
    def __init__(self, lab, token, gateway, netmask, port=29872, lifetime=900):
        self.control_path = os.path.join(lab.tmpdir, "relay-control.sock")
        argv = [IP, "netns", "exec", lab.ns("srv"), PYTHON, FAKE_SERVER,
                "--listen", "%s:%d" % (SERVER_UNDERLAY, port), "--token", token,
                "--gateway", gateway, "--netmask", netmask, "--control", self.control_path,
                "--lifetime", str(int(lifetime))]
        super().__init__(argv, "fake_relay_server")
        line = self.proc.stdout.readline()
        if not line:
            self.end()
            raise CheckFailed("fake relay server did not start:\n" + self.stderr_tail())
        self.ready = json.loads(line)
        self.address = self.ready["tcp"]

    def control(self, cmd, **args):
        request = dict(args, cmd=cmd)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(10)
            sock.connect(self.control_path)
            sock.sendall((json.dumps(request) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        answer = json.loads(data)
        if not answer.get("ok"):
            raise CheckFailed("control %s failed: %s" % (cmd, answer.get("error")))
        return answer

    def device(self, device_id):
        for d in self.control("state")["devices"]:
            if d["device_id"] == device_id:
                return d
        return None

    def events(self, since=0, kind=None):
        out = []
        while True:
            batch = self.control("log", since=since, limit=500)["events"]
            if not batch:
                break
            out.extend(batch)
            since = batch[-1]["seq"]
        return [e for e in out if kind is None or e["event"] == kind]

    def last_seq(self):
        events = self.control("log", limit=1)["events"]
        return events[-1]["seq"] if events else 0


class Probe(Process):
    """lyr-probe in a client namespace; its JSON lines are collected as they come."""

    def __init__(self, lab, key, probe_path, args, **options):
        self.key = key
        argv = [IP, "netns", "exec", lab.ns(key), probe_path] + args
        # Input stays an open pipe: lyr-probe stops at its end.
        super().__init__(argv, "lyr-probe-" + key, stdin=subprocess.PIPE, **options)
        self.lines = []
        self._cond = threading.Condition()
        self._replies = queue.Queue()
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()

    def _read_stdout(self):
        for raw in self.proc.stdout:
            text = raw.decode("utf-8", "replace").strip()
            if not text.startswith("{"):
                continue
            try:
                line = json.loads(text)
            except ValueError:
                continue
            if line.get("cb") in ("status", "stopped", "bad_command"):
                self._replies.put(line)
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()

    def callbacks(self, name=None, since=0):
        with self._cond:
            return [l for l in self.lines[since:] if name is None or l.get("cb") == name]

    def mark(self):
        with self._cond:
            return len(self.lines)

    def wait_for(self, name, timeout, since=0, where=lambda line: True):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[since:]:
                    if line.get("cb") == name and where(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    raise CheckFailed("%s: no %r callback within %.1fs; saw %s\n%s" % (
                        self.name, name, timeout, [l.get("cb") for l in self.lines[since:]],
                        self.stderr_tail()))
                self._cond.wait(min(left, 0.2))

    def command(self, text, timeout=10):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        try:
            return self._replies.get(timeout=timeout)
        except queue.Empty:
            raise CheckFailed("%s: no answer to %r" % (self.name, text)) from None

    def status(self):
        return self.command("status")

    def close_input(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()


def direct_route(probe, peer_vip, peer_underlay, measured=False):
    """The probe's route to `peer_vip` when it is a direct one (metric 1, UDP or TCP) to the
    peer's own underlay address, else None. With `measured`, only once a heartbeat has measured
    its round-trip time (a punched path carries data from then on)."""
    routes = {r["ip"]: r for r in probe.status()["routes"]}
    r = routes.get(peer_vip)
    if not r or r["metric"] != 1 or measured and r["rt"] >= UNMEASURED_RT:
        return None
    host = r["addr"].rsplit(":", 1)[0].strip("[]")
    host = host[len("::ffff:"):] if host.startswith("::ffff:") else host  # dual-stack listener
    return r if host == peer_underlay and r["protocol"] in ("UDP", "TCP") else None


class Lab:
    """Three namespaces (server, client a, client b) joined by a bridge in a fourth.

    `prefix` keeps the namespaces of different users apart (end-to-end tests "lyre", the tunnel
    benchmark "lyrb"); the process id makes them unique per run.
    """

    def __init__(self, tmpdir, prefix="lyre"):
        self.tmpdir = tmpdir
        self.tag = "%s%d" % (prefix, os.getpid())
        self.namespaces = []
        self.processes = []

    def ns(self, key):
        return "%s-%s" % (self.tag, key)

    def _add_ns(self, key):
        name = self.ns(key)
        run([IP, "netns", "add", name])
        self.namespaces.append(name)
        run([IP, "-n", name, "link", "set", "lo", "up"])
        return name

    def build(self, disable_client_ipv6=False):
        """With `disable_client_ipv6`, the clients' TUN devices get no IPv6 chatter (router
        solicitations) and no IPv6 address."""
        hub = self._add_ns("hub")
        run([IP, "-n", hub, "link", "add", "br0", "type", "bridge"])
        run([IP, "-n", hub, "link", "set", "br0", "up"])
        for key, address in [("srv", SERVER_UNDERLAY)] + sorted(CLIENT_UNDERLAY.items()):
            name = self._add_ns(key)
            port = "p-" + key
            run([IP, "-n", hub, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                 "netns", name])
            run([IP, "-n", hub, "link", "set", port, "master", "br0"])
            run([IP, "-n", hub, "link", "set", port, "up"])
            run([IP, "-n", name, "addr", "add", "%s/%d" % (address, UNDERLAY_PREFIX), "dev", "eth0"])
            run([IP, "-n", name, "link", "set", "eth0", "up"])
        if disable_client_ipv6:
            for key in CLIENT_UNDERLAY:
                self.run_in(key, ["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                                  "net.ipv6.conf.default.disable_ipv6=1"])
        return self

    def exec_argv(self, key, argv):
        return [IP, "netns", "exec", self.ns(key)] + argv

    def run_in(self, key, argv, timeout=30, check_rc=True, env=None):
        return run(self.exec_argv(key, argv), timeout=timeout, check_rc=check_rc, env=env)

    def ip_json(self, key, *args):
        out = run([IP, "-n", self.ns(key), "-j"] + list(args))
        return json.loads(out.stdout or "[]")

    def links(self, key):
        return [link["ifname"] for link in self.ip_json(key, "link", "show")]

    def ping(self, key, target, count=3, interval=0.3, wait=2):
        """Echo requests from `key` to `target` -> (replies received, ping's output)."""
        out = self.run_in(key, [PING, "-c", str(count), "-i", str(interval), "-W", str(wait),
                                target], timeout=30 + count * interval, check_rc=False)
        received = re.search(r"(\d+) received", out.stdout)
        return int(received.group(1)) if received else 0, out.stdout

    def start(self, process):
        self.processes.append(process)
        return process

    def start_in(self, key, argv, name, **options):
        """A Process running `argv` in namespace `key` (options as for Process)."""
        return self.start(Process(self.exec_argv(key, argv), name, **options))

    def stop(self, process):
        """Ends one process before the lab closes -> its exit status."""
        if process in self.processes:
            self.processes.remove(process)
        return process.end()

    def close(self):
        for p in reversed(self.processes):
            try:
                p.end()
            except Exception as err:  # keep cleaning up the rest
                print("cleanup: %s: %s" % (p.name, err))
        self.processes.clear()
        for name in reversed(self.namespaces):
            run([IP, "netns", "delete", name], check_rc=False)
        self.namespaces.clear()
