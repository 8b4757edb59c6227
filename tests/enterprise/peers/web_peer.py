#!/usr/bin/env python3
"""Loopback stand-ins for the web services the delivery adapters call.

usage: web_peer.py KIND LOG_FILE SCRIPT_FILE      KIND: masv, mam or bxf

Every request is appended to LOG_FILE as one JSON line: method, path, headers in order, the
body as text (an upload's body as its size and SHA-256) and, when the request is one the
real service would refuse, the reason (it is then answered 400, or 411 for an upload
without a length). Answers come from SCRIPT_FILE, read at each request:

    {"METHOD /path": [{"status": 200, "body": <JSON value or text>, "content_type": "..."}, ...]}

Instead of "body", "parts": [[text, times], ...] answers the texts repeated so many times, one
after the other (a reply of many megabytes, or nested without end, that the script need not
spell out).

The replies of a route are given in order, the last one again once the list is used up;
"PUT *" serves every upload. "{base}" in a reply stands for this server's address. A route
without replies answers 404. The port is printed once the server listens.

What each service checks, as the real one would:
  masv  POST /packages: a JSON object naming `name`, `destination_id` and `files`; an upload
        (PUT) carries a Content-Length and its whole body.
  mam   POST: a JSON object with `adapter`, `connector_key`, `job_type` and `payload`.
  bxf   POST: Content-Type application/xml and a well-formed BxfMessage document.
"""
import hashlib
import json
import os
import sys
import threading
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from loopback_http import serve  # noqa: E402

KIND, LOG, SCRIPT = sys.argv[1], sys.argv[2], sys.argv[3]
LOCK = threading.Lock()
SERVED = {}
BXF_NS = "{http://smpte-ra.org/schemas/2021/2023/BXF}"


def fill(value, base):
    if isinstance(value, str):
        return value.replace("{base}", base)
    if isinstance(value, list):
        return [fill(v, base) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, base) for k, v in value.items()}
    return value


def json_object(body, keys):
    try:
        value = json.loads(body)
    except ValueError:
        return "body is not JSON"
    if not isinstance(value, dict):
        return "body is not a JSON object"
    missing = [k for k in keys if k not in value]
    return "missing " + ", ".join(missing) if missing else None


def problem(method, path, headers, body):
    content_type = headers.get("Content-Type", "")
    if KIND == "masv" and method == "POST" and path == "/packages":
        if content_type != "application/json":
            return "Content-Type is " + content_type
        return json_object(body, ["name", "destination_id", "files"])
    if KIND == "mam" and method == "POST":
        if content_type != "application/json":
            return "Content-Type is " + content_type
        return json_object(body, ["adapter", "connector_key", "job_type", "payload"])
    if KIND == "bxf" and method == "POST":
        if content_type != "application/xml":
            return "Content-Type is " + content_type
        try:
            root = ET.fromstring(body)
        except ET.ParseError as e:
            return "not well-formed: " + str(e)
        if root.tag != BXF_NS + "BxfMessage":
            return "root element is " + root.tag
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def do_PUT(self):
        self.answer()

    def answer(self):
        headers = self.headers
        record = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in headers.items()]}
        length = headers.get("Content-Length")
        reason = None
        if self.command == "PUT" and length is None:
            reason, status = "upload without Content-Length", 411
            self.close_connection = True
            data = b""
        else:
            data = self.rfile.read(int(length)) if length else b""
        if self.command == "PUT":
            record["size"] = len(data)
            record["sha256"] = hashlib.sha256(data).hexdigest()
        else:
            record["body"] = data.decode("utf-8", "replace")
        if reason is None:
            reason = problem(self.command, self.path, headers, data.decode("utf-8", "replace"))
            status = 400
        base = f"http://127.0.0.1:{self.server.server_address[1]}"
        if reason is not None:
            record["problem"] = reason
            reply = {"status": status, "body": reason}
        else:
            with open(SCRIPT, encoding="utf-8") as f:
                script = json.load(f)
            key = f"{self.command} {self.path}"
            if key not in script and self.command == "PUT":
                key = "PUT *"
            replies = script.get(key) or [{"status": 404, "body": "no route " + key}]
            with LOCK:
                n = SERVED.get(key, 0)
                SERVED[key] = n + 1
            reply = replies[min(n, len(replies) - 1)]
        with LOCK, open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        body = fill(reply.get("body", ""), base)
        if "parts" in reply:
            payload = b"".join(text.encode() * times for text, times in reply["parts"])
            content_type = reply.get("content_type", "application/json")
        elif isinstance(body, str):
            payload, content_type = body.encode(), reply.get("content_type", "text/plain; charset=utf-8")
        else:
            payload, content_type = json.dumps(body).encode(), reply.get("content_type", "application/json")
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


def main():
    serve(Handler)


if __name__ == "__main__":
    main()
