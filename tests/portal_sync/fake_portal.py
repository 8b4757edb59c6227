#!/usr/bin/env python3
"""A loopback stand-in for the organisation's web portal.

It checks what the real portal checks of each request and records every one. The outbox
push: the path, the station header, the HMAC-SHA256 signature over the station id, ":" and
the exact body (401 when it does not match or the station is unknown), the content type and
the envelope's shape (400 when it is not a SyncEnvelope of this station). Every request:
the bearer token when one is configured (401 otherwise). The other endpoints:
  GET  /api/v1/orgs/<org>/runtime/desktop?station_id=..[&site_id=..]   runtime configuration
  GET  /api/v1/orgs/<org>/deployments/bundle/latest[?site_id=..]       latest bundle; 304 when
       "If-None-Match" holds the scripted envelope's etag in double quotes
  POST /api/v1/orgs/<org>/deployments/sync-status                      one DeploymentAck (400
       unless its eight keys come in order)
  POST /api/v1/orgs/<org>/analytics/daily                              DailyAnalytics, with
       "X-Station-Id" of a known station (400 unless its eleven keys come in order)
  POST /api/v1/support/tickets                                         a ticket, with
       "X-Station-Id" and a JSON body of exactly its five keys in byte order (400 otherwise)
Every request is appended to the log as one JSON line: method, path, headers in order, body,
status and the verdict.

The answers come from the script file, read again at every request. For the push:
  {"mode": "ack", "reject": {"<event_id>": "<reason>"}, "silent": ["<event_id>"]}
      accepts every event but the rejected ones and says nothing of the silent ones (default);
  {"mode": "status", "status": 503}         answers that status with an empty body;
  {"mode": "raw", "status": 200, "body": "..."}   answers that body.
For the others, under their own key, beside the push's:
  "runtime":   {"flags": {...}} (a reply of those switches; the default: none on) or
               {"status": N, "body": "..."}
  "bundle":    {"envelope": {...}} or {"status": N, "body": "..."} (default 404)
  "ack":       {"fail": {"<deployment_id>": N}} answers N for that deployment (default 200)
  "analytics": {"status": N, "body": "..."} (default 200)
  "tickets":   {"status": N, "body": "...", "unreadable": true} (default 201); unreadable
               announces a longer body than it sends and closes the connection; with
               "stalls": true it announces more and then sends nothing for a minute

usage: fake_portal.py --log FILE --script FILE --station ID=SECRET [--token TOKEN]
The port is printed on standard output once the server listens.
"""
import argparse
import hashlib
import hmac
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from loopback_http import serve  # noqa: E402

EVENT_KEYS = ["event_type", "event_id", "occurred_at", "org_id", "site_id", "payload", "idempotency_key"]
ACK_KEYS = ["station_id", "site_id", "deployment_type", "deployment_id", "version", "status", "payload_hash",
            "error_text"]
ANALYTICS_KEYS = ["day", "site_id", "cards_ingested", "clips_ingested", "bytes_ingested", "queue_avg_seconds",
                  "queue_depth_avg", "qc_pass_rate", "qc_fail_rate", "storage_bytes", "per_camera"]
TICKET_KEYS = ["description", "metadata", "org_id", "station_id", "subject"]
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


def object_with_keys(body, keys):
    """The body read as a JSON object whose keys are exactly `keys` in that order, or None."""
    try:
        value = json.loads(body)
    except ValueError:
        return None
    if not isinstance(value, dict) or list(value) != keys:
        return None
    return value


def scripted(entry, default_status, default_body=""):
    entry = entry or {}
    return int(entry.get("status", default_status)), entry.get("body", default_body)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.handle_request()

    def do_GET(self):
        self.handle_request()

    def handle_request(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        status, reply, verdict, unreadable = self.judge(body)
        record = {"at": time.time(), "method": self.command, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()],
                  "body": body.decode("utf-8", "replace"), "status": status, "verdict": verdict}
        with LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        payload = reply.encode("utf-8")
        self.send_response(status)
        if status != 304:
            self.send_header("Content-Type", "application/json")
            # An unreadable body: more is announced than ever comes.
            self.send_header("Content-Length", str(len(payload) + (1000 if unreadable else 0)))
        if unreadable:
            self.send_header("Connection", "close")
        self.end_headers()
        if status != 304:
            self.wfile.write(payload)
        if unreadable:
            self.wfile.flush()
            if unreadable == "stall":
                time.sleep(60)
            self.close_connection = True

    def judge(self, body):
        """(status, reply body, verdict, unreadable)"""
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query, keep_blank_values=True)
        s = script()
        if self.command == "POST" and path.endswith("/api/v1/sync/events"):
            return self.push(body, s) + (False,)
        if not self.token_ok():
            return 401, "{}", "bad token", False
        if self.command == "POST" and path.endswith("/api/v1/support/tickets"):
            return self.ticket(body, s)
        m = re.search(r"/api/v1/orgs/([^/]+)/(.+)$", path)
        if not m:
            return 404, "{}", "unknown endpoint", False
        org, rest = m.group(1), m.group(2)
        if self.command == "GET" and rest == "runtime/desktop":
            return self.runtime(org, query, s) + (False,)
        if self.command == "GET" and rest == "deployments/bundle/latest":
            return self.bundle(s) + (False,)
        if self.command == "POST" and rest == "deployments/sync-status":
            return self.ack(body, s) + (False,)
        if self.command == "POST" and rest == "analytics/daily":
            return self.analytics(body, s) + (False,)
        return 404, "{}", "unknown endpoint", False

    def token_ok(self):
        return ARGS.token is None or self.headers.get("authorization") == "Bearer " + ARGS.token

    def push(self, body, s):
        station = self.headers.get("x-station-id")
        secret = STATIONS.get(station)
        if secret is None:
            return 401, "{}", "unknown station"
        expected = hmac.new(secret.encode("utf-8"), station.encode("utf-8") + b":" + body, hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, self.headers.get("x-station-signature") or ""):
            return 401, "{}", "bad signature"
        if not self.token_ok():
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

    def runtime(self, org, query, s):
        station = (query.get("station_id") or [None])[0]
        if station not in STATIONS:
            return 404, "{}", "unknown station"
        entry = s.get("runtime") or {}
        if "status" in entry or "body" in entry:
            status, reply = scripted(entry, 200)
            return status, reply, "scripted runtime"
        reply = {"org_id": org, "site_id": (query.get("site_id") or [None])[0], "station_id": station,
                 "feature_flags": entry.get("flags", {}), "retention_policy": None, "pii_policy": {}}
        return 200, json.dumps(reply), "runtime"

    def bundle(self, s):
        entry = s.get("bundle")
        if not entry:
            return 404, "{}", "no bundle"
        if "envelope" in entry:
            envelope = entry["envelope"]
            tag = envelope.get("etag") if isinstance(envelope, dict) else None
            if isinstance(tag, str) and self.headers.get("If-None-Match") == '"' + tag + '"':
                return 304, "", "not modified"
            return 200, json.dumps(envelope), "bundle"
        status, reply = scripted(entry, 200)
        return status, reply, "scripted bundle"

    def ack(self, body, s):
        if self.headers.get("content-type") != "application/json":
            return 415, "{}", "not JSON"
        ack = object_with_keys(body, ACK_KEYS)
        if ack is None:
            return 400, "{}", "not a DeploymentAck"
        if ack["station_id"] not in STATIONS:
            return 400, "{}", "unknown station"
        status = int((s.get("ack") or {}).get("fail", {}).get(ack["deployment_id"], 200))
        return status, "", "ack"

    def analytics(self, body, s):
        if self.headers.get("X-Station-Id") not in STATIONS:
            return 400, "{}", "unknown station"
        if self.headers.get("content-type") != "application/json":
            return 415, "{}", "not JSON"
        if object_with_keys(body, ANALYTICS_KEYS) is None:
            return 400, "{}", "not DailyAnalytics"
        status, reply = scripted(s.get("analytics"), 200)
        return status, reply, "analytics"

    def ticket(self, body, s):
        if self.headers.get("X-Station-Id") is None:
            return 400, "{}", "no station header", False
        if self.headers.get("content-type") != "application/json":
            return 415, "{}", "not JSON", False
        if self.headers.get("x-station-signature") is not None:
            return 400, "{}", "tickets are not signed", False
        if object_with_keys(body, TICKET_KEYS) is None:
            return 400, "{}", "not a ticket", False
        entry = s.get("tickets") or {}
        status, reply = scripted(entry, 201)
        if entry.get("stalls"):
            return status, reply, "ticket", "stall"
        return status, reply, "ticket", bool(entry.get("unreadable"))

    def log_message(self, *args):
        pass


def main():
    serve(Handler)


if __name__ == "__main__":
    main()
