#!/usr/bin/python3
"""The relay server's service-catalog API for the end-to-end tests, written on its own.

GET /api/services answers {"services": [...]} (the list read from the catalog file on every
request, so a test can change it) when the headers X-VEK-Server-Token and X-VEK-Server-Password
carry the server's token and password, else 401. A catalog file that is not JSON is sent as the
body byte for byte (a broken reply). Any other path is 404. Each request is appended
to DIR/catalog-requests.jsonl: {"path", "token_ok", "status"}.

Usage: service_catalog_server.py --listen HOST:PORT --token T --password P --catalog FILE
    --log FILE
Prints one JSON line {"ready": true, "listen": "HOST:PORT"} once listening; runs until SIGTERM.
"""

import argparse
import http.server
import json
import signal
import socketserver
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        cfg = self.server.cfg
        token_ok = (self.headers.get("X-VEK-Server-Token") == cfg.token
                    and self.headers.get("X-VEK-Server-Password") == cfg.password)
        if self.path.split("?")[0] != "/api/services":
            status, payload = 404, {"error": "not found"}
        elif not token_ok:
            status, payload = 401, {"error": "unauthorized"}
        else:
            with open(cfg.catalog, "rb") as f:
                raw = f.read()
            try:
                status, payload = 200, {"services": json.loads(raw)}
            except ValueError:
                status, payload = 200, raw
        if isinstance(payload, bytes):
            body = payload
        else:
            body = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        with self.server.lock, open(cfg.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": self.path, "token_ok": token_ok, "status": status}) + "\n")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--catalog", required=True)
    parser.add_argument("--log", required=True)
    cfg = parser.parse_args()
    host, port = cfg.listen.rsplit(":", 1)
    server = Server((host, int(port)), Handler)
    server.cfg = cfg
    server.lock = threading.Lock()
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print(json.dumps({"ready": True, "listen": "%s:%d" % server.server_address}), flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
