#!/usr/bin/env python3
"""A gate between the station and a real moto_server on 127.0.0.1: it passes requests on
unchanged (the Host header too, so signatures still hold) and lets a test hold or drop
some of them, to put the station in states a healthy storage never shows on demand.

The mode is read from MODE_FILE at every request (a missing or empty file is "pass"):
  pass          every request goes through
  hold-head     a HEAD request waits, unanswered, until the mode changes; the rest go through
  drop-parts-from N
                an UploadPart with partNumber >= N is cut off without a reply (the storage
                "goes away" in the middle of an upload); the rest go through
  drop          every request is cut off without a reply
  refuse-abort  an AbortMultipartUpload is answered 403 AccessDenied; the rest go through
Every request is appended to LOG_FILE as one line, "METHOD path?query", before it is handled.
The port is printed once the gate listens.

usage: s3_gate.py UPSTREAM_PORT MODE_FILE LOG_FILE
"""
import http.client
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from loopback_http import serve  # noqa: E402

UPSTREAM = int(sys.argv[1])
MODE_FILE = sys.argv[2]
LOG = sys.argv[3]
LOCK = threading.Lock()
HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "upgrade"}


def mode():
    try:
        with open(MODE_FILE) as f:
            return f.read().split() or ["pass"]
    except OSError:
        return ["pass"]


class Gate(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def cut(self):
        self.close_connection = True
        try:
            self.connection.shutdown(2)
        except OSError:
            pass

    def handle_any(self):
        with LOCK, open(LOG, "a") as f:
            f.write(f"{self.command} {self.path}\n")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        m = mode()
        if m[0] == "drop":
            return self.cut()
        if m[0] == "drop-parts-from" and self.command == "PUT":
            q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            if "partNumber" in q and int(q["partNumber"][0]) >= int(m[1]):
                return self.cut()
        if m[0] == "refuse-abort" and self.command == "DELETE" and "uploadId=" in self.path:
            denied = b"<?xml version='1.0'?><Error><Code>AccessDenied</Code><Message>no</Message></Error>"
            self.send_response(403)
            self.send_header("Content-Length", str(len(denied)))
            self.end_headers()
            self.wfile.write(denied)
            return
        if self.command == "HEAD":
            while mode()[0] == "hold-head":
                time.sleep(0.05)
        up = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=120)
        up.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for k, v in self.headers.items():
            if k.lower() not in HOP:
                up.putheader(k, v)
        up.endheaders(body)
        reply = up.getresponse()
        data = reply.read()
        self.send_response_only(reply.status, reply.reason)
        for k, v in reply.getheaders():
            if k.lower() not in HOP and k.lower() != "content-length":
                self.send_header(k, v)
        # A HEAD reply announces the object's length without sending it.
        self.send_header("Content-Length", reply.getheader("Content-Length") if self.command == "HEAD"
                         else str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        up.close()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


if __name__ == "__main__":
    serve(Gate)
