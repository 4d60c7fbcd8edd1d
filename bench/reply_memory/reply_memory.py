#!/usr/bin/python3
"""Resident memory of one config-server request against replies far larger than any real one:
200 MiB that are not JSON, and 100 MiB of valid JSON (a server list), each served on loopback
with a Content-Length and, separately, without one (chunked). Each request runs in a fresh
vek-reply-memory-probe process; the table shows its RSS before the request, its peak after it,
and the error text's length.

    reply_memory.py PROBE [--mib-text 200] [--mib-json 100] [--markdown OUT]
"""
import argparse
import http.server
import json
import subprocess
import threading


def make_json(size):
    """An envelope with a server list of about `size` bytes."""
    entry = b'{"server_id":"srv-0000000","server_name":"node 0000000","last_updated":"2024-05-01"},'
    count = max(1, (size - 64) // len(entry))
    body = b'{"code":10000,"message":"ok","data":{"configs":[' + entry * count
    return body[:-1] + b"]}}"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        kind, framing = self.path.strip("/").split("/")
        payload = self.server.bodies[kind]
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if framing == "sized":
            self.send_header("Content-Length", str(len(payload)))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            step = 1 << 20
            for at in range(0, len(payload), step):
                piece = payload[at:at + step]
                if framing == "sized":
                    self.wfile.write(piece)
                else:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if framing != "sized":
                self.wfile.write(b"0\r\n\r\n")
        except OSError:  # the client stopped reading
            pass
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--mib-text", type=int, default=200)
    parser.add_argument("--mib-json", type=int, default=100)
    parser.add_argument("--markdown")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.bodies = {"text": b"x" * (args.mib_text << 20), "json": make_json(args.mib_json << 20)}
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    rows = ["| reply | framing | RSS before (MiB) | peak after (MiB) | outcome "
            "| error text (bytes) |", "|---|---|---|---|---|---|"]
    try:
        for kind, mib in (("text", args.mib_text), ("json", args.mib_json)):
            for framing in ("sized", "chunked"):
                out = subprocess.run([args.probe, base, "/%s/%s" % (kind, framing)],
                                     capture_output=True, text=True, timeout=600, check=True)
                r = json.loads(out.stdout)
                outcome = "ok" if r["ok"] else r["message_start"][:48]
                rows.append("| %d MiB %s | %s | %.1f | %.1f | %s | %d |" % (
                    mib, "non-JSON" if kind == "text" else "JSON", framing,
                    r["rss_kib_before"] / 1024, r["peak_kib_after"] / 1024, outcome,
                    r["message_bytes"]))
    finally:
        server.shutdown()
        server.server_close()
    table = "\n".join(rows)
    print(table)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(table + "\n")


if __name__ == "__main__":
    main()
