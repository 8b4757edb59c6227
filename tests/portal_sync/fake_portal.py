#!/usr/bin/env python3
"""A loopback stand-in for the organisation's web portal, as far as the outbox push goes.

It checks what the real portal checks of a push: the path, the station header, the
HMAC-SHA256 signature over the station id, ":" and the exact body (401 when it does not match
or the station is unknown), the bearer token when one is configured (401 otherwise), the
content type and the envelope's shape (400 when it is not a SyncEnvelope of this station).
Every request is appended to the log as one JSON line: method, path, headers in order, body,
and the verdict.

The answer to an accepted push comes from the script file, read again at every request:
  {"mode": "ack", "reject": {"<event_id>": "<reason>"}, "silent": ["<event_id>"]}
      accepts every event but the rejected ones and says nothing of the silent ones (default);
  {"mode": "status", "status": 503}         answers that status with an empty body;
  {"mode": "raw", "status": 200, "body": "..."}   answers that body.

usage: fake_portal.py --log FILE --script FILE --station ID=SECRET [--token TOKEN]
The port is printed on standard output once the server listens.
"""
import argparse
import hashlib
import hmac
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EVENT_KEYS = ["event_type", "event_id", "occurred_at", "org_id", "site_id", "payload", "idempotency_key"]
LOCK = threading.Lock()


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--station", action="append", default=[])
    ap.add_argument("--token")
    return ap.parse_args()


ARGS = parse_args()
STATIONS = dict(s.split("=", 1) for s in ARGS.station)


def script():
    try:
        with open(ARGS.script, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {"mode": "ack"}


def envelope_problem(envelope, station):
    if not isinstance(envelope, dict) or list(envelope) != ["station_id", "events"]:
        return "not a SyncEnvelope"
    if envelope["station_id"] != station:
        return "station_id differs from the header"
    if not isinstance(envelope["events"], list):
        return "events is not an array"
    for e in envelope["events"]:
        if not isinstance(e, dict) or list(e) != EVENT_KEYS:
            return "an event is not an OutboxEvent"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.handle_request()

    def do_GET(self):
        self.handle_request()

    def handle_request(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        status, reply, verdict = self.judge(body)
        record = {"at": time.time(), "method": self.command, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()],
                  "body": body.decode("utf-8", "replace"), "status": status, "verdict": verdict}
        with LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        payload = reply.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def judge(self, body):
        if self.command != "POST" or not self.path.endswith("/api/v1/sync/events"):
            return 404, "{}", "unknown endpoint"
        station = self.headers.get("x-station-id")
        secret = STATIONS.get(station)
        if secret is None:
            return 401, "{}", "unknown station"
        expected = hmac.new(secret.encode("utf-8"), station.encode("utf-8") + b":" + body, hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, self.headers.get("x-station-signature") or ""):
            return 401, "{}", "bad signature"
        if ARGS.token is not None and self.headers.get("authorization") != "Bearer " + ARGS.token:
            return 401, "{}", "bad token"
        if self.headers.get("content-type") != "application/json":
            return 415, "{}", "not JSON"
        try:
            envelope = json.loads(body)
        except ValueError:
            return 400, "{}", "body is not JSON"
        problem = envelope_problem(envelope, station)
        if problem:
            return 400, "{}", problem
        s = script()
        mode = s.get("mode", "ack")
        if mode == "status":
            return int(s["status"]), "", "scripted status"
        if mode == "raw":
            return int(s.get("status", 200)), s.get("body", ""), "scripted body"
        reject = s.get("reject", {})
        silent = set(s.get("silent", []))
        accepted, rejected = [], []
        for e in envelope["events"]:
            if e["event_id"] in silent:
                continue
            if e["event_id"] in reject:
                rejected.append({"idempotency_key": e["idempotency_key"], "reason": reject[e["event_id"]]})
            else:
                accepted.append(e["idempotency_key"])
        return 200, json.dumps({"accepted": accepted, "rejected": rejected}), "signed"

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
