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
  manyparts ListParts that never ends: pages of 1000 parts, each truncated, up to 10 000 000
  emptyparts ListParts pages that list no part and say more follow, for ever
  hugeparts ListParts as one reply of 10 000 000 parts (about 700 MB), sent as it is made
  biglist   a ListObjectsV2 reply of about 60 MB (1 000 000 keys), whatever max-keys asked
  overlist  a ListObjectsV2 reply of 50 keys, whatever max-keys asked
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


def part(n):
    return b"<Part><PartNumber>%d</PartNumber><ETag>\"%032x\"</ETag><Size>8388608</Size></Part>" % (n, n)


def entry(n):
    return (b"<Contents><Key>hostile/%010d.mov</Key><LastModified>2024-05-01T10:20:30.000Z</LastModified>"
            b"<ETag>\"e\"</ETag><Size>1</Size></Contents>" % n)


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

    def stream(self, head, pieces, tail, total):
        """Answers 200 with a body made while it is sent: head, the pieces, tail."""
        self.send_response(200)
        self.send_header("Content-Length", str(total))
        self.end_headers()
        try:
            self.wfile.write(head)
            chunk = []
            for p in pieces:
                chunk.append(p)
                if len(chunk) == 1000:
                    self.wfile.write(b"".join(chunk))
                    chunk = []
            self.wfile.write(b"".join(chunk) + tail)
        except OSError:
            pass  # the client stopped reading
        self.close_connection = True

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
        elif script == "manyparts":
            marker = int(query.get("part-number-marker", ["0"])[0])
            body = (b"<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>%d</NextPartNumberMarker>"
                    % (marker + 1000) + b"".join(part(n) for n in range(marker + 1, marker + 1001))
                    + b"</ListPartsResult>")
            self.reply(200, body)
        elif script == "emptyparts":
            marker = int(query.get("part-number-marker", ["0"])[0])
            self.reply(200, b"<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>%d"
                            b"</NextPartNumberMarker></ListPartsResult>" % (marker + 1))
        elif script == "hugeparts":
            head, tail, n = b"<ListPartsResult><IsTruncated>false</IsTruncated>", b"</ListPartsResult>", 10000000
            # Each part's text is as long as part 1's plus the extra digits of its number.
            total = len(head) + len(tail) + n * (len(part(1)) - 1) + sum(
                (min(n, 10 ** d - 1) - 10 ** (d - 1) + 1) * d for d in range(1, len(str(n)) + 1))
            self.stream(head, (part(i) for i in range(1, n + 1)), tail, total)
        elif script in ("biglist", "overlist"):
            n = 1000000 if script == "biglist" else 50
            head = b"<ListBucketResult><Name>b</Name><KeyCount>%d</KeyCount><IsTruncated>false</IsTruncated>" % n
            tail = b"</ListBucketResult>"
            self.stream(head, (entry(i) for i in range(n)), tail, len(head) + len(tail) + len(entry(0)) * n)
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
