#!/usr/bin/python3
"""Self-test of fake_relay_server.py: a small device client of its own, over loopback.

The client encodes its messages and seals its packets with code written here, not with the
server's, so that a fault on either side shows up as a mismatch. It starts the server on a free
port, plays two devices through handshake, secret handshake and registration, exchanges the
maintenance packets, relays one packet and checks the control socket's answers. The server is
stopped by its pid at the end, also when a check fails.

Usage: /usr/bin/python3 fake_relay_server_selftest.py
"""

import base64
import hashlib
import io
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_relay_server.py")
TOKEN = "selftest-token"
GATEWAY = "172.23.0.1"
NETMASK = "255.255.255.0"
TIMEOUT = 5.0


def addr(text):
    return socket.inet_aton(text)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


# ------------------------------------------------------------------ message encoding (by hand)


def varint(n):
    out = b""
    while n > 0x7F:
        out += bytes([0x80 | (n & 0x7F)])
        n >>= 7
    return out + bytes([n])


def f_varint(num, value):
    return varint(num << 3) + varint(value) if value else b""


def f_bytes(num, data):
    if isinstance(data, str):
        data = data.encode()
    return varint(num << 3 | 2) + varint(len(data)) + data if data else b""


def f_ip(num, text):
    # An IPv4 address in a fixed32 field: the big-endian number, written little-endian.
    raw = addr(text)
    return varint(num << 3 | 5) + raw[::-1] if raw != bytes(4) else b""


def parse(data):
    """Field number -> list of values (ints for varint/fixed32, bytes otherwise)."""
    fields, stream = {}, io.BytesIO(data)
    while stream.tell() < len(data):
        tag = read_varint(stream)
        wire = tag & 7
        if wire == 0:
            value = read_varint(stream)
        elif wire == 5:
            value = struct.unpack("<I", stream.read(4))[0]
        elif wire == 2:
            value = stream.read(read_varint(stream))
        else:
            raise ValueError("unexpected wire type %d" % wire)
        fields.setdefault(tag >> 3, []).append(value)
    return fields


def read_varint(stream):
    result = shift = 0
    while True:
        byte = stream.read(1)[0]
        result |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return result


def one(fields, num, default=None):
    return fields.get(num, [default])[-1]


def ip_of(value):
    return socket.inet_ntoa(struct.pack(">I", value or 0))


def device_list(fields, num):
    out = {}
    for raw in fields.get(num, []):
        info = parse(raw)
        out[ip_of(one(info, 2, 0))] = (one(info, 1, b"").decode(), one(info, 3, 0))
    return out


# ------------------------------------------------------------------ packets and ciphers


def header(byte0, proto, transport, ttl, src, dst):
    return bytes([byte0, proto, transport, ttl]) + addr(src) + addr(dst)


def nonce_of(packet):
    return packet[4:12] + bytes([packet[1], packet[2], (packet[0] >> 6) & 1, packet[3] >> 4])


class Seal:
    """The server-session cipher as a device uses it: AES-256-GCM plus a 12-byte token tag."""

    def __init__(self, key, token):
        self.gcm = AESGCM(key)
        self.tag_key = hashlib.sha256(token.encode()).digest()

    def tag(self, nonce, data):
        return hashlib.sha256(nonce + data + self.tag_key).digest()[-12:]

    def close(self, packet):
        head = bytes([packet[0] | 0x80]) + packet[1:12]
        body = self.gcm.encrypt(nonce_of(packet), packet[12:] + os.urandom(4), None)
        return head + body + self.tag(nonce_of(packet), body)

    def open(self, packet):
        check(packet[0] & 0x80, "packet from the server is not encrypted: %s" % packet[:12].hex())
        body, finger = packet[12:-12], packet[-12:]
        check(self.tag(nonce_of(packet), body) == finger, "finger tag differs")
        plain = self.gcm.decrypt(nonce_of(packet), body, None)
        return bytes([packet[0] & 0x7F]) + packet[1:12] + plain[:-4]


def icmp_sum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def echo_request(src, dst, ident, seq, data):
    icmp = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
    icmp = icmp[:2] + struct.pack("!H", icmp_sum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 7, 0, 64, 1, 0, addr(src), addr(dst))
    ip = ip[:10] + struct.pack("!H", icmp_sum(ip)) + ip[12:]
    return ip + icmp


# ------------------------------------------------------------------ a device link


class Link:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buf = b""
        self.seal = None
        self.vip = None

    def send(self, packet):
        self.sock.sendall(b"\0" + len(packet).to_bytes(3, "big") + packet)

    def recv(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.buf) < 4 or len(self.buf) < 4 + int.from_bytes(self.buf[1:4], "big"):
            left = deadline - time.monotonic()
            check(left > 0, "no packet from the server within %.1fs" % timeout)
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            check(data, "server closed the connection")
            self.buf += data
        check(self.buf[0] == 0, "frame header byte 0 is not 0")
        length = int.from_bytes(self.buf[1:4], "big")
        packet, self.buf = self.buf[4 : 4 + length], self.buf[4 + length :]
        return packet

    def expect_nothing(self, timeout=0.5):
        try:
            packet = self.recv(timeout)
        except AssertionError:
            return
        raise AssertionError("unexpected packet %s" % packet[:12].hex())

    def recv_open(self, proto, transport):
        packet = self.recv()
        check(packet[1:3] == bytes([proto, transport]),
              "expected %d/%d, got header %s" % (proto, transport, packet[:12].hex()))
        if self.seal:
            return self.seal.open(packet)
        check(not packet[0] & 0x80, "encrypted packet on a plain session")
        return packet

    def to_server(self, proto, transport, payload, ttl=0xFF):
        packet = header(0x42, proto, transport, ttl, self.vip, GATEWAY) + payload
        self.send(self.seal.close(packet))

    def sync(self):
        """A heartbeat round trip: everything sent before it has been handled by the server."""
        self.to_server(3, 1, b"\xab\xcd\0\0", ttl=0x55)
        check(self.recv_open(3, 2)[12:14] == b"\xab\xcd", "sync heartbeat answered")

    def handshake(self, finger=""):
        msg = f_bytes(1, "1.2.16") + f_varint(2, 1) + f_bytes(3, finger)
        self.send(header(0x42, 1, 5, 0xFF, "0.0.0.2", "0.0.0.1") + msg)
        reply = self.recv()
        check(reply[:12] == header(0x42, 1, 6, 0xFF, "0.0.0.1", "0.0.0.2"),
              "handshake response header %s" % reply[:12].hex())
        fields = parse(reply[12:])
        der = one(fields, 3, b"")
        public = serialization.load_der_public_key(der)
        check(public.key_size == 2048, "RSA key is not 2048 bits")
        finger = one(fields, 4, b"").decode()
        check(finger == base64.b64encode(hashlib.sha256(der).digest()).decode(),
              "key_finger is not Base64(SHA-256(DER))")
        return public, finger

    def secret_handshake(self, public, token=TOKEN):
        key = os.urandom(32)
        msg = f_bytes(1, token) + f_bytes(2, key)
        head = header(0x42, 1, 7, 0xFF, "0.0.0.2", "0.0.0.1")
        rand = os.urandom(16)
        plain = msg + rand + hashlib.sha256(msg + rand + nonce_of(head)).digest()[16:]
        self.send(head + public.encrypt(plain, padding.PKCS1v15()))
        self.seal = Seal(key, token)
        return key

    def register(self, device_id, name, wanted=None, token=TOKEN, error=None):
        """The response's fields; with `error`, checks that this Error code comes instead."""
        msg = (f_bytes(1, token) + f_bytes(2, device_id) + f_bytes(3, name) + f_bytes(5, "1.2.16")
               + (f_ip(6, wanted) if wanted else b""))
        packet = header(0x42, 1, 1, 0xFF, "0.0.0.2", "0.0.0.1") + msg
        self.send(self.seal.close(packet) if self.seal else packet)
        reply = self.recv_open(2, error) if error else self.recv_open(1, 2)
        check(reply[4:12] == addr("0.0.0.1") + addr("0.0.0.2"), "registration reply addresses")
        if error:
            return None
        fields = parse(reply[12:])
        self.vip = ip_of(one(fields, 1, 0))
        return fields


def connect_device(port, device_id, name):
    link = Link(port)
    public, finger = link.handshake()
    key = link.secret_handshake(public)
    reply = link.recv_open(1, 8)
    check(reply[12:] == b"", "SecretHandshakeResponse carries a payload")
    fields = link.register(device_id, name)
    return link, key, finger, fields


# ------------------------------------------------------------------ the server process


class ServerProcess:
    def __init__(self, workdir):
        self.control_path = os.path.join(workdir, "control.sock")
        self.stderr = open(os.path.join(workdir, "server.log"), "w+b")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--listen", "127.0.0.1:0", "--token", TOKEN,
             "--gateway", GATEWAY, "--netmask", NETMASK, "--control", self.control_path,
             "--udp", "--lifetime", "120"],
            stdout=subprocess.PIPE, stderr=self.stderr)

    def wait_ready(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        check(ready, "server did not report ready")
        self.ready = json.loads(self.proc.stdout.readline())
        self.port = int(self.ready["tcp"].rsplit(":", 1)[1])
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.settimeout(TIMEOUT)
        self.control.connect(self.control_path)
        self.control_file = self.control.makefile("rwb")

    def cmd(self, name, **args):
        args["cmd"] = name
        self.control_file.write(json.dumps(args).encode() + b"\n")
        self.control_file.flush()
        answer = json.loads(self.control_file.readline())
        check(answer.get("ok") is True, "control %s failed: %s" % (name, answer))
        return answer

    def stop(self):
        pid = self.proc.pid
        if self.proc.poll() is None:
            os.kill(pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(pid, signal.SIGKILL)
                self.proc.wait(5)
        return self.proc.returncode

    def log_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")


# ------------------------------------------------------------------ the checks


def codec_vectors():
    check(f_bytes(1, "1.2.16") == b"\x0a\x061.2.16", "oracle: HandshakeRequest version field")
    check(f_ip(6, "10.26.0.5") == b"\x35\x05\x00\x1a\x0a", "oracle: fixed32 address field")


def by_id(state):
    return {d["device_id"]: d for d in state["devices"]}


def scenario(server):
    port = server.port
    a, key_a, finger, reg_a = connect_device(port, "dev-a", "alpha")
    check(a.vip == "172.23.0.2", "first device got %s" % a.vip)
    check(ip_of(one(reg_a, 2)) == GATEWAY and ip_of(one(reg_a, 3)) == NETMASK, "gateway/netmask")
    check(ip_of(one(reg_a, 6)) == "127.0.0.1", "public ip")
    check(one(reg_a, 7) == a.sock.getsockname()[1], "public port is the client's port")
    check(device_list(reg_a, 5) == {}, "first device sees no peers")
    check(finger == server.ready["key_finger"], "finger differs from the ready line")

    b, key_b, _, reg_b = connect_device(port, "dev-b", "beta")
    check(b.vip == "172.23.0.3", "second device got %s" % b.vip)
    check(device_list(reg_b, 5) == {"172.23.0.2": ("alpha", 0)}, "second device's list")
    epoch = one(reg_b, 4, 0)
    check(epoch == 2, "epoch after two registrations is %s" % epoch)

    # Heartbeat: the time is echoed, the epoch is the server's.
    a.to_server(3, 1, b"\x12\x34\x00\x01", ttl=0x55)
    ack = a.recv_open(3, 2)
    check(ack[4:12] == addr(GATEWAY) + addr(a.vip), "heartbeat ack addresses")
    check(ack[12:] == b"\x12\x34" + struct.pack(">H", epoch), "heartbeat ack payload")

    a.to_server(1, 3, b"")
    listed = a.recv_open(1, 4)
    fields = parse(listed[12:])
    check(one(fields, 1) == epoch, "device list epoch")
    check(device_list(fields, 2) == {"172.23.0.3": ("beta", 0)}, "device list of a")

    request = echo_request(a.vip, GATEWAY, 0x4242, 7, b"ping-data")
    a.to_server(4, 4, request, ttl=0x66)
    reply = a.recv_open(4, 4)[12:]
    check(reply[12:16] == addr(GATEWAY) and reply[16:20] == addr(a.vip), "echo reply addresses")
    check(icmp_sum(reply[:20]) == 0 and icmp_sum(reply[20:]) == 0, "echo reply checksums")
    check(reply[20] == 0 and reply[24:] == request[24:], "echo reply type, id, seq and data")

    # A peer packet: the server touches only the remaining TTL.
    peer = header(0x82, 4, 4, 0x66, a.vip, b.vip) + os.urandom(40)
    a.send(peer)
    got = b.recv()
    check(got == peer[:3] + b"\x65" + peer[4:], "relayed packet differs: %s" % got[:12].hex())
    a.send(header(0x82, 4, 4, 0x61, a.vip, b.vip) + b"x" * 20)
    b.expect_nothing()

    status = f_ip(1, a.vip) + f_bytes(2, f_ip(1, b.vip)) + f_varint(3, 1000) + f_varint(5, 1)
    a.send(header(0x42, 1, 9, 0xFF, a.vip, GATEWAY) + status)
    a.sync()

    stats = server.cmd("relay_stats")
    check(stats["pairs"] == [{"source": a.vip, "destination": b.vip, "packets": 1,
                              "bytes": len(peer)}], "relay pairs %s" % stats["pairs"])
    check([d["reason"] for d in stats["dropped"]] == ["ttl exhausted"], "relay drops")

    devices = by_id(server.cmd("state"))
    dev_a = devices["dev-a"]
    check(dev_a["session_key"] == key_a.hex() and devices["dev-b"]["session_key"] == key_b.hex(),
          "session keys in state")
    check(dev_a["peer"] == "127.0.0.1:%d" % a.sock.getsockname()[1], "peer address in state")
    check((dev_a["secret_handshakes"], dev_a["registrations"], dev_a["heartbeats"],
           dev_a["device_list_queries"], dev_a["icmp_echoes"], dev_a["status_reports"])
          == (1, 1, 2, 1, 1, 1), "counters of a: %s" % dev_a)
    check(dev_a["handshake_key_fingers"] == [""], "key fingers seen")
    check(dev_a["last_status"] == {"source": a.vip, "p2p_list": [b.vip], "up_stream": 1000,
                                   "down_stream": 0, "nat_type": 1}, "status report")
    return a, b, epoch


def scenario_errors(server, a, b, epoch):
    # Errors from the control socket: encrypted, except the missing-key one.
    check(server.cmd("send_error", device_id="dev-b", code="Disconnect")["encrypted"], "encrypted")
    check(b.recv_open(2, 2)[4:12] == addr(GATEWAY) + addr(b.vip), "error addresses")
    check(not server.cmd("send_error", device_id="dev-b", code=6)["encrypted"], "plain error")
    plain = b.recv()
    check(plain[:3] == b"\x42\x02\x06", "MissingSessionKey is plain: %s" % plain[:12].hex())
    # The key is forgotten: an encrypted packet now asks for it again.
    b.to_server(3, 1, b"\0\0\0\0", ttl=0x55)
    check(b.recv()[:3] == b"\x42\x02\x06", "no MissingSessionKey for an unknown key")

    check(server.cmd("bump_epoch")["epoch"] == epoch + 1, "bump_epoch")
    server.cmd("silent", on=True)
    before = by_id(server.cmd("state"))["dev-a"]["heartbeats"]
    a.to_server(3, 1, b"\0\1\0\0", ttl=0x55)
    a.expect_nothing()
    for _ in range(50):  # the server may still be reading it on a loaded machine
        if by_id(server.cmd("state"))["dev-a"]["heartbeats"] == before + 1:
            break
        time.sleep(0.1)
    else:
        raise AssertionError("heartbeat during silence was not counted")
    server.cmd("silent", on=False)
    a.to_server(3, 1, b"\0\2\0\0", ttl=0x55)
    check(a.recv_open(3, 2)[12:] == b"\0\2" + struct.pack(">H", epoch + 1), "ack after silence")

    # A wrong token is refused after the key upload, under that key.
    c = Link(server.port)
    public, _ = c.handshake()
    c.secret_handshake(public, token="wrong")
    check(c.recv_open(2, 1)[12:] == b"", "TokenError")

    old = server.ready["key_finger"]
    new = server.cmd("rotate_key")["key_finger"]
    _, finger = c.handshake(finger=old)
    check(new != old and finger == new, "rotated key is announced")

    server.cmd("cut", device_id="dev-b")
    b.sock.settimeout(TIMEOUT)
    check(b.sock.recv(1) == b"", "cut connection is closed")
    state = server.cmd("state")
    check(not by_id(state)["dev-b"]["online"] and state["epoch"] == epoch + 2, "cut is offline")
    a.to_server(1, 3, b"")
    check(device_list(parse(a.recv_open(1, 4)[12:]), 2) == {b.vip: ("beta", 1)}, "offline in list")
    a.send(header(0x82, 4, 4, 0x66, a.vip, b.vip) + b"y" * 20)
    a.sync()
    reasons = {d["reason"] for d in server.cmd("relay_stats")["dropped"]}
    check("destination not online" in reasons, "drop for an offline peer")

    events = [e["event"] for e in server.cmd("log", since=0, limit=2000)["events"]]
    for name in ("handshake", "secret_handshake", "registered", "relay_first", "disconnect"):
        check(name in events, "event %s logged" % name)


def scenario_registration(server, a):
    """Address choice and plain sessions (a device that uploads no key)."""
    c = Link(server.port)
    c.handshake()
    check(c.register("dev-c", "gamma", wanted="172.23.0.20") is not None and c.vip == "172.23.0.20",
          "requested free address is kept")
    d = Link(server.port)
    d.handshake()
    for wanted, token, error in (
        ("172.23.0.20", TOKEN, 4),  # held by another device
        ("10.9.0.5", TOKEN, 5),  # outside the network
        (GATEWAY, TOKEN, 5),
        ("172.23.0.255", TOKEN, 5),  # broadcast address
        (None, "wrong", 1),
    ):
        d.register("dev-d", "delta", wanted=wanted, token=token, error=error)
    d.register("dev-d", "delta")
    check(d.vip == "172.23.0.4", "dev-b's address stays reserved, dev-d got %s" % d.vip)

    # A device coming back on a new link keeps its address.
    a2 = Link(server.port)
    a2.handshake()
    a2.register("dev-a", "alpha")
    check(a2.vip == a.vip, "dev-a moved to %s" % a2.vip)
    state = by_id(server.cmd("state"))
    check(state["dev-a"]["peer"] == "127.0.0.1:%d" % a2.sock.getsockname()[1], "newest link wins")
    check(state["dev-c"]["session_key"] is None, "plain session has no key")

    # A broadcast reaches every other online device.
    packet = header(0x82, 4, 4, 0x66, c.vip, "255.255.255.255") + b"bcast"
    c.send(packet)
    for link in (a2, d):
        check(link.recv() == packet[:3] + b"\x65" + packet[4:], "broadcast relayed")
    for link in (c, d, a2):
        link.sock.close()


def scenario_udp(server):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(TIMEOUT)
    try:
        sock.sendto(header(0x42, 1, 5, 0xFF, "0.0.0.2", "0.0.0.1") + f_bytes(1, "1.2.16"),
                    ("127.0.0.1", server.port))
        reply, _ = sock.recvfrom(65536)
        check(reply[1:3] == b"\x01\x06", "handshake response over UDP")
    finally:
        sock.close()


def main():
    # ctest's time-out sends SIGTERM: turn it into an exception so the server is still stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    codec_vectors()
    with tempfile.TemporaryDirectory(prefix="fake-relay-") as workdir:
        server = ServerProcess(workdir)
        try:
            server.wait_ready()
            a, b, epoch = scenario(server)
            scenario_errors(server, a, b, epoch)
            scenario_registration(server, a)
            scenario_udp(server)
            check(server.cmd("state")["internal_errors"] == 0, "server had internal errors")
        except BaseException:
            server.stop()
            sys.stderr.write(server.log_text())
            raise
        code = server.stop()
        check(code == 0, "server exit status %s" % code)
        check(not os.path.exists(server.control_path), "control socket removed at exit")
    print("fake relay server self-test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
