"""Reads what the TUN path sends as a peer or the server would, independent of our code.

Reads one JSON object from the file named by its argument and writes a JSON list with one
answer per case:

  op "open":      case {model, password | key, token?, packet: hex} -> {"header": hex,
                  "payload": hex, "compressed": bool} or {"error": text}. Decrypts with the
                  cipher tests' packet oracle (hashlib, cryptography); a packet with the
                  extension flag loses its tail (01 00 00 00) and is LZ4-decompressed
                  (python3-lz4, block format). The header comes back as sent, flags included.
  op "checksums": case {"ip": hex} -> {"header": n, "icmp": n}: RFC 1071 sums over the IPv4
                  header and over the ICMP message behind it; 0 means the checksum is right.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cipher"))
import lz4.block  # noqa: E402
import packet_oracle  # noqa: E402

EXTENSION = 0x20
LZ4_TAIL = bytes([1, 0, 0, 0])


def internet_sum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s >> 16) + (s & 0xFFFF)
    return ~s & 0xFFFF


def open_packet(case):
    sent = bytes.fromhex(case["packet"])
    answer = packet_oracle.answer("decrypt", case)
    if "error" in answer:
        return answer
    plain = bytes.fromhex(answer["packet"])
    payload = plain[12:]
    compressed = bool(sent[0] & EXTENSION)
    if compressed:
        if payload[-4:] != LZ4_TAIL:
            return {"error": "tail " + payload[-4:].hex()}
        payload = lz4.block.decompress(payload[:-4], uncompressed_size=65536)
    return {"header": sent[:12].hex(), "payload": payload.hex(), "compressed": compressed}


def checksums(case):
    ip = bytes.fromhex(case["ip"])
    ihl = (ip[0] & 0x0F) * 4
    return {"header": internet_sum(ip[:ihl]), "icmp": internet_sum(ip[ihl:])}


def main():
    with open(sys.argv[1]) as f:
        request = json.load(f)
    op = {"open": open_packet, "checksums": checksums}[request["op"]]
    json.dump([op(c) for c in request["cases"]], sys.stdout)


if __name__ == "__main__":
    main()
