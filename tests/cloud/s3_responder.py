#!/usr/bin/env python3
"""Scripted S3 replies on 127.0.0.1 for the cases a real service will not produce on demand.

The first path segment (the bucket, path style) names the script:
  denied    403 with an <Error> document
  error200  200 carrying an <Error> document
  garbage   200 whose body is not XML
  silent    reads the request and never answers
  pages     ListParts over three replies (a part without ETag, one without number)
  noetag    200 without an ETag header
  flaky     503 twice, then 200 with an ETag
Every request is appended to LOG_FILE as one JSON line (method, path, headers, body SHA-256).
The port is printed once the server listens.

usage: s3_responder.py LOG_FILE
"""
import hashlib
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
COUNTS = {}

ERROR = b"<?xml version='1.0'?><Error><Code>AccessDenied</Code><Message>secret detail</Message></Error>"
PAGES = {
    None: b"<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>2</NextPartNumberMarker>"
          b"<Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
          b"<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part></ListPartsResult>",
    "2": b"<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>4</NextPartNumberMarker>"
         b"<Part><PartNumber>3</PartNumber></Part>"
         b"<Part><PartNumber>4</PartNumber><ETag>\"e4\"</ETag></Part></ListPartsResult>",
    "4": b"<ListPartsResult><IsTruncated>false</IsTruncated><Part><ETag>\"e5\"</ETag></Part></ListPartsResult>",
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer()

    do_PUT = do_POST = do_DELETE = do_HEAD = do_GET

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        with LOCK:
            with open(LOG, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": [[k, v] for k, v in self.headers.items()],
                                    "body_sha256": hashlib.sha256(body).hexdigest()}) + "\n")
            script = url.path.split("/")[1]
            COUNTS[script] = COUNTS.get(script, 0) + 1
            count = COUNTS[script]
        if script == "denied":
            self.reply(403, ERROR)
        elif script == "error200":
            self.reply(200, ERROR)
        elif script == "garbage":
            self.reply(200, b"this is not xml")
        elif script == "silent":
            time.sleep(30)
        elif script == "pages":
            self.reply(200, PAGES[query.get("part-number-marker", [None])[0]])
        elif script == "noetag":
            self.reply(200)
        elif script == "flaky":
            if count <= 2:
                self.reply(503, ERROR)
            else:
                self.reply(200, headers=[("ETag", "\"ok\"")])
        else:
            self.reply(404, ERROR)


serve(Handler)
