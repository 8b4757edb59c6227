#!/usr/bin/env python3
"""Loopback stand-in for the plug-in marketplace, over HTTPS.

GET /holvex/plugins/v1/registry answers ROOT/registry.json as it is at that moment (status
from ROOT/registry.status when that file exists); GET /files/NAME answers ROOT/files/NAME
(404 when missing); GET /status/CODE answers that status with an empty body; GET
/trickle/N announces N bytes and sends 4 a second; GET
/redirect/ADDRESS answers 302 to ADDRESS (the rest of the path, "/files/x" or "http://..."). Every request
line is appended to ROOT/requests.log. The port is printed once the server listens.

usage: marketplace_server.py CERT KEY ROOT
"""
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from loopback_http import serve, trickle  # noqa: E402

CERT, KEY, ROOT = sys.argv[1:4]
LOCK = threading.Lock()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with LOCK, open(os.path.join(ROOT, "requests.log"), "a", encoding="utf-8") as f:
            f.write(self.path + "\n")
        code, body = 404, b""
        if self.path.startswith("/trickle/"):
            trickle(self, int(self.path.split("/")[2]))
            return
        if self.path == "/holvex/plugins/v1/registry":
            status = read(os.path.join(ROOT, "registry.status"))
            code = int(status) if status else 200
            body = (read(os.path.join(ROOT, "registry.json")) or b"") if code == 200 else b""
        elif self.path.startswith("/files/"):
            data = read(os.path.join(ROOT, "files", os.path.basename(self.path)))
            if data is not None:
                code, body = 200, data
        elif self.path.startswith("/status/"):
            code = int(self.path.split("/")[2])
        location = None
        if self.path.startswith("/redirect/"):
            code, location = 302, self.path[len("/redirect"):]
            if location.startswith("/http"):
                location = location[1:]
        self.send_response(code)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    serve(Handler, ctx)


if __name__ == "__main__":
    main()
