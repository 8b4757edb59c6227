#!/usr/bin/env python3
"""Drives the "Send Feedback" dialog of the real window against the loopback portal of
tests/portal_sync/fake_portal.py, which checks each ticket's station header, token and body.

The portal settings are saved through the bridge; the dialog is opened from the header of a
DIT screen (no enterprise mode), sending stays disabled while the subject is blank, what is
typed survives a change of screen, and the ticket goes out trimmed with the version and the
user agent: the thank-you text shows and the portal recorded it. Then the portal answers 500
and the dialog says that the feedback failed.
Exit 0 when every check passes, 1 on a failure, 77 when no X server.
"""
import argparse
import json
import os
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


def tickets_of(log):
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [r for r in (json.loads(line) for line in f if line.strip()) if r["path"] == "/api/v1/support/tickets"]


def script(path, reply):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(reply, f)
    os.replace(path + ".tmp", path)


def result_text(d):
    return d.run('const e = document.getElementById("feedback-result"); return e ? e.textContent : null;')


def send_disabled(d):
    return d.run('return document.getElementById("feedback-send").disabled;')


def feedback_case(d, artifacts, port, log, script_path):
    saved = d.invoke("set_portal_sync_config", {"config": {
        "enabled": True, "admin_api_url": f"http://127.0.0.1:{port}/", "station_id": STATION,
        "station_secret": SECRET, "auth_token": TOKEN, "org_id": "org-e2e", "site_id": None,
        "max_batch_size": 100, "poll_interval_secs": 3600, "backoff_initial_secs": 5, "backoff_max_secs": 300,
        "deployment_poll_interval_secs": 30, "telemetry_enabled": False}})
    w.check("the portal settings are saved", saved == {"ok": None}, saved)
    version = d.invoke("plugin:app|version", {})

    road.go(d, "cards", "#feedback-open")
    road.click(d, "#feedback-open")
    d.find("#feedback-subject")
    w.check("sending is disabled while the subject is blank", send_disabled(d) is True)
    road.type_into(d, "#feedback-subject", "   ")
    w.check("a subject of blanks does not enable sending", send_disabled(d) is True)
    road.type_into(d, "#feedback-subject", "  Card reader stalls ")
    road.type_into(d, "#feedback-description", " The second slot stops at 40%. ")
    # The driver's Enter key adds no line break to a textarea: the trailing one comes as an edit.
    d.run('const e = document.getElementById("feedback-description"); e.value += "\\n";'
          'e.dispatchEvent(new Event("input", {bubbles: true}));')
    w.check("a subject enables sending", send_disabled(d) is False)

    # Another screen: the dialog and what was typed stay.
    d.run('location.hash = "#/jobs";')
    w.wait_until(lambda: d.run('return document.querySelector(\'nav a.active[data-route="jobs"]\') !== null;'))
    kept = d.run('return [document.getElementById("feedback-subject").value,'
                 'document.getElementById("feedback-description").value];')
    w.check("the draft survives a change of screen", kept == ["  Card reader stalls ", " The second slot stops at 40%. \n"],
            kept)

    road.click(d, "#feedback-send")
    thanks = w.wait_until(lambda: result_text(d), timeout=30)
    w.check("the thank-you text shows", thanks == "Thank you! Your feedback has been submitted.", thanks)
    tickets = tickets_of(log)
    w.check("the portal recorded one ticket", len(tickets) == 1 and tickets[0]["verdict"] == "ticket", tickets)
    if tickets:
        body = json.loads(tickets[0]["body"])
        agent = d.run("return navigator.userAgent;")
        w.check("the ticket carries the trimmed texts, the version and the user agent",
                body == {"description": "The second slot stops at 40%.",
                         "metadata": {"app_version": version.get("ok"), "os": agent},
                         "org_id": "org-e2e", "station_id": STATION, "subject": "Card reader stalls"}, body)
        headers = {k.lower(): v for k, v in tickets[0]["headers"]}
        w.check("the ticket names the station and is not signed",
                headers.get("x-station-id") == STATION and "x-station-signature" not in headers, headers)
    road.screenshot(d, artifacts, "e2e-feedback.png")

    # The portal fails: the dialog says so and keeps the draft for another try.
    script(script_path, {"tickets": {"status": 500, "body": "oops"}})
    road.type_into(d, "#feedback-subject", "Second report")
    road.click(d, "#feedback-send")
    failed = w.wait_until(lambda: result_text(d) if result_text(d) == "Failed to submit feedback" else None,
                          timeout=30)
    w.check("a refused ticket shows the failure text", failed == "Failed to submit feedback", result_text(d))
    w.check("the failed draft is kept",
            d.run('return document.getElementById("feedback-subject").value;') == "Second report")
    w.check("the portal saw the second ticket", len(tickets_of(log)) == 2, tickets_of(log))
    road.screenshot(d, artifacts, "e2e-feedback-failed.png")
    road.click(d, "#feedback-close")
    w.check("the dialog closes", d.run('return document.getElementById("feedback-dialog").hidden;') is True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="holvex-e2e-feedback-")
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
        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir}, "e2e-feedback.log",
                                 lambda d: feedback_case(d, args.artifacts, port, log, script_path))
    finally:
        if fake:
            w.stop_server(fake)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
