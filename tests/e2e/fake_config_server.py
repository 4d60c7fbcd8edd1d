#!/usr/bin/python3
"""A fake config server for the client's tests: HTTPS with a test CA made at start with the
`openssl` command line, its own JSON and its own server-config encryption (config_crypto.py).

The state file (JSON) is read again on every request, so a test can change it between requests:
  server_time        number returned by GET /time (default: the clock, in ms)
  encrypt_time       server time used to encrypt GET /config/{id} (default: server_time)
  encrypt_machine_code  encrypt for this code instead of the X-Machine-Code header
  window_ms          key-window length (default 300000)
  servers            [{server_id, server_name, server_ip, server_port, server_api_port?, token,
                       password, last_updated?}]
  devices            {machine code: device name}
  latest_version     {platform: {latest_version, download_url}}
  replies            {"METHOD /path": {status, body (raw text) | body_hex (raw bytes) | json
                     (value), pad, delay, truncate, chunked, stall, location}}: a fixed reply
                     that replaces the normal one (the path as sent, query included).
                     pad: that many "x" in the key "pad" of a `json` object; truncate: the body
                     breaks off; chunked: sent without a length, in chunks; stall: the head is
                     sent, then nothing for that many seconds; location: a Location header
Every request is appended to the request log as one JSON line: method, raw path, the decoded
path, X-Machine-Code, body.

Usage: fake_config_server.py --dir DIR --state FILE [--host 127.0.0.1] [--port 0]
Writes DIR/ca.pem (the CA to trust), DIR/port (the port, once listening), DIR/requests.jsonl.
"""

import argparse
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import config_crypto  # noqa: E402

OPENSSL = "/usr/bin/openssl"
SUCCESS = 10000


def make_test_ca(directory, host):
    """A CA and a server certificate for `host` (an IP address or a name), made fresh."""
    ca_key, ca_pem = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, pem = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(directory, "server.ext")
    run = lambda argv: subprocess.run(argv, check=True, capture_output=True)  # noqa: E731
    run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", ca_key, "-out", ca_pem, "-subj", "/CN=Tessaline Test CA",
         "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run([OPENSSL, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=" + host])
    san = ("IP:" if host.replace(".", "").isdigit() else "DNS:") + host
    with open(ext, "w") as f:
        f.write("subjectAltName=%s,DNS:localhost\nextendedKeyUsage=serverAuth\n" % san)
    run([OPENSSL, "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
         "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext])
    return pem, key


def envelope(data, code=SUCCESS, message="success"):
    return {"code": code, "message": message, "data": data}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    def do_GET(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def do_PUT(self):
        self.handle_request()

    def handle_request(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        state = self.server.read_state()
        raw_path = self.path
        split = urllib.parse.urlsplit(raw_path)
        segments = [urllib.parse.unquote(s, errors="strict") for s in split.path.split("/")[1:]]
        query = urllib.parse.parse_qs(split.query)
        machine_code = self.headers.get("X-Machine-Code")
        self.server.log_request_line({
            "method": self.command, "path": raw_path, "segments": segments,
            "query": query, "machine_code": machine_code,
            "body": body.decode("utf-8", "replace") if body else None,
            "content_type": self.headers.get("Content-Type"),
            "user_agent": self.headers.get("User-Agent"),
        })
        fixed = state.get("replies", {}).get(self.command + " " + raw_path)
        if fixed is not None:
            return self.reply_fixed(fixed)
        try:
            status, value = self.route(state, segments, query, machine_code, body)
        except Exception as e:  # a fault of the fake shows as a 500, with its text
            return self.reply(500, ("fake server fault: %r" % e).encode(), "text/plain")
        self.reply(status, json.dumps(value, ensure_ascii=False).encode("utf-8"))

    def route(self, state, segments, query, machine_code, body):
        devices = state.get("devices", {})
        servers = state.get("servers", [])
        now = state.get("server_time", int(time.time() * 1000))
        method = self.command
        if method == "GET" and segments == ["time"]:
            return 200, envelope({"server_time": now})
        if method == "GET" and segments == ["configs"]:
            configs = []
            for s in servers:
                entry = {"server_id": s["server_id"], "server_name": s["server_name"]}
                if "last_updated" in s:
                    entry["last_updated"] = s["last_updated"]
                configs.append(entry)
            return 200, envelope({"configs": configs})
        if method == "GET" and len(segments) == 2 and segments[0] == "config":
            match = [s for s in servers if s["server_id"] == segments[1]]
            if not match:
                return 200, envelope(None, 10002, "server not found: " + segments[1])
            s = match[0]
            plain = {k: s[k] for k in ("server_id", "server_name", "server_ip", "server_port",
                                       "server_api_port", "token", "password") if k in s}
            code = state.get("encrypt_machine_code", machine_code or "")
            window = config_crypto.window_number(state.get("encrypt_time", now),
                                                 state.get("window_ms", 300000))
            ct, tag = config_crypto.seal(code, window, json.dumps(plain).encode("utf-8"))
            return 200, envelope({"encrypted_config": ct, "auth_tag": tag})
        if method == "GET" and len(segments) == 2 and segments[0] == "machine-codes":
            if segments[1] in devices:
                return 200, envelope({"machine_code": segments[1],
                                      "device_name": devices[segments[1]]})
            return 200, envelope(None, 10001, "machine code not bound")
        if method == "GET" and len(segments) == 2 and segments[0] == "have-device-name":
            taken = segments[1] in devices.values()
            return 200, envelope({"device_name": segments[1], "exists": taken})
        if method == "GET" and segments == ["latest-version"]:
            platform = query.get("platform", [""])[0]
            info = state.get("latest_version", {}).get(platform)
            if info is None:
                return 200, envelope(None, 10003, "no version for " + platform)
            return 200, envelope(info)
        if method == "POST" and segments == ["bind-machine-code"]:
            request = json.loads(body)
            self.server.update_devices(request["machine_code"], request["device_name"])
            return 200, envelope(None)
        if method == "PUT" and segments == ["update-device-name"]:
            request = json.loads(body)
            if request["machine_code"] not in devices:
                return 200, envelope(None, 10001, "machine code not bound")
            self.server.update_devices(request["machine_code"], request["new_device_name"])
            return 200, envelope(None)
        return 404, envelope(None, 40400, "no such endpoint")

    def reply(self, status, payload, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


    def reply_fixed(self, fixed):
        time.sleep(fixed.get("delay", 0))
        if "json" in fixed:
            value = fixed["json"]
            if "pad" in fixed:
                value = dict(value, pad="x" * fixed["pad"])
            payload = json.dumps(value, ensure_ascii=False).encode("utf-8")
        elif "body_hex" in fixed:
            payload = bytes.fromhex(fixed["body_hex"])
        else:
            payload = fixed.get("body", "").encode("utf-8")
        status = fixed.get("status", 200)
        if fixed.get("truncate"):
            return self.reply_truncated(status, payload)
        if "stall" in fixed or fixed.get("chunked"):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            if fixed.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.flush()
            if "stall" in fixed:
                time.sleep(fixed["stall"])
                self.close_connection = True
                return
            try:
                for at in range(0, len(payload), 65536):
                    piece = payload[at:at + 65536]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            except OSError:  # the client stopped reading
                self.close_connection = True
            return
        self.send_response(status)
        self.send_header("Content-Type", fixed.get("content_type", "application/json"))
        if "location" in fixed:
            self.send_header("Location", fixed["location"])
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        try:
            self.wfile.write(payload)
        except OSError:
            self.close_connection = True

    def reply_truncated(self, status, payload):
        """Promises more bytes than it sends, then hangs up: the body breaks off."""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload) + 100))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, state_path, log_path):
        super().__init__(address, Handler)
        self.state_path = state_path
        self.log_path = log_path
        self.lock = threading.Lock()

    def read_state(self):
        with self.lock:
            try:
                with open(self.state_path) as f:
                    return json.load(f)
            except FileNotFoundError:
                return {}

    def update_devices(self, machine_code, name):
        with self.lock:
            with open(self.state_path) as f:
                state = json.load(f)
            state.setdefault("devices", {})[machine_code] = name
            tmp = self.state_path + ".tmp"
            with open(tmp, "w") as f:
                json.dump(state, f, ensure_ascii=False)
            os.replace(tmp, self.state_path)

    def log_request_line(self, entry):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    cert, key = make_test_ca(args.dir, args.host)
    server = Server((args.host, args.port), args.state, os.path.join(args.dir, "requests.jsonl"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake runs in the request thread: a slow client holds up no one else.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
