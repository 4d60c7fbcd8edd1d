#!/usr/bin/python3
"""Server-config decryption vectors, sealed by the fake config server's own implementation
(tests/e2e/config_crypto.py) and each one checked against the `openssl` command line.

  make_decrypt_vectors.py --write FILE   writes the vectors
  make_decrypt_vectors.py --check FILE   fails unless FILE holds exactly the vectors made now
The vectors are keyed by window number, so they hold for any key-window length."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
import config_crypto  # noqa: E402

MACHINE_CODE = "3f7a1c9e5b2d4f608a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071"
FULL = {"server_id": "srv-7", "server_name": "东京 1", "server_ip": "198.18.0.1",
        "server_port": 29872, "server_api_port": 18443, "token": "tok-secret",
        "password": "pw-secret"}
PARSE_ERROR = "failed to parse decrypted server config"


def text(value):
    return json.dumps(value, ensure_ascii=False)


def without(key):
    return {k: v for k, v in FULL.items() if k != key}


def with_(**changes):
    value = dict(FULL)
    value.update(changes)
    return value


# (name, window number, plaintext, expected config or None for a parse failure)
CASES = [
    ("full", 5666666, text(FULL), FULL),
    ("window_zero", 0, text(FULL), FULL),
    ("negative_window", -3, text(FULL), FULL),
    ("api_port_missing", 5666666, text(without("server_api_port")),
     dict(without("server_api_port"), server_api_port=18080)),
    ("api_port_null", 5666666, text(with_(server_api_port=None)), None),
    ("api_port_too_large", 5666666, text(with_(server_api_port=65536)), None),
    ("port_quoted", 5666666, text(with_(server_port="29872")), None),
    ("port_negative", 5666666, text(with_(server_port=-1)), None),
    ("port_fraction", 5666666, text(with_(server_port=29872.5)), None),
    ("port_zero", 5666666, text(with_(server_port=0)), with_(server_port=0)),
    ("extra_key", 5666666, text(with_(comment="ignored")), FULL),
    ("token_twice", 5666666, text(FULL)[:-1] + ', "token": "again"}', None),
    ("token_missing", 5666666, text(without("token")), None),
    ("array_form", 5666666, text([FULL[k] for k in FULL]), FULL),
    ("array_of_four", 5666666, text([FULL[k] for k in list(FULL)[:4]]), None),
    ("array_of_eight", 5666666, text([FULL[k] for k in FULL] + ["x"]), None),
    ("trailing_text", 5666666, text(FULL) + " x", None),
    ("white_space_around", 5666666, "\n  " + text(FULL) + " \t\n", FULL),
    ("byte_order_mark", 5666666, "\ufeff" + text(FULL), None),
    ("empty_plaintext", 5666666, "", None),
]


def make():
    vectors = []
    for name, window, plaintext, expected in CASES:
        data = plaintext.encode("utf-8")
        ciphertext, tag = config_crypto.seal(MACHINE_CODE, window, data)
        if (ciphertext, tag) != config_crypto.seal_with_openssl(MACHINE_CODE, window, data):
            raise SystemExit("openssl disagrees on vector " + name)
        vectors.append({"name": name, "machine_code": MACHINE_CODE, "window": window,
                        "plaintext": plaintext, "encrypted_config": ciphertext, "auth_tag": tag,
                        "config": expected, "error": None if expected else PARSE_ERROR})
    return vectors


def main():
    mode, path = sys.argv[1], sys.argv[2]
    vectors = make()
    if mode == "--write":
        with open(path, "w") as f:
            json.dump(vectors, f, ensure_ascii=False, indent=1)
            f.write("\n")
    elif mode == "--check":
        with open(path) as f:
            if json.load(f) != vectors:
                raise SystemExit(path + " differs from the vectors made now")
    else:
        raise SystemExit("usage: make_decrypt_vectors.py --write|--check FILE")


if __name__ == "__main__":
    main()
