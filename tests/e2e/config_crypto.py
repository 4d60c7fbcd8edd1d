"""Server-config encryption as the config server does it, written apart from the client's code:
key = SHA-256(machine code + window number in decimal), nonce = the key's first 12 bytes,
ChaCha20-Poly1305 with no associated data; window = server time / window length, truncated
toward zero. Also an oracle that redoes one sealing with the `openssl` command line only."""

import hashlib
import os
import subprocess
import tempfile

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

OPENSSL = "/usr/bin/openssl"
TAG_LEN = 16


def window_number(server_time, window_ms):
    quotient = abs(server_time) // window_ms
    return -quotient if server_time < 0 else quotient


def derive(machine_code, window):
    digest = hashlib.sha256((machine_code + str(window)).encode("utf-8")).digest()
    return digest, digest[:12]


def seal(machine_code, window, plaintext):
    """(ciphertext hex, tag hex) of `plaintext` (bytes) for one machine code and window."""
    key, nonce = derive(machine_code, window)
    sealed = ChaCha20Poly1305(key).encrypt(nonce, plaintext, None)
    return sealed[:-TAG_LEN].hex(), sealed[-TAG_LEN:].hex()


def _openssl(args, data):
    out = subprocess.run([OPENSSL] + args, input=data, capture_output=True, check=True)
    return out.stdout


def seal_with_openssl(machine_code, window, plaintext):
    """The same sealing from the command line: SHA-256 by `openssl dgst`, the keystream by
    `openssl enc -chacha20` (IV = 32-bit little-endian block counter + nonce), the tag by
    `openssl mac POLY1305` over the RFC 8439 layout."""
    key_text = (machine_code + str(window)).encode("utf-8")
    key = bytes.fromhex(_openssl(["dgst", "-sha256", "-r"], key_text).split()[0].decode())
    nonce = key[:12]

    def chacha(counter, data):
        iv = counter.to_bytes(4, "little") + nonce
        return _openssl(["enc", "-chacha20", "-K", key.hex(), "-iv", iv.hex()], data)

    one_time_key = chacha(0, bytes(32))
    ciphertext = chacha(1, plaintext) if plaintext else b""
    pad = bytes((16 - len(ciphertext) % 16) % 16)
    mac_input = ciphertext + pad + (0).to_bytes(8, "little") + len(ciphertext).to_bytes(8, "little")
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(mac_input)
        path = f.name
    try:
        tag = _openssl(["mac", "-macopt", "hexkey:" + one_time_key.hex(), "-in", path,
                        "POLY1305"], b"").decode().strip().lower()
    finally:
        os.unlink(path)
    return ciphertext.hex(), tag
