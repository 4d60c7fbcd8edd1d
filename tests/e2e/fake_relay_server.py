#!/usr/bin/python3
"""Fake relay server for the end-to-end tests: a protocol peer of the engine, written on its own.

It imports nothing from the repository: the overlay header, the Protocol Buffers messages, the
session cipher and the RSA key exchange are implemented here from scratch, with Debian's
python3-cryptography for the primitives.

Command line
    /usr/bin/python3 fake_relay_server.py --listen HOST:PORT --token TOKEN
        --gateway A.B.C.D --netmask A.B.C.D [--control PATH] [--udp]
        [--key-file PEM] [--server-version TEXT] [--lifetime SECONDS]

    --listen HOST:PORT   IPv4 address and TCP port to listen on (port 0 picks a free one).
    --token TOKEN        the network token; handshakes and registrations with another token get
                         Error TokenError.
    --gateway, --netmask the virtual gateway and netmask; devices get addresses from that network
                         (.2 upward, skipping the gateway), stable per device_id.
    --control PATH       Unix stream socket for the test's control commands (below).
    --udp                also serve datagrams on the same port (one packet per datagram).
    --key-file PEM       RSA private key (PEM, unencrypted); default: a fresh RSA-2048 key.
    --server-version     version text sent in the handshake response (default "fake-relay-1").
    --lifetime SECONDS   exit by itself after this long (default 3600), so a lost server ends.

Once listening it prints one JSON line on stdout and flushes it:
    {"ready": true, "tcp": "IP:PORT", "udp": "IP:PORT" or null, "key_finger": "..."}
It runs until SIGTERM or SIGINT (or the lifetime), in one thread, and logs every event on stderr
as one line: "<unix time> <event> <JSON fields>".

Control socket: one JSON object per line, {"cmd": NAME, ...arguments}; one JSON line answers,
{"ok": true, ...} or {"ok": false, "error": TEXT}.
    state                     {listen, udp, gateway, netmask, epoch, silent, internal_errors,
                              key_finger, devices[], connections[]}
        a device:             {device_id, name, virtual_ip, online, transport, peer "IP:PORT"
                              or null, session_key (hex) or null, handshake_key_fingers[] (the
                              key_finger of each handshake request, "" when none), last_status
                              {source, p2p_list[], up_stream, down_stream, nat_type} or null,
                              and the counters below}
        a connection:         {id, transport, peer, device_id or null, session_key,
                              handshake_key_fingers[], counters}
        counters:             handshakes, secret_handshakes, registrations, heartbeats,
                              device_list_queries, status_reports, addr_queries, icmp_echoes,
                              missing_key_errors (a device's include what its links did before
                              they registered)
    relay_stats               pairs[{source, destination, packets, bytes}],
                              dropped[{source, destination, reason, packets}]
    silent {on: bool}         stop (or resume) answering and relaying; connections stay open and
                              what arrives is still counted; send_error still sends
    cut {device_id}           close that device's connection -> {peer}
    send_error {device_id, code, message?, forget_key?}
                              send an Error packet with that transport number (or name); encrypted
                              with the session cipher except MissingSessionKey (6), which also
                              makes the server forget the session key unless forget_key is false
                              -> {encrypted}
    rotate_key                new RSA key pair -> {key_finger}
    bump_epoch                -> {epoch}
    log {since?, limit?}      events -> {events[{seq, time, event, ...}]}: the first `limit`
                              (default 500) after seq `since`, or the latest `limit` without it
    ping                      -> {}

Choices where the protocol leaves the server free:
- Replies to the handshake, secret-handshake and registration requests swap the request's source
  and destination (0.0.0.1 -> 0.0.0.2); every later packet goes from the gateway to the device's
  virtual address.
- A device's list holds every other device the server knows, offline ones with device_status 1.
  Lists are pushed only on request (DeviceListQuery); heartbeat answers carry the epoch.
- The epoch grows by one when a device registers for the first time, comes back online, changes
  address or name, goes offline (its connection closes or is cut), or on bump_epoch.
- A requested virtual_ip is kept when it lies in the network, is neither the network, broadcast
  nor gateway address, and no other device_id holds it; otherwise InvalidIp or IpAlreadyExists,
  unless allow_ip_change is set (then the next free address). A full network: AddressExhausted.
- Secret handshakes and registrations with a wrong token get TokenError (encrypted with the key
  the device just uploaded). An empty device_id gets Error 7 with a text.
- An encrypted packet on a connection without a session key gets MissingSessionKey (at most once
  a second per connection); a plain packet other than the handshakes and the status report on a
  connection with a session key is dropped. Packets from unregistered connections are dropped,
  except handshakes, registration, status reports and address queries.
- Relayed packets must carry the sender's own virtual address as source; their TTL is decremented
  and packets with one hop left are dropped. Broadcasts (255.255.255.255 or the network broadcast)
  and ServerBroadcast records go to every other online device not already reached.
- A device registering on a new link moves there; its older link stays open but is no longer
  that device's. An AddrQuery is answered with the link's address and port as seen here.
"""

import argparse
import base64
import collections
import hashlib
import ipaddress
import json
import os
import selectors
import signal
import socket
import sys
import time
import traceback

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# Overlay protocol numbers.
P_SERVICE, P_ERROR, P_CONTROL, P_IPTURN, P_OTHERTURN = 1, 2, 3, 4, 5
S_REG_REQ, S_REG_RESP, S_LIST_QUERY, S_PUSH_LIST = 1, 2, 3, 4
S_HS_REQ, S_HS_RESP, S_SECRET_REQ, S_SECRET_RESP, S_STATUS = 5, 6, 7, 8, 9
C_HEARTBEAT, C_HEARTBEAT_ACK, C_ADDR_QUERY, C_ADDR_REPLY = 1, 2, 5, 6
T_IPV4, T_SERVER_BROADCAST = 4, 201
ERROR_CODES = {
    "TokenError": 1,
    "Disconnect": 2,
    "AddressExhausted": 3,
    "IpAlreadyExists": 4,
    "InvalidIp": 5,
    "MissingSessionKey": 6,
}
E_OTHER = 7

FLAG_ENCRYPT, FLAG_GATEWAY = 0x80, 0x40
ADDR_SERVER = 0x00000001  # 0.0.0.1, where devices send requests before they have an address
BROADCAST_ALL = 0xFFFFFFFF
MAX_FRAME = 65536
MAX_WRITE_BUFFER = 8 << 20
MAX_CONTROL_LINE = 65536
MAX_UDP_PEERS = 1024
MAX_FINGERS_KEPT = 64
EVENTS_KEPT = 2000


def ip_text(value):
    return str(ipaddress.IPv4Address(value))


def ip_value(text):
    return int(ipaddress.IPv4Address(text))


# ---------------------------------------------------------------- Protocol Buffers (proto3 subset)


class PbError(ValueError):
    pass


def pb_varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def pb_read_varint(data, pos):
    value = 0
    for shift in range(0, 70, 7):
        if pos >= len(data):
            raise PbError("truncated varint")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value & 0xFFFFFFFFFFFFFFFF, pos
    raise PbError("varint too long")


def pb_fields(data):
    """Splits a message into (number, wire type, value) in wire order."""
    pos, out = 0, []
    while pos < len(data):
        key, pos = pb_read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if number == 0:
            raise PbError("field number 0")
        if wire == 0:
            value, pos = pb_read_varint(data, pos)
        elif wire == 1:
            if pos + 8 > len(data):
                raise PbError("truncated fixed64")
            value, pos = bytes(data[pos : pos + 8]), pos + 8
        elif wire == 2:
            length, pos = pb_read_varint(data, pos)
            if pos + length > len(data):
                raise PbError("truncated length-delimited field")
            value, pos = bytes(data[pos : pos + length]), pos + length
        elif wire == 5:
            if pos + 4 > len(data):
                raise PbError("truncated fixed32")
            value, pos = int.from_bytes(data[pos : pos + 4], "little"), pos + 4
        else:
            raise PbError("invalid wire type %d" % wire)
        out.append((number, wire, value))
    return out


# Schemas: field number -> (name, kind, repeated); a kind is a scalar name or a nested schema.
ROUTE_ITEM = {1: ("next_ip", "fixed32", False)}
DEVICE_INFO = {
    1: ("name", "string", False),
    2: ("virtual_ip", "fixed32", False),
    3: ("device_status", "uint32", False),
    4: ("client_secret", "bool", False),
    5: ("client_secret_hash", "bytes", False),
    6: ("wireguard", "bool", False),
}
HANDSHAKE_REQUEST = {
    1: ("version", "string", False),
    2: ("secret", "bool", False),
    3: ("key_finger", "string", False),
}
HANDSHAKE_RESPONSE = {
    1: ("version", "string", False),
    2: ("secret", "bool", False),
    3: ("public_key", "bytes", False),
    4: ("key_finger", "string", False),
}
SECRET_HANDSHAKE_REQUEST = {1: ("token", "string", False), 2: ("key", "bytes", False)}
REGISTRATION_REQUEST = {
    1: ("token", "string", False),
    2: ("device_id", "string", False),
    3: ("name", "string", False),
    4: ("is_fast", "bool", False),
    5: ("version", "string", False),
    6: ("virtual_ip", "fixed32", False),
    7: ("allow_ip_change", "bool", False),
    8: ("client_secret", "bool", False),
    9: ("client_secret_hash", "bytes", False),
}
REGISTRATION_RESPONSE = {
    1: ("virtual_ip", "fixed32", False),
    2: ("virtual_gateway", "fixed32", False),
    3: ("virtual_netmask", "fixed32", False),
    4: ("epoch", "uint32", False),
    5: ("device_info_list", DEVICE_INFO, True),
    6: ("public_ip", "fixed32", False),
    7: ("public_port", "uint32", False),
    8: ("public_ipv6", "bytes", False),
}
DEVICE_LIST = {1: ("epoch", "uint32", False), 2: ("device_info_list", DEVICE_INFO, True)}
CLIENT_STATUS_INFO = {
    1: ("source", "fixed32", False),
    2: ("p2p_list", ROUTE_ITEM, True),
    3: ("up_stream", "uint64", False),
    4: ("down_stream", "uint64", False),
    5: ("nat_type", "enum", False),
}

VARINT_KINDS = {"uint32": 0xFFFFFFFF, "uint64": 0xFFFFFFFFFFFFFFFF, "enum": 0xFFFFFFFF, "bool": 1}
DEFAULTS = {"string": "", "bytes": b"", "bool": False, "fixed32": 0}


def pb_default(kind, repeated):
    if repeated:
        return []
    if isinstance(kind, dict):
        return None
    return DEFAULTS.get(kind, 0)


def pb_scalar(kind, wire, value):
    """Converts one wire value; None when the wire type does not fit the kind."""
    if kind in VARINT_KINDS and wire == 0:
        return bool(value) if kind == "bool" else value & VARINT_KINDS[kind]
    if kind == "fixed32" and wire == 5:
        return value
    if kind == "bytes" and wire == 2:
        return value
    if kind == "string" and wire == 2:
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError as err:
            raise PbError("invalid UTF-8 in string field") from err
    return None


def pb_packed(kind, data):
    values, pos = [], 0
    while pos < len(data):
        if kind == "fixed32":
            if pos + 4 > len(data):
                raise PbError("truncated packed fixed32")
            values.append(int.from_bytes(data[pos : pos + 4], "little"))
            pos += 4
        else:
            value, pos = pb_read_varint(data, pos)
            values.append(pb_scalar(kind, 0, value))
    return values


def pb_decode(schema, data):
    msg = {name: pb_default(kind, rep) for name, kind, rep in schema.values()}
    for number, wire, value in pb_fields(data):
        if number not in schema:
            continue
        name, kind, repeated = schema[number]
        if isinstance(kind, dict):
            if wire == 2:
                sub = pb_decode(kind, value)
                if repeated:
                    msg[name].append(sub)
                else:
                    msg[name] = sub
            continue
        if repeated and wire == 2 and kind not in ("string", "bytes"):
            msg[name].extend(pb_packed(kind, value))
            continue
        converted = pb_scalar(kind, wire, value)
        if converted is None:
            continue
        if repeated:
            msg[name].append(converted)
        else:
            msg[name] = converted
    return msg


def pb_encode_scalar(number, kind, value):
    if kind == "fixed32":
        return pb_varint(number << 3 | 5) + int(value).to_bytes(4, "little")
    if kind in ("string", "bytes"):
        raw = value.encode("utf-8") if kind == "string" else bytes(value)
        return pb_varint(number << 3 | 2) + pb_varint(len(raw)) + raw
    return pb_varint(number << 3) + pb_varint(int(value))


def pb_encode(schema, msg):
    out = bytearray()
    for number in sorted(schema):
        name, kind, repeated = schema[number]
        value = msg.get(name)
        values = value if repeated else [value]
        for item in values or []:
            if isinstance(kind, dict):
                if item is not None:
                    body = pb_encode(kind, item)
                    out += pb_varint(number << 3 | 2) + pb_varint(len(body)) + body
            elif item or repeated:
                out += pb_encode_scalar(number, kind, item)
    return bytes(out)


# ---------------------------------------------------------------- overlay packets and ciphers


class Header:
    __slots__ = ("flags", "protocol", "transport", "initial_ttl", "ttl", "source", "destination")

    def __init__(self, packet):
        self.flags = packet[0]
        self.protocol = packet[1]
        self.transport = packet[2]
        self.initial_ttl = packet[3] >> 4
        self.ttl = packet[3] & 0x0F
        self.source = int.from_bytes(packet[4:8], "big")
        self.destination = int.from_bytes(packet[8:12], "big")

    @property
    def encrypted(self):
        return bool(self.flags & FLAG_ENCRYPT)

    @property
    def gateway(self):
        return bool(self.flags & FLAG_GATEWAY)


def build_packet(protocol, transport, source, destination, payload, ttl_byte=0xFF, gateway=True):
    byte0 = 0x02 | (FLAG_GATEWAY if gateway else 0)
    header = bytes((byte0, protocol, transport, ttl_byte))
    return bytearray(header + source.to_bytes(4, "big") + destination.to_bytes(4, "big") + payload)


def packet_nonce(packet):
    gateway = 1 if packet[0] & FLAG_GATEWAY else 0
    return bytes(packet[4:12]) + bytes((packet[1], packet[2], gateway, packet[3] >> 4))


class CipherError(ValueError):
    pass


class SessionCipher:
    """AES-256-GCM with the 12-byte finger tag keyed by SHA-256 of the token."""

    TRAILER = 32

    def __init__(self, key, token):
        self.key = bytes(key)
        self.aead = AESGCM(self.key)
        self.finger_key = hashlib.sha256(token.encode("utf-8")).digest()

    def finger(self, nonce, covered):
        return hashlib.sha256(nonce + bytes(covered) + self.finger_key).digest()[20:32]

    def encrypt(self, packet):
        nonce = packet_nonce(packet)
        sealed = self.aead.encrypt(nonce, bytes(packet[12:]) + os.urandom(4), None)
        out = bytearray(packet[:12]) + sealed
        out += self.finger(nonce, sealed)
        out[0] |= FLAG_ENCRYPT
        return out

    def decrypt(self, packet):
        if not packet[0] & FLAG_ENCRYPT:
            raise CipherError("not encrypt")
        body = packet[12:]
        if len(body) < self.TRAILER:
            raise CipherError("payload shorter than the trailer")
        nonce = packet_nonce(packet)
        if self.finger(nonce, body[:-12]) != bytes(body[-12:]):
            raise CipherError("finger err")
        try:
            plain = self.aead.decrypt(nonce, bytes(body[:-12]), None)
        except Exception as err:  # InvalidTag carries no text
            raise CipherError("decrypt failed: %s" % type(err).__name__) from err
        out = bytearray(packet[:12]) + plain[:-4]
        out[0] &= ~FLAG_ENCRYPT & 0xFF
        return out


class RsaKey:
    def __init__(self, private_key):
        self.private = private_key
        self.der = private_key.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
        )
        self.finger = base64.b64encode(hashlib.sha256(self.der).digest()).decode("ascii")

    @classmethod
    def generate(cls):
        return cls(rsa.generate_private_key(public_exponent=65537, key_size=2048))

    @classmethod
    def load(cls, path):
        with open(path, "rb") as handle:
            return cls(serialization.load_pem_private_key(handle.read(), password=None))

    def open_secret(self, packet):
        """Returns the sealed payload after checking its random bytes and check value."""
        try:
            plain = self.private.decrypt(bytes(packet[12:]), padding.PKCS1v15())
        except ValueError as err:
            raise CipherError("rsa decrypt failed") from err
        if len(plain) < 32:
            raise CipherError("rsa plaintext too short")
        payload, random16, check = plain[:-32], plain[-32:-16], plain[-16:]
        expected = hashlib.sha256(payload + random16 + packet_nonce(packet)).digest()[16:32]
        if check != expected:
            raise CipherError("check bytes differ")
        return payload


def internet_checksum(data):
    if len(data) % 2:
        data = bytes(data) + b"\x00"
    total = sum(int.from_bytes(data[i : i + 2], "big") for i in range(0, len(data), 2))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def icmp_echo_reply(ip_packet, gateway):
    """The reply to an ICMP echo request addressed to the gateway, or None."""
    if len(ip_packet) < 20 or ip_packet[0] >> 4 != 4:
        return None
    ihl = (ip_packet[0] & 0x0F) * 4
    total = int.from_bytes(ip_packet[2:4], "big")
    if ihl < 20 or total < ihl + 8 or total > len(ip_packet) or ip_packet[9] != 1:
        return None
    if int.from_bytes(ip_packet[16:20], "big") != gateway or ip_packet[ihl] != 8:
        return None
    reply = bytearray(ip_packet[:total])
    reply[12:16], reply[16:20] = ip_packet[16:20], ip_packet[12:16]
    reply[8] = 64
    reply[10:12] = b"\x00\x00"
    reply[10:12] = internet_checksum(reply[:ihl]).to_bytes(2, "big")
    reply[ihl] = 0
    reply[ihl + 2 : ihl + 4] = b"\x00\x00"
    reply[ihl + 2 : ihl + 4] = internet_checksum(reply[ihl:]).to_bytes(2, "big")
    return reply


# ---------------------------------------------------------------- server state


COUNTERS = (
    "handshakes",
    "secret_handshakes",
    "registrations",
    "heartbeats",
    "device_list_queries",
    "status_reports",
    "addr_queries",
    "icmp_echoes",
    "missing_key_errors",
)


class Conn:
    """One device link: a TCP connection, or a UDP peer address."""

    def __init__(self, conn_id, transport, peer, sock):
        self.id = conn_id
        self.transport = transport
        self.peer = peer
        self.sock = sock
        self.rbuf = bytearray()
        self.wbuf = bytearray()
        self.cipher = None
        self.token = None
        self.device = None
        self.closed = False
        self.counters = dict.fromkeys(COUNTERS, 0)
        self.key_fingers = []
        self.last_missing_key = 0.0
        self.merged = set()

    @property
    def peer_text(self):
        return "%s:%d" % self.peer


class Device:
    def __init__(self, device_id, vip):
        self.device_id = device_id
        self.vip = vip
        self.name = ""
        self.conn = None
        self.client_secret = False
        self.client_secret_hash = b""
        self.counters = dict.fromkeys(COUNTERS, 0)
        self.key_fingers = []
        self.last_status = None

    @property
    def online(self):
        return self.conn is not None and not self.conn.closed


class Server:
    def __init__(self, args):
        self.token = args.token
        self.version = args.server_version
        self.gateway = ip_value(args.gateway)
        self.netmask = ip_value(args.netmask)
        self.network = self.gateway & self.netmask
        self.broadcast = self.network | (~self.netmask & 0xFFFFFFFF)
        if self.broadcast - self.network < 3 or self.gateway in (self.network, self.broadcast):
            raise SystemExit("gateway and netmask leave no room for devices")
        self.rsa = RsaKey.load(args.key_file) if args.key_file else RsaKey.generate()
        self.epoch = 0
        self.silent = False
        self.devices = {}  # device_id -> Device
        self.conns = {}  # id -> Conn
        self.udp_conns = {}  # peer address -> Conn
        self.next_conn_id = 1
        self.relay_pairs = collections.Counter()
        self.relay_bytes = collections.Counter()
        self.dropped = collections.Counter()
        self.events = collections.deque(maxlen=EVENTS_KEPT)
        self.event_seq = 0
        self.stopping = False
        self.internal_errors = 0
        self.sel = selectors.DefaultSelector()
        self.listen_addr = None
        self.udp_sock = None
        self.control_path = args.control

    # ------------------------------------------------------------ events

    def event(self, kind, /, **fields):
        self.event_seq += 1
        now = time.time()
        entry = {"seq": self.event_seq, "time": round(now, 3), "event": kind}
        entry.update(fields)
        self.events.append(entry)
        line = "%.3f %s %s\n" % (now, kind, json.dumps(fields, sort_keys=True))
        try:
            sys.stderr.write(line)
            sys.stderr.flush()
        except OSError:
            pass

    def bump(self, conn, counter):
        conn.counters[counter] += 1
        if conn.device is not None:
            conn.device.counters[counter] += 1

    def change_epoch(self, reason):
        self.epoch += 1
        self.event("epoch", epoch=self.epoch, reason=reason)

    # ------------------------------------------------------------ sockets

    def start(self, listen):
        host, _, port = listen.rpartition(":")
        ip_value(host)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, int(port)))
        listener.listen(128)
        listener.setblocking(False)
        self.listen_addr = listener.getsockname()
        self.sel.register(listener, selectors.EVENT_READ, ("listen", None))
        return listener

    def start_udp(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(self.listen_addr)
        sock.setblocking(False)
        self.udp_sock = sock
        self.sel.register(sock, selectors.EVENT_READ, ("udp", None))

    def start_control(self):
        if os.path.exists(self.control_path):
            os.unlink(self.control_path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(self.control_path)
        sock.listen(16)
        sock.setblocking(False)
        self.sel.register(sock, selectors.EVENT_READ, ("control_listen", None))

    def new_conn(self, transport, peer, sock):
        conn = Conn(self.next_conn_id, transport, peer, sock)
        self.next_conn_id += 1
        self.conns[conn.id] = conn
        self.event("connect", conn=conn.id, transport=transport, peer=conn.peer_text)
        return conn

    def accept(self, listener):
        try:
            sock, peer = listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        except OSError as err:
            self.event("accept_failed", error=str(err))
            return
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = self.new_conn("tcp", peer[:2], sock)
        self.sel.register(sock, selectors.EVENT_READ, ("tcp", conn))

    def close_conn(self, conn, reason):
        if conn.closed:
            return
        conn.closed = True
        self.conns.pop(conn.id, None)
        if conn.transport == "tcp":
            try:
                self.sel.unregister(conn.sock)
            except (KeyError, ValueError):
                pass
            conn.sock.close()
        else:
            self.udp_conns.pop(conn.peer, None)
        self.event("disconnect", conn=conn.id, peer=conn.peer_text, reason=reason)
        device = conn.device
        if device is not None and device.conn is conn:
            device.conn = None
            self.change_epoch("offline %s" % device.device_id)

    def tcp_readable(self, conn):
        try:
            data = conn.sock.recv(MAX_FRAME)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as err:
            self.close_conn(conn, "read error: %s" % err)
            return
        if not data:
            self.close_conn(conn, "end of stream")
            return
        conn.rbuf += data
        while len(conn.rbuf) >= 4 and not conn.closed:
            if conn.rbuf[0] != 0:
                self.close_conn(conn, "bad frame header")
                return
            length = int.from_bytes(conn.rbuf[1:4], "big")
            if length < 12 or length > MAX_FRAME:
                self.close_conn(conn, "bad frame length %d" % length)
                return
            if len(conn.rbuf) < 4 + length:
                return
            packet = bytearray(conn.rbuf[4 : 4 + length])
            del conn.rbuf[: 4 + length]
            self.handle(conn, packet)

    def tcp_writable(self, conn):
        try:
            sent = conn.sock.send(conn.wbuf)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as err:
            self.close_conn(conn, "write error: %s" % err)
            return
        del conn.wbuf[:sent]
        if not conn.wbuf:
            self.sel.modify(conn.sock, selectors.EVENT_READ, ("tcp", conn))

    def udp_readable(self):
        try:
            data, peer = self.udp_sock.recvfrom(MAX_FRAME + 1)
        except (BlockingIOError, InterruptedError, ConnectionRefusedError):
            return
        if len(data) < 12 or len(data) > MAX_FRAME:
            return
        conn = self.udp_conns.get(peer)
        if conn is None:
            if len(self.udp_conns) >= MAX_UDP_PEERS:
                return
            conn = self.new_conn("udp", peer, None)
            self.udp_conns[peer] = conn
        self.handle(conn, bytearray(data))

    def transmit(self, conn, packet):
        if conn.closed:
            return
        if conn.transport == "udp":
            try:
                self.udp_sock.sendto(bytes(packet), conn.peer)
            except OSError as err:
                self.event("udp_send_failed", conn=conn.id, error=str(err))
            return
        if len(conn.wbuf) > MAX_WRITE_BUFFER:
            self.close_conn(conn, "write buffer full")
            return
        pending = bool(conn.wbuf)
        conn.wbuf += b"\x00" + len(packet).to_bytes(3, "big") + packet
        if not pending:
            self.tcp_writable(conn)
            if conn.wbuf and not conn.closed:
                self.sel.modify(conn.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, ("tcp", conn))

    # ------------------------------------------------------------ sending to devices

    def send_to_device(self, conn, protocol, transport, payload, *, encrypt=True, ttl=0xFF,
                       source=None, destination=None, forced=False):
        """Sends one server packet; returns whether it was encrypted."""
        if self.silent and not forced:
            return False
        if source is None:
            source = self.gateway if conn.device else ADDR_SERVER
        if destination is None:
            destination = conn.device.vip if conn.device else 0x00000002
        packet = build_packet(protocol, transport, source, destination, payload, ttl)
        encrypted = encrypt and conn.cipher is not None
        if encrypted:
            packet = conn.cipher.encrypt(packet)
        self.transmit(conn, packet)
        return encrypted

    def send_error(self, conn, code, message=b"", reply_to=None, forced=False):
        plain = code == ERROR_CODES["MissingSessionKey"]
        kwargs = {}
        if reply_to is not None:
            kwargs = {"source": reply_to.destination, "destination": reply_to.source}
        encrypted = self.send_to_device(conn, P_ERROR, code, message, encrypt=not plain,
                                        forced=forced, **kwargs)
        self.event("error_sent", conn=conn.id, code=code, encrypted=encrypted)
        return encrypted

    def device_infos(self, exclude):
        infos = []
        for device in sorted(self.devices.values(), key=lambda d: d.vip):
            if device is exclude:
                continue
            infos.append({
                "name": device.name,
                "virtual_ip": device.vip,
                "device_status": 0 if device.online else 1,
                "client_secret": device.client_secret,
                "client_secret_hash": device.client_secret_hash,
            })
        return infos

    # ------------------------------------------------------------ packet handling

    def handle(self, conn, packet):
        try:
            self.handle_packet(conn, packet)
        except Exception as err:  # one bad packet must not end every test's server
            self.internal_errors += 1
            self.event("internal_error", conn=conn.id, error=repr(err), header=packet[:12].hex(),
                       trace=traceback.format_exc())

    def handle_packet(self, conn, packet):
        head = Header(packet)
        if not 1 <= head.ttl <= head.initial_ttl:
            self.event("drop", conn=conn.id, reason="ttl", header=packet[:12].hex())
            return
        if head.gateway:
            self.handle_server_packet(conn, head, packet)
        else:
            self.relay(conn, head, packet)

    def handle_server_packet(self, conn, head, packet):
        kind = (head.protocol, head.transport)
        if kind == (P_SERVICE, S_HS_REQ):
            self.on_handshake(conn, head, packet)
            return
        if kind == (P_SERVICE, S_SECRET_REQ):
            self.on_secret_handshake(conn, head, packet)
            return
        if head.encrypted:
            if conn.cipher is None:
                self.ask_for_key(conn, head)
                return
            try:
                packet = conn.cipher.decrypt(packet)
            except CipherError as err:
                self.event("drop", conn=conn.id, reason=str(err), header=packet[:12].hex())
                return
        elif conn.cipher is not None and kind != (P_SERVICE, S_STATUS):
            self.event("drop", conn=conn.id, reason="plain packet on an encrypted session",
                       header=packet[:12].hex())
            return
        payload = bytes(packet[12:])
        if kind == (P_SERVICE, S_REG_REQ):
            self.on_registration(conn, head, payload)
        elif kind == (P_SERVICE, S_STATUS):
            self.on_status(conn, payload)
        elif kind == (P_CONTROL, C_ADDR_QUERY):
            self.bump(conn, "addr_queries")
            self.event("addr_query", conn=conn.id, peer=conn.peer_text)
            reply = bytes(map(int, conn.peer[0].split("."))) + conn.peer[1].to_bytes(2, "big")
            self.send_to_device(conn, P_CONTROL, C_ADDR_REPLY, reply,
                                destination=head.source if conn.device is None else None)
        elif conn.device is None:
            self.event("drop", conn=conn.id, reason="not registered", header=packet[:12].hex())
        elif kind == (P_SERVICE, S_LIST_QUERY):
            self.bump(conn, "device_list_queries")
            self.event("device_list_query", conn=conn.id, device_id=conn.device.device_id,
                       epoch=self.epoch)
            body = pb_encode(DEVICE_LIST, {"epoch": self.epoch,
                                           "device_info_list": self.device_infos(conn.device)})
            self.send_to_device(conn, P_SERVICE, S_PUSH_LIST, body)
        elif kind == (P_CONTROL, C_HEARTBEAT):
            self.on_heartbeat(conn, payload)
        elif kind == (P_IPTURN, T_IPV4):
            self.on_gateway_ip(conn, payload)
        elif kind == (P_IPTURN, T_SERVER_BROADCAST):
            self.on_server_broadcast(conn, payload)
        else:
            self.event("drop", conn=conn.id, reason="unhandled", header=packet[:12].hex())

    def ask_for_key(self, conn, head):
        now = time.monotonic()
        if now - conn.last_missing_key < 1.0:
            return
        conn.last_missing_key = now
        self.bump(conn, "missing_key_errors")
        self.send_error(conn, ERROR_CODES["MissingSessionKey"],
                        reply_to=head if conn.device is None else None)

    def on_handshake(self, conn, head, packet):
        self.bump(conn, "handshakes")
        if head.encrypted:
            self.event("drop", conn=conn.id, reason="encrypted handshake")
            return
        try:
            request = pb_decode(HANDSHAKE_REQUEST, packet[12:])
        except PbError as err:
            self.event("drop", conn=conn.id, reason="HandshakeRequest: %s" % err)
            return
        for holder in (conn, conn.device):
            if holder is not None:
                holder.key_fingers = (holder.key_fingers + [request["key_finger"]])[-MAX_FINGERS_KEPT:]
        self.event("handshake", conn=conn.id, version=request["version"], secret=request["secret"],
                   key_finger=request["key_finger"])
        body = pb_encode(HANDSHAKE_RESPONSE, {
            "version": self.version,
            "secret": request["secret"],
            "public_key": self.rsa.der,
            "key_finger": self.rsa.finger,
        })
        self.send_to_device(conn, P_SERVICE, S_HS_RESP, body, encrypt=False,
                            source=head.destination, destination=head.source)

    def on_secret_handshake(self, conn, head, packet):
        self.bump(conn, "secret_handshakes")
        try:
            request = pb_decode(SECRET_HANDSHAKE_REQUEST, self.rsa.open_secret(packet))
        except (CipherError, PbError) as err:
            self.event("drop", conn=conn.id, reason="secret handshake: %s" % err)
            return
        if len(request["key"]) != 32:
            self.event("drop", conn=conn.id, reason="session key of %d bytes" % len(request["key"]))
            return
        conn.cipher = SessionCipher(request["key"], request["token"])
        conn.token = request["token"]
        self.event("secret_handshake", conn=conn.id, token_ok=request["token"] == self.token)
        reply = {"source": head.destination, "destination": head.source}
        if request["token"] != self.token:
            self.send_to_device(conn, P_ERROR, ERROR_CODES["TokenError"], b"", **reply)
            return
        self.send_to_device(conn, P_SERVICE, S_SECRET_RESP, b"", **reply)

    def pick_address(self, device, wanted, allow_change):
        """Returns (address, error code)."""
        holders = {d.vip: d for d in self.devices.values() if d is not device}
        if wanted:
            if (wanted & self.netmask) != self.network or wanted in (
                    self.network, self.broadcast, self.gateway):
                if not allow_change:
                    return None, ERROR_CODES["InvalidIp"]
            elif wanted in holders:
                if not allow_change:
                    return None, ERROR_CODES["IpAlreadyExists"]
            else:
                return wanted, None
        if device is not None:
            return device.vip, None
        for candidate in range(self.network + 2, self.broadcast):
            if candidate != self.gateway and candidate not in holders:
                return candidate, None
        return None, ERROR_CODES["AddressExhausted"]

    def on_registration(self, conn, head, payload):
        reply = {"source": head.destination, "destination": head.source}
        try:
            request = pb_decode(REGISTRATION_REQUEST, payload)
        except PbError as err:
            self.event("drop", conn=conn.id, reason="RegistrationRequest: %s" % err)
            return
        device_id = request["device_id"]
        device = self.devices.get(device_id)
        self.bump(conn, "registrations")
        self.event("registration_request", conn=conn.id, device_id=device_id,
                   name=request["name"], virtual_ip=ip_text(request["virtual_ip"]),
                   version=request["version"])
        if request["token"] != self.token:
            self.send_error(conn, ERROR_CODES["TokenError"], reply_to=head)
            return
        if not device_id:
            self.send_error(conn, E_OTHER, b"device_id is empty", reply_to=head)
            return
        vip, error = self.pick_address(device, request["virtual_ip"], request["allow_ip_change"])
        if error is not None:
            self.send_error(conn, error, reply_to=head)
            return
        changed = device is None or not device.online or device.vip != vip
        if device is None:
            device = Device(device_id, vip)
            self.devices[device_id] = device
        changed = changed or device.name != request["name"]
        if device_id not in conn.merged:
            # What the link did before it named its device counts for that device.
            conn.merged.add(device_id)
            if conn.device is not device:
                for name, count in conn.counters.items():
                    device.counters[name] += count
                device.key_fingers = (device.key_fingers + conn.key_fingers)[-MAX_FINGERS_KEPT:]
        old = device.conn
        if old is not None and old is not conn:
            old.device = None
        device.conn = conn
        conn.device = device
        device.vip = vip
        device.name = request["name"]
        device.client_secret = request["client_secret"]
        device.client_secret_hash = request["client_secret_hash"]
        if changed:
            self.change_epoch("registered %s" % device_id)
        self.event("registered", conn=conn.id, device_id=device_id, virtual_ip=ip_text(vip))
        public_ip = ip_value(conn.peer[0])
        body = pb_encode(REGISTRATION_RESPONSE, {
            "virtual_ip": vip,
            "virtual_gateway": self.gateway,
            "virtual_netmask": self.netmask,
            "epoch": self.epoch,
            "device_info_list": self.device_infos(device),
            "public_ip": public_ip,
            "public_port": conn.peer[1],
        })
        self.send_to_device(conn, P_SERVICE, S_REG_RESP, body, **reply)

    def on_status(self, conn, payload):
        self.bump(conn, "status_reports")
        try:
            status = pb_decode(CLIENT_STATUS_INFO, payload)
        except PbError as err:
            self.event("drop", conn=conn.id, reason="ClientStatusInfo: %s" % err)
            return
        record = {
            "source": ip_text(status["source"]),
            "p2p_list": [ip_text(item["next_ip"]) for item in status["p2p_list"]],
            "up_stream": status["up_stream"],
            "down_stream": status["down_stream"],
            "nat_type": status["nat_type"],
        }
        if conn.device is not None:
            conn.device.last_status = record
        self.event("status_report", conn=conn.id, **record)

    def on_heartbeat(self, conn, payload):
        self.bump(conn, "heartbeats")
        self.event("heartbeat", conn=conn.id, device_id=conn.device.device_id)
        if len(payload) < 4:
            self.event("drop", conn=conn.id, reason="heartbeat shorter than 4 bytes")
            return
        ack = payload[:2] + (self.epoch & 0xFFFF).to_bytes(2, "big")
        self.send_to_device(conn, P_CONTROL, C_HEARTBEAT_ACK, ack)

    def on_gateway_ip(self, conn, payload):
        reply = icmp_echo_reply(payload, self.gateway)
        if reply is None:
            self.event("drop", conn=conn.id, reason="ip packet to the gateway is not an echo request")
            return
        self.bump(conn, "icmp_echoes")
        self.event("icmp_echo", conn=conn.id, device_id=conn.device.device_id)
        self.send_to_device(conn, P_IPTURN, T_IPV4, bytes(reply), ttl=0x66)

    def on_server_broadcast(self, conn, payload):
        count = payload[0] if payload else 0
        inner_at = 1 + 4 * count
        if len(payload) < inner_at + 12:
            self.event("drop", conn=conn.id, reason="short ServerBroadcast")
            return
        reached = {int.from_bytes(payload[1 + 4 * i : 5 + 4 * i], "big") for i in range(count)}
        inner = bytearray(payload[inner_at:])
        head = Header(inner)
        if not 1 <= head.ttl <= head.initial_ttl:
            self.event("drop", conn=conn.id, reason="ttl in ServerBroadcast")
            return
        self.relay(conn, head, inner, skip=reached)

    # ------------------------------------------------------------ relay between devices

    def drop_relay(self, source, destination, reason):
        key = (source, destination, reason)
        self.dropped[key] += 1
        if self.dropped[key] == 1:
            self.event("relay_drop", source=ip_text(source), destination=ip_text(destination),
                       reason=reason)

    def relay(self, conn, head, packet, skip=()):
        if conn.device is None:
            self.drop_relay(head.source, head.destination, "sender not registered")
            return
        if head.source != conn.device.vip:
            self.drop_relay(head.source, head.destination, "source is not the sender's address")
            return
        if head.ttl <= 1:
            self.drop_relay(head.source, head.destination, "ttl exhausted")
            return
        packet[3] = (packet[3] & 0xF0) | (head.ttl - 1)
        if head.destination in (BROADCAST_ALL, self.broadcast):
            targets = [d for d in self.devices.values()
                       if d.online and d is not conn.device and d.vip not in skip]
        else:
            targets = [d for d in self.devices.values() if d.vip == head.destination]
            if not targets or not targets[0].online:
                self.drop_relay(head.source, head.destination, "destination not online")
                return
        if self.silent:
            self.drop_relay(head.source, head.destination, "silent")
            return
        for target in targets:
            if not self.relay_pairs[(head.source, target.vip)]:
                self.event("relay_first", source=ip_text(head.source),
                           destination=ip_text(target.vip))
            self.relay_pairs[(head.source, target.vip)] += 1
            self.relay_bytes[(head.source, target.vip)] += len(packet)
            self.transmit(target.conn, packet)

    # ------------------------------------------------------------ control commands

    def device_state(self, device):
        conn = device.conn if device.online else None
        out = {
            "device_id": device.device_id,
            "name": device.name,
            "virtual_ip": ip_text(device.vip),
            "online": device.online,
            "transport": conn.transport if conn else None,
            "peer": conn.peer_text if conn else None,
            "session_key": conn.cipher.key.hex() if conn and conn.cipher else None,
            "handshake_key_fingers": list(device.key_fingers),
            "last_status": device.last_status,
        }
        out.update(device.counters)
        return out

    def conn_state(self, conn):
        out = {
            "id": conn.id,
            "transport": conn.transport,
            "peer": conn.peer_text,
            "device_id": conn.device.device_id if conn.device else None,
            "session_key": conn.cipher.key.hex() if conn.cipher else None,
            "handshake_key_fingers": list(conn.key_fingers),
        }
        out.update(conn.counters)
        return out

    def state(self):
        return {
            "listen": "%s:%d" % self.listen_addr,
            "udp": self.udp_sock is not None,
            "gateway": ip_text(self.gateway),
            "netmask": ip_text(self.netmask),
            "epoch": self.epoch,
            "silent": self.silent,
            "internal_errors": self.internal_errors,
            "key_finger": self.rsa.finger,
            "devices": [self.device_state(d)
                        for d in sorted(self.devices.values(), key=lambda d: d.vip)],
            "connections": [self.conn_state(c) for c in self.conns.values()],
        }

    def relay_stats(self):
        pairs = [{"source": ip_text(s), "destination": ip_text(d), "packets": n,
                  "bytes": self.relay_bytes[(s, d)]} for (s, d), n in sorted(self.relay_pairs.items())]
        dropped = [{"source": ip_text(s), "destination": ip_text(d), "reason": r, "packets": n}
                   for (s, d, r), n in sorted(self.dropped.items())]
        return {"pairs": pairs, "dropped": dropped}

    def live_device(self, request):
        device = self.devices.get(request.get("device_id"))
        if device is None or not device.online:
            raise ValueError("no online device %r" % request.get("device_id"))
        return device

    def command(self, request):
        name = request.get("cmd")
        if name == "ping":
            return {}
        if name == "state":
            return self.state()
        if name == "relay_stats":
            return self.relay_stats()
        if name == "silent":
            self.silent = bool(request.get("on", True))
            self.event("silent", on=self.silent)
            return {"silent": self.silent}
        if name == "cut":
            conn = self.live_device(request).conn
            peer = conn.peer_text
            self.close_conn(conn, "cut by control")
            return {"peer": peer}
        if name == "send_error":
            conn = self.live_device(request).conn
            code = request.get("code")
            code = ERROR_CODES.get(code, code)
            if not isinstance(code, int) or not 0 <= code <= 255:
                raise ValueError("code must be a transport number or an error name")
            message = str(request.get("message", "")).encode("utf-8")
            encrypted = self.send_error(conn, code, message, forced=True)
            if code == ERROR_CODES["MissingSessionKey"] and request.get("forget_key", True):
                conn.cipher = None
            return {"encrypted": encrypted}
        if name == "rotate_key":
            self.rsa = RsaKey.generate()
            self.event("rotate_key", key_finger=self.rsa.finger)
            return {"key_finger": self.rsa.finger}
        if name == "bump_epoch":
            self.change_epoch("control")
            return {"epoch": self.epoch}
        if name == "log":
            # With `since` a poller reads on from where it stopped; without it, the latest events.
            limit = max(1, min(int(request.get("limit", 500)), EVENTS_KEPT))
            if "since" in request:
                since = int(request["since"])
                return {"events": [e for e in self.events if e["seq"] > since][:limit]}
            return {"events": list(self.events)[-limit:]}
        raise ValueError("unknown command %r" % name)

    def control_accept(self, listener):
        try:
            sock, _ = listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        sock.setblocking(False)
        self.sel.register(sock, selectors.EVENT_READ, ("control", [bytearray()]))

    def control_readable(self, sock, holder):
        try:
            data = sock.recv(MAX_CONTROL_LINE)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        buf = holder[0]
        buf += data
        while b"\n" in buf:
            line, _, rest = bytes(buf).partition(b"\n")
            buf[:] = rest
            try:
                request = json.loads(line)
                if not isinstance(request, dict):
                    raise ValueError("a command is a JSON object")
                answer = {"ok": True}
                answer.update(self.command(request))
            except Exception as err:  # a bad command must not end the server
                answer = {"ok": False, "error": str(err)}
            try:
                sock.setblocking(True)
                sock.settimeout(5)
                sock.sendall(json.dumps(answer).encode("utf-8") + b"\n")
                sock.setblocking(False)
            except OSError:
                data = b""
                break
        if not data or len(buf) > MAX_CONTROL_LINE:
            self.sel.unregister(sock)
            sock.close()

    # ------------------------------------------------------------ main loop

    def run(self, lifetime):
        wake_r, wake_w = socket.socketpair()
        wake_r.setblocking(False)
        wake_w.setblocking(False)
        signal.set_wakeup_fd(wake_w.fileno(), warn_on_full_buffer=False)
        self.sel.register(wake_r, selectors.EVENT_READ, ("wake", None))

        def stop(signum, _frame):
            self.stopping = True

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        deadline = time.monotonic() + lifetime
        while not self.stopping and time.monotonic() < deadline:
            for key, mask in self.sel.select(timeout=1.0):
                kind, data = key.data
                if kind == "listen":
                    self.accept(key.fileobj)
                elif kind == "udp":
                    self.udp_readable()
                elif kind == "tcp":
                    if mask & selectors.EVENT_WRITE and not data.closed:
                        self.tcp_writable(data)
                    if mask & selectors.EVENT_READ and not data.closed:
                        self.tcp_readable(data)
                elif kind == "control_listen":
                    self.control_accept(key.fileobj)
                elif kind == "control":
                    self.control_readable(key.fileobj, data)
                elif kind == "wake":
                    try:
                        wake_r.recv(64)
                    except BlockingIOError:
                        pass
        self.event("stop", reason="signal" if self.stopping else "lifetime")
        for conn in list(self.conns.values()):
            self.close_conn(conn, "server stopping")
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()
        wake_w.close()
        if self.control_path and os.path.exists(self.control_path):
            os.unlink(self.control_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", required=True, help="IPv4:PORT for TCP (and UDP)")
    parser.add_argument("--token", required=True)
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--netmask", required=True)
    parser.add_argument("--control", help="Unix socket path for control commands")
    parser.add_argument("--udp", action="store_true", help="serve UDP on the same port")
    parser.add_argument("--key-file", help="RSA private key in PEM form")
    parser.add_argument("--server-version", default="fake-relay-1")
    parser.add_argument("--lifetime", type=float, default=3600.0)
    args = parser.parse_args()

    server = Server(args)
    server.start(args.listen)
    if args.udp:
        server.start_udp()
    if args.control:
        server.start_control()
    ready = {
        "ready": True,
        "tcp": "%s:%d" % server.listen_addr,
        "udp": "%s:%d" % server.listen_addr if args.udp else None,
        "key_finger": server.rsa.finger,
    }
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    server.event("start", **ready)
    server.run(args.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
