#!/usr/bin/python3
"""Independent oracle for the segmentation tests: cuts large IPv4 TCP/UDP packets the way the
kernel's segmentation does and completes partial checksums, with nothing but the standard library.

stdin: {"op": "segment"|"complete", "cases": [...]}; stdout: one answer per case (JSON list).
  segment:  {"kind": "tcp"|"udp", "mss": N, "packet": HEX} -> {"segments": [HEX, ...]}
  complete: {"packet": HEX, "start": N, "offset": N}       -> {"packet": HEX}
"""
import json
import struct
import sys


def ones(data, start=0):
    if len(data) % 2:
        data += b"\0"
    s = start + sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s >> 16) + (s & 0xFFFF)
    return s


def segment(kind, mss, pkt):
    ihl = (pkt[0] & 15) * 4
    proto = 6 if kind == "tcp" else 17
    assert pkt[9] == proto
    thl = (pkt[ihl + 12] >> 4) * 4 if kind == "tcp" else 8
    hdr = pkt[:ihl + thl]
    data = pkt[ihl + thl:]
    ident = struct.unpack("!H", pkt[4:6])[0]
    seq = struct.unpack("!I", pkt[ihl + 4:ihl + 8])[0]
    chunks = [data[i:i + mss] for i in range(0, len(data), mss)]
    out = []
    for i, chunk in enumerate(chunks):
        ip = bytearray(hdr[:ihl])
        l4 = bytearray(hdr[ihl:])
        struct.pack_into("!H", ip, 2, ihl + thl + len(chunk))
        struct.pack_into("!H", ip, 4, (ident + i) & 0xFFFF)
        struct.pack_into("!H", ip, 10, 0)
        struct.pack_into("!H", ip, 10, ~ones(bytes(ip)) & 0xFFFF)
        seglen = thl + len(chunk)
        pseudo = bytes(ip[12:20]) + struct.pack("!BBH", 0, proto, seglen)
        if kind == "tcp":
            struct.pack_into("!I", l4, 4, (seq + i * mss) & 0xFFFFFFFF)
            if i < len(chunks) - 1:
                l4[13] &= ~0x09 & 0xFF  # FIN, PSH
            if i > 0:
                l4[13] &= ~0x80 & 0xFF  # CWR
            struct.pack_into("!H", l4, 16, 0)
            check = ~ones(pseudo + bytes(l4) + chunk) & 0xFFFF
            struct.pack_into("!H", l4, 16, check)
        else:
            struct.pack_into("!H", l4, 4, seglen)
            struct.pack_into("!H", l4, 6, 0)
            check = ~ones(pseudo + bytes(l4) + chunk) & 0xFFFF
            struct.pack_into("!H", l4, 6, check or 0xFFFF)
        out.append((bytes(ip) + bytes(l4) + chunk).hex())
    return {"segments": out}


def complete(pkt, start, offset):
    pkt = bytearray(pkt)
    check = ~ones(bytes(pkt[start:])) & 0xFFFF
    struct.pack_into("!H", pkt, start + offset, check or 0xFFFF)
    return {"packet": bytes(pkt).hex()}


def main():
    req = json.load(sys.stdin)
    out = []
    for c in req["cases"]:
        if req["op"] == "segment":
            out.append(segment(c["kind"], c["mss"], bytes.fromhex(c["packet"])))
        else:
            out.append(complete(bytes.fromhex(c["packet"]), c["start"], c["offset"]))
    json.dump(out, sys.stdout)


main()
