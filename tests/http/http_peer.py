#!/usr/bin/env python3
"""Loopback HTTP/1.1 peer for the HTTP client tests.

Answers by path: /status/<code> that status with the body "status <code>"; /echo the
request as JSON (method, path, headers in order, body); /big/<n> a body of n bytes "x";
/cut/<n> announces n bytes, sends half and closes; /silent accepts the request and never answers;
/trickle/<n> announces n bytes and sends 4 a second. The port is printed on standard output once
the server listens; it serves until it is terminated.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from loopback_http import serve, trickle  # noqa: E402


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = self.path.split("?")[0].split("/")
        if len(parts) >= 2 and parts[1] == "silent":
            time.sleep(3600)
            return
        code, payload, ctype = 200, b"", "text/plain"
        if len(parts) >= 3 and parts[1] == "status":
            code = int(parts[2])
            payload = ("status %d" % code).encode()
        elif len(parts) >= 3 and parts[1] == "big":
            payload = b"x" * int(parts[2])
        elif len(parts) >= 3 and parts[1] == "trickle":
            trickle(self, int(parts[2]))
            return
        elif len(parts) >= 3 and parts[1] == "cut":
            n = int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(b"x" * (n // 2))
            self.wfile.flush()
            self.close_connection = True
            return
        elif len(parts) >= 2 and parts[1] == "echo":
            ctype = "application/json"
            payload = json.dumps({"method": self.command, "path": self.path,
                                  "headers": [[k, v] for k, v in self.headers.items()],
                                  "body": body.decode("utf-8", "replace")}).encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("X-Peer", "holvex-test")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any

    def log_message(self, *args):
        pass


def main():
    serve(Handler)


if __name__ == "__main__":
    main()
