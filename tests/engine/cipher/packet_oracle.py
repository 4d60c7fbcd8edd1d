"""Independent reading of the overlay packet cipher layouts, for the cipher tests.

Reads one JSON object from stdin: {"op": ..., "cases": [...]} and writes a JSON list with one
answer per case. Uses only hashlib and the `cryptography` package.

  op "decrypt":     case {model, password, token, key, packet} -> {"packet": hex} or {"error": text}
  op "encrypt":     same case with a plain packet -> {"packet": hex} (random bytes from os.urandom)
  op "simple_hash": case {"input": hex} -> {"hash": hex}
  op "rsa_check":   case {"packet": hex (sealed packet's header), "plain": hex (RSA plaintext)}
                    -> {"payload": hex, "ok": bool}

`key` (hex) replaces the password-derived key of the server cipher (AES-256-GCM with finger).
"""
import hashlib
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

HEADER = 12
ENCRYPTED = 0x80


def rotl8(x, r):
    r &= 7
    return ((x << r) | (x >> (8 - r))) & 0xFF


def simple_hash(data):
    n = len(data)
    out = [data[i % n] for i in range(32)]
    s = 0
    for i in range(n):
        t = (data[i] + s) & 0xFF
        out[i % 32] ^= rotl8(t, i % 8)
        s = rotl8(t, 3)
    for i in range(32):
        t = (rotl8(out[i], out[(i + 1) % 32] % 8) + s) & 0xFF
        out[i] = t
        s = rotl8((t + s) & 0xFF, 3)
    return bytes(out)


def nonce_of(header):
    gateway = 1 if header[0] & 0x40 else 0
    return bytes(header[4:12]) + bytes([header[1], header[2], gateway, header[3] >> 4])


def vary(nonce, word):
    return nonce[:8] + bytes(a ^ b for a, b in zip(nonce[8:], word))


def finger(nonce, covered, finger_key):
    return hashlib.sha256(nonce + covered + finger_key).digest()[20:]


def keys_of(case):
    model = case["model"]
    token = case.get("token")
    finger_key = hashlib.sha256(token.encode()).digest() if token is not None else None
    if case.get("key"):
        return model, bytes.fromhex(case["key"]), finger_key
    password = case["password"].encode()
    digest = hashlib.sha256(password).digest()
    if model == "aes_gcm":
        return model, digest[:16] if len(password) < 8 else digest, finger_key
    if model == "xor":
        return model, simple_hash(password), None
    return model, digest, finger_key


def xor_with(key, payload):
    return bytes(b ^ key[i % 32] for i, b in enumerate(payload))


def chacha20(key, nonce, data):
    return Cipher(algorithms.ChaCha20(key, b"\0\0\0\0" + nonce), None).encryptor().update(data)


def decrypt(case):
    model, key, fk = keys_of(case)
    packet = bytes.fromhex(case["packet"])
    header, payload = bytearray(packet[:HEADER]), packet[HEADER:]
    nonce = nonce_of(header)
    if fk is not None:
        payload, tag = payload[:-12], payload[-12:]
    if model == "aes_gcm":
        if fk is not None and finger(nonce, payload, fk) != tag:
            return {"error": "finger"}
        plain = AESGCM(key).decrypt(nonce, payload, None)
        plain = plain[:-4] if fk is not None else plain[:-16]
    elif model == "chacha20_poly1305":
        sealed, word = payload[:-4], payload[-4:]
        if fk is not None and finger(nonce, sealed, fk) != tag:
            return {"error": "finger"}
        plain = ChaCha20Poly1305(key).decrypt(vary(nonce, word), sealed, None)
    elif model == "chacha20":
        body, word = payload[:-4], payload[-4:]
        if fk is not None and finger(nonce, body, fk) != tag:
            return {"error": "finger"}
        plain = chacha20(key, vary(nonce, word), body)
    elif model == "xor":
        plain = xor_with(key, payload)
    else:
        plain = payload
    header[0] &= ~ENCRYPTED & 0xFF
    return {"packet": (bytes(header) + plain).hex()}


def encrypt(case):
    model, key, fk = keys_of(case)
    packet = bytes.fromhex(case["packet"])
    header, plain = bytearray(packet[:HEADER]), packet[HEADER:]
    nonce = nonce_of(header)
    word = os.urandom(4)
    if model == "aes_gcm":
        inner = plain + word if fk is not None else plain + bytes(12) + word
        body = AESGCM(key).encrypt(nonce, inner, None)
        covered = body
    elif model == "chacha20_poly1305":
        covered = ChaCha20Poly1305(key).encrypt(vary(nonce, word), plain, None)
        body = covered + word
    elif model == "chacha20":
        covered = chacha20(key, vary(nonce, word), plain)
        body = covered + word
    elif model == "xor":
        body, fk = xor_with(key, plain), None
    else:
        return {"packet": packet.hex()}
    if fk is not None:
        body += finger(nonce, covered, fk)
    header[0] |= ENCRYPTED
    return {"packet": (bytes(header) + body).hex()}


def rsa_check(case):
    header = bytes.fromhex(case["packet"])[:HEADER]
    plain = bytes.fromhex(case["plain"])
    payload, rand, check = plain[:-32], plain[-32:-16], plain[-16:]
    expected = hashlib.sha256(payload + rand + nonce_of(header)).digest()[16:]
    return {"payload": payload.hex(), "ok": check == expected}


def answer(op, case):
    try:
        return {"decrypt": decrypt, "encrypt": encrypt, "rsa_check": rsa_check,
                "simple_hash": lambda c: {"hash": simple_hash(bytes.fromhex(c["input"])).hex()}}[op](case)
    except InvalidTag:
        return {"error": "tag"}


def main():
    request = json.load(sys.stdin)
    json.dump([answer(request["op"], c) for c in request["cases"]], sys.stdout)


if __name__ == "__main__":
    main()
