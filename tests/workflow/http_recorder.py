#!/usr/bin/env python3
"""Loopback HTTP/1.1 server for the notification tests.

Every request is appended to the log file as one JSON line (method, path with query, HTTP
version, headers in order, body). The answer goes by path: /reply/<code>[/<text>] answers
that status with that text as body; /flood/<code>/<n> answers that status with n bytes "e",
written piece by piece (never held whole); /silent never answers; any other path answers
200 "ok". The port is printed on
standard output once the server listens; it serves until it is terminated.

usage: http_recorder.py LOG_FILE
"""
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from loopback_http import serve  # noqa: E402

LOG = sys.argv[1]
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.answer()

    def do_GET(self):
        self.answer()

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {"method": self.command, "path": self.path, "version": self.request_version,
                  "headers": [[k, v] for k, v in self.headers.items()],
                  "body": body.decode("utf-8", "replace")}
        with LOCK, open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        parts = urllib.parse.urlsplit(self.path).path.split("/")
        if len(parts) >= 2 and parts[1] == "silent":
            time.sleep(3600)
            return
        if len(parts) >= 4 and parts[1] == "flood":
            self.flood(int(parts[2]), int(parts[3]))
            return
        code, text = 200, "ok"
        if len(parts) >= 3 and parts[1] == "reply":
            code, text = int(parts[2]), urllib.parse.unquote("/".join(parts[3:]))
        payload = b"" if code == 204 else text.encode()
        self.send_response(code)
        if code != 204:
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def flood(self, code, n):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(n))
        self.end_headers()
        piece = b"e" * 65536
        try:
            while n > 0:
                self.wfile.write(piece[:n])
                n -= min(n, len(piece))
        except OSError:
            pass  # the client stopped reading
        self.close_connection = True

    def log_message(self, *args):
        pass


def main():
    serve(Handler)


if __name__ == "__main__":
    main()
