#!/usr/bin/env python3
"""Drives the Portal screen of the real window (enterprise mode) against the loopback portal
of tests/portal_sync/fake_portal.py, which checks every push's signature and token.

The settings are typed into the form (secret and token in password fields) and saved; an
event is queued through the bridge; the loop's first run meets a portal answering 503, which
the status shows; then, with the portal accepting, "Sync now" sends the event: one sent, a
signed push recorded, and neither secret nor token on the page.
Exit 0 when every check passes, 1 on a failure, 77 when no X server.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402
import e2e_window as w  # noqa: E402

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "portal_sync", "fake_portal.py")
STATION = "station-e2e"
SECRET = "e2e-station-secret-77"
TOKEN = "e2e-token-31"


def requests_of(log):
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def script(path, reply):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(reply, f)
    os.replace(path + ".tmp", path)


def status_of(d, key):
    return d.run('const e = document.querySelector(\'[data-status="%s"]\'); return e ? e.textContent : null;' % key)


def portal_case(d, artifacts, port, log, script_path):
    d.run('localStorage.setItem("holvex.uiMode", "enterprise"); location.reload();')
    d.find('nav a[data-route="portal"]', timeout=30)
    road.go(d, "portal", "#portal-url")
    road.type_into(d, "#portal-url", f"http://127.0.0.1:{port}/")
    road.type_into(d, "#portal-station-id", STATION)
    road.type_into(d, "#portal-secret", SECRET)
    road.type_into(d, "#portal-token", TOKEN)
    road.type_into(d, "#portal-org-id", "org-e2e")
    road.type_into(d, "#portal-poll-interval-secs", "3600")
    road.type_into(d, "#portal-backoff-initial-secs", "0")
    kinds = d.run('return [document.getElementById("portal-secret").type, document.getElementById("portal-token").type];')
    w.check("secret and token are typed into password fields", kinds == ["password", "password"], kinds)

    # The loop's first enabled run meets a failing portal; the event waits for a retry.
    script(script_path, {"mode": "status", "status": 503})
    queued = d.invoke("enqueue_portal_sync_event", {
        "eventType": "activity.job.completed", "eventId": "job-e2e", "occurredAt": "2025-03-14T09:26:53+00:00",
        "orgId": "org-e2e", "siteId": None, "payloadJson": json.dumps({"job_id": "job-e2e", "status": "completed"})})
    w.check("an event is queued through the bridge", queued == {"ok": True}, queued)
    d.run('document.getElementById("portal-enabled").click();')
    road.click(d, "#portal-save")
    saved = w.wait_until(lambda: d.run('const e = document.getElementById("portal-save-result");'
                                       'return e ? e.textContent : null;'))
    w.check("the settings are saved", saved == "Saved", saved)
    placeholders = d.run('return [document.getElementById("portal-secret").placeholder,'
                         'document.getElementById("portal-secret").value];')
    w.check("the stored secret shows as stored, not as its value", placeholders == ["stored", ""], placeholders)

    def failed_once():
        d.click("#portal-refresh")
        text = status_of(d, "last-error")
        return text if text and "503" in text else None
    err = w.wait_until(failed_once, timeout=20)
    w.check("the status shows the portal's failure", err == "sync endpoint returned 503 Service Unavailable", err)
    w.check("the failed event waits for its retry", status_of(d, "failed") == "1", status_of(d, "failed"))

    script(script_path, {"mode": "ack"})
    road.click(d, "#portal-sync-now")
    result = w.wait_until(lambda: d.run('const e = document.getElementById("portal-sync-result");'
                                        'return e ? e.textContent : null;'), timeout=40)
    w.check("Sync now sends the event", result == "Events sent: 1", result)
    sent = w.wait_until(lambda: status_of(d, "sent") if status_of(d, "sent") == "1" else None)
    w.check("the status counts one sent", sent == "1", status_of(d, "sent"))
    w.check("the last error is cleared", status_of(d, "last-error") == "none", status_of(d, "last-error"))
    last = status_of(d, "last-success")
    w.check("the last success reads as local date and time to the second",
            re.fullmatch(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}", last or "") is not None, last)
    pushes = [r for r in requests_of(log) if r["path"] == "/api/v1/sync/events"]
    w.check("the portal recorded a signed push of the event", pushes and pushes[-1]["verdict"] == "signed"
            and '"event_id":"job-e2e"' in pushes[-1]["body"], pushes[-1:] if pushes else pushes)
    page = d.run("return document.body.innerText + document.documentElement.outerHTML;")
    w.check("neither secret nor token is on the page", SECRET not in page and TOKEN not in page)
    road.screenshot(d, artifacts, "e2e-portal.png")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="holvex-e2e-portal-")
    fake = None
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        log = os.path.join(root, "portal.jsonl")
        script_path = os.path.join(root, "portal-script.json")
        fake = subprocess.Popen([sys.executable, FAKE, "--log", log, "--script", script_path,
                                 "--station", f"{STATION}={SECRET}", "--token", TOKEN],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = int(fake.stdout.readline().strip())
        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir}, "e2e-portal.log",
                                 lambda d: portal_case(d, args.artifacts, port, log, script_path))
    finally:
        if fake:
            w.stop_server(fake)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
