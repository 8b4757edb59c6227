#!/usr/bin/env python3
"""Drives the Deliver screen of the real window (enterprise mode) with an LTO connector whose
hand-off command is the stand-in of tests/enterprise/standins.

A deployed "archive.lto" connector names the stand-in and an archive root; two source files
are typed into the form, the deployed connector, a profile and a metadata mapping are picked by
their names (the pickers offer only those of the chosen connector; the job names their ids),
the LTO hand-off is sent, the job completes and its row shows the
receipt path, the external job id the stand-in printed and the diagnostics; the stand-in was
run once with the job's manifest. Then a broadcast dispatch to a deployed "broadcast.bxf"
connector whose receiver (a loopback server of the test) answers 404: the row shows the job
failed with the receiver's status and answer. Last a BXF dispatch that is taken: with the
"broadcast.bxf" connector chosen the form asks for the message, the asset id and the title
(sending without the asset id is refused by name), and a second loopback receiver gets one BXF
document carrying the typed asset id and title. Exit 0 when every check passes, 1 on a
failure, 77 when no X server. Screenshots: e2e-deliver.png, e2e-deliver-refused.png and
e2e-deliver-bxf.png in the artifacts folder.
"""
import argparse
import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402
import e2e_window as w  # noqa: E402

STANDINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "enterprise", "standins")
CONNECTOR_ID = "lto-e2e"
BXF_CONNECTOR_ID = "bxf-e2e"
BXF_TAKING_ID = "bxf-taking"
REFUSAL = "no such channel"


class Refusing(BaseHTTPRequestHandler):
    """A BXF receiver that refuses every message: 404 with a short reason."""
    received = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        Refusing.received.append(body)
        answer = REFUSAL.encode()
        self.send_response(404)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


def deploy_connector(harness, data_dir, command, archive_root, bxf_url, taking_url):
    """The connectors as a portal deployment leaves them in the runtime-state store."""
    subprocess.run([harness], input=b"", env=dict(os.environ, HOLVEX_DATA_DIR=data_dir), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    connectors = [{"id": CONNECTOR_ID, "connector_key": "archive.lto", "category": "archive",
                   "display_name": "Tape library", "enabled": True,
                   "config": {"handoff_command": command, "archive_root": archive_root}},
                  {"id": BXF_CONNECTOR_ID, "connector_key": "broadcast.bxf", "category": "broadcast",
                   "display_name": "Playout", "enabled": True, "config": {"endpoint_url": bxf_url}},
                  {"id": BXF_TAKING_ID, "connector_key": "broadcast.bxf", "category": "broadcast",
                   "display_name": "Playout traffic", "enabled": True,
                   "config": {"endpoint_url": taking_url, "bxf_origin_id": "HOLVEX", "bxf_destination_id": "PLAYOUT"}}]
    profiles = [{"id": "profile-tape", "connector_id": CONNECTOR_ID, "name": "Nightly tape", "payload": {}},
                {"id": "profile-promo", "connector_id": BXF_CONNECTOR_ID, "name": "Promo", "payload": {}}]
    mappings = [{"id": "mapping-tape", "connector_id": CONNECTOR_ID, "name": "Tape labels", "rules": []}]
    with sqlite3.connect(os.path.join(data_dir, "holvex.db")) as db:
        for key, value in (("deployment:integration_connectors", connectors),
                           ("deployment:integration_profiles", profiles),
                           ("deployment:integration_mappings", mappings)):
            db.execute("INSERT OR REPLACE INTO enterprise_runtime_state (key, value_json, updated_at) "
                       "VALUES (?, ?, '2026-01-01T10:00:00Z')", (key, json.dumps(value)))


def job_row(d):
    """(status, result text) of the newest delivery row, or None."""
    return d.run("""const r = document.querySelector("#deliver-jobs-table tbody tr");
                    if (!r) return null;
                    const res = r.querySelector(".delivery-result");
                    return [r.dataset.status, res ? res.textContent : ""];""")


def select(d, css, value):
    return d.choose(css, value)


def pick_by_name(d, css, name):
    """Chooses the option shown as `name` once the picker offers it: its value, or None."""
    return w.wait_until(lambda: d.run(
        """const s = document.querySelector(%s);
           const o = s && [...s.options].find((x) => x.textContent === %s);
           if (!o) return null; s.value = o.value; s.dispatchEvent(new Event("change")); return o.value;"""
        % (json.dumps(css), json.dumps(name))), timeout=30)


def offered(d, css):
    return d.run('return [...document.querySelectorAll(%s)].map((o) => o.textContent);' % json.dumps(css + " option"))


def refused_case(d, artifacts, bxf_url):
    """A dispatch the receiver refuses reads failed, with the receiver's answer."""
    w.check("broadcast dispatch is chosen", select(d, "#deliver-action", "broadcast_dispatch") == "broadcast_dispatch")
    w.check("the BXF connector is chosen", select(d, "#deliver-connector-key", "broadcast.bxf") == "broadcast.bxf")
    w.check("the picker offers the deployed BXF connectors by name",
            offered(d, "#deliver-connector-id") == ["None", "Playout", "Playout traffic"], offered(d, "#deliver-connector-id"))
    w.check('"Playout" is picked', pick_by_name(d, "#deliver-connector-id", "Playout") == BXF_CONNECTOR_ID)
    road.type_into(d, "#deliver-bxf-asset-id", "PROMO-0011")
    road.type_into(d, "#deliver-bxf-title", "Day 11 promo")
    road.click(d, "#deliver-send")
    row = """const r = [...document.querySelectorAll("#deliver-jobs-table tbody tr")].find(
                 (r) => r.cells[0].textContent === "Broadcast dispatch");
             if (!r || !["completed", "failed"].includes(r.dataset.status)) return null;
             const e = r.querySelector(".delivery-error"), g = r.querySelector(".delivery-diagnostics");
             return [r.dataset.status, r.querySelector(".job-status").textContent, e ? e.textContent : null,
                     g ? g.textContent : null, r.querySelector(".delivery-external-id") !== null];"""
    got = w.wait_until(lambda: d.run(row), timeout=90)
    w.check("the receiver was reached", len(Refusing.received) == 1, len(Refusing.received))
    w.check("the refused dispatch is failed", got is not None and got[0] == "failed" and got[1] == "Failed", got)
    reason = "Workflow error: broadcast_dispatch was refused: the peer answered 404 Not Found: " + REFUSAL
    w.check("the row gives the receiver's status and answer", got is not None and got[2] == reason, got)
    w.check("the diagnostics say who refused it", got is not None and got[3] is not None
            and ("refused by " + bxf_url + ": 404 Not Found") in got[3], got)
    w.check("a refused dispatch names no external job", got is not None and got[4] is False, got)
    road.screenshot(d, artifacts, "e2e-deliver-refused.png")


def taken_case(d, artifacts, log):
    """A BXF dispatch with its message, asset id and title, received as one document."""
    select(d, "#deliver-action", "broadcast_dispatch")
    select(d, "#deliver-connector-key", "broadcast.bxf")
    d.find("#deliver-bxf-asset-id")
    types = d.run('return [...document.querySelectorAll("#deliver-bxf-message-type option")].map(o => o.textContent);')
    w.check("a BXF dispatch asks which message to send", types == ["Content description", "As-run event"], types)
    w.check('"Playout traffic" is picked', pick_by_name(d, "#deliver-connector-id", "Playout traffic") == BXF_TAKING_ID)
    d.run('for (const id of ["deliver-label", "deliver-bxf-asset-id"]) {'
          ' const l = document.getElementById(id); l.value = ""; l.dispatchEvent(new Event("input")); }')
    road.type_into(d, "#deliver-bxf-title", "Day 12 promo")
    road.click(d, "#deliver-send")
    refused = w.wait_until(lambda: d.run(
        'const n = document.getElementById("deliver-note");'
        'return n && n.dataset.outcome === "error" ? n.textContent : null;'))
    w.check("sending without the asset id is refused by name", refused == "A BXF message needs the material's asset id.",
            refused)
    w.check("nothing was posted", w.recorded_requests(log) == [], w.recorded_requests(log))
    road.type_into(d, "#deliver-bxf-asset-id", "PROMO-0012")
    road.click(d, "#deliver-send")
    note = w.wait_until(lambda: d.run(
        'const n = document.getElementById("deliver-note");'
        'return n && n.dataset.outcome === "ok" ? n.textContent : null;'), timeout=30)
    job = note.split()[1] if note else None
    w.check("the BXF job is queued", job is not None, note)
    status = w.wait_until(lambda: d.run(
        'const r = document.querySelector(%s);'
        'return r && ["completed", "failed"].includes(r.dataset.status) ? r.dataset.status : null;'
        % json.dumps(f'#deliver-jobs-table tr[data-job-id="{job}"]')), timeout=90)
    w.check("the BXF job completed", status == "completed", status)
    sent = w.wait_until(lambda: w.recorded_requests(log) or None)
    w.check("the receiver got one document", sent is not None and len(sent) == 1, sent)
    if sent:
        w.check("it was posted to the connector's endpoint", sent[0]["method"] == "POST" and sent[0]["path"] == "/bxf",
                sent[0])
        root = ET.fromstring(sent[0]["body"].encode("utf-8"))
        texts = {el.tag.split("}")[-1]: (el.text or "") for el in root.iter()}
        w.check("the document carries the asset id and the title",
                texts.get("HouseNumber") == "PROMO-0012" and texts.get("Name") == "Day 12 promo", texts)
    road.screenshot(d, artifacts, "e2e-deliver-bxf.png")


def deliver_case(d, artifacts, sources, archive_root, runs_file, bxf_url, taking_log):
    d.run('localStorage.setItem("holvex.uiMode", "enterprise"); location.reload();')
    d.find('nav a[data-route="deliver"]', timeout=30)
    road.go(d, "deliver", "#deliver-sources")
    w.wait_until(lambda: d.run('return [...document.querySelectorAll("#deliver-connector-key option")]'
                               '.some(o => o.value === "transfer.masv") || null;'), timeout=30)
    keys = d.run('return [...document.querySelectorAll("#deliver-connector-key option")].map(o => o.value);')
    w.check("the connectors of the four delivering categories are offered",
            "archive.lto" in keys and "transfer.aspera" in keys and "broadcast.bxf" in keys
            and "mam.mediacentral" in keys and "storage.nfs" not in keys, keys)
    actions = d.run('return [...document.querySelectorAll("#deliver-action option")].map(o => o.value);')
    w.check("the five hand-offs are offered",
            actions == ["lto_archive", "aspera_transfer", "masv_transfer", "mam_publish", "broadcast_dispatch"], actions)

    # One path a line, each line ended by the Enter key as a DIT types it.
    road.type_into(d, "#deliver-sources", "\ue007".join(sources))
    w.check("the connector picker names none at first", offered(d, "#deliver-connector-id")[:1] == ["None"]
            and d.run('return document.getElementById("deliver-connector-id").value;') == "")
    w.check('the deployed LTO connector is picked as "Tape library"',
            pick_by_name(d, "#deliver-connector-id", "Tape library") == CONNECTOR_ID, offered(d, "#deliver-connector-id"))
    w.check("the LTO connector's profiles are offered, not the BXF one's",
            offered(d, "#deliver-profile-id") == ["None", "Nightly tape"], offered(d, "#deliver-profile-id"))
    w.check("its profile is picked", pick_by_name(d, "#deliver-profile-id", "Nightly tape") == "profile-tape")
    w.check("its mapping is picked", pick_by_name(d, "#deliver-mapping-id", "Tape labels") == "mapping-tape")
    road.type_into(d, "#deliver-label", "DAY12-TAPE")
    road.click(d, "#deliver-send")
    note = d.text_of("#deliver-note", timeout=30)
    w.check("the job is queued", "queued" in note, note)
    got = w.wait_until(lambda: (lambda r: r if r and r[0] in ("completed", "failed") else None)(job_row(d)), timeout=90)
    w.check("the hand-off job completed", got is not None and got[0] == "completed", got)
    job_id = d.run('const r = document.querySelector("#deliver-jobs-table tbody tr"); return r && r.dataset.jobId;')
    sent = json.loads((d.invoke("get_job", {"jobId": job_id}).get("ok") or {}).get("payload_json") or "{}")
    w.check("the job names the picked connector, profile and mapping by id",
            [sent.get(k) for k in ("connector_id", "profile_id", "mapping_id")]
            == [CONNECTOR_ID, "profile-tape", "mapping-tape"], sent)
    receipts = glob.glob(os.path.join(archive_root, "staging", "archive-*", "archive_receipt.json"))
    w.check("one receipt was written under the archive root", len(receipts) == 1, receipts)
    text = got[1] if got else ""
    if receipts:
        w.check("the row shows the receipt path", receipts[0] in text, text)
    w.check("the row shows the external job id", "External job: ARC-42" in text, text)
    w.check("the row shows the diagnostics", "archive.lto exit code 0" in text and "stdout: external_job_id=ARC-42" in text,
            text)
    with open(runs_file, encoding="utf-8") as f:
        runs = [json.loads(line) for line in f if line.strip()]
    w.check("the hand-off command ran once", len(runs) == 1, runs)
    if runs:
        argv = runs[0]["argv"]
        w.check("it was named the archive root and the label",
                argv[4:8] == ["--archive-root", archive_root, "--volume-label", "DAY12-TAPE"], argv)
        manifest = json.loads(runs[0]["files"]["--manifest"])
        w.check("its manifest lists both files", [f["path"] for f in manifest["files"]] == sources, manifest)
    # A redraw after the job's events keeps what was typed.
    w.check("the form keeps the typed sources",
            d.run('return document.getElementById("deliver-sources").value;') == "\n".join(sources))
    road.screenshot(d, artifacts, "e2e-deliver.png")
    refused_case(d, artifacts, bxf_url)
    taken_case(d, artifacts, taking_log)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="holvex-e2e-deliver-")
    receiver = ThreadingHTTPServer(("127.0.0.1", 0), Refusing)
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    bxf_url = "http://127.0.0.1:%d/bxf" % receiver.server_address[1]
    taking = None
    try:
        taking_log = os.path.join(root, "bxf-taken.jsonl")
        taking, taking_port = w.start_recorder(taking_log)
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        command = os.path.join(bin_dir, "lto_handoff")
        os.symlink(os.path.abspath(os.path.join(STANDINS, "lto_handoff")), command)
        runs_file = os.path.join(root, "lto-runs.jsonl")
        with open(command + ".json", "w", encoding="utf-8") as f:
            json.dump({"record": runs_file, "stdout": "Queued on library 2\nexternal_job_id=ARC-42", "stderr": "",
                       "exit_code": 0}, f)
        sources = []
        for name in ("A001C003.mov", "A001C004.mov"):
            path = os.path.join(root, "card", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(4096))
            sources.append(path)
        archive_root = os.path.join(root, "tape")
        deploy_connector(args.harness, data_dir, command, archive_root, bxf_url,
                         f"http://127.0.0.1:{taking_port}/bxf")
        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir}, "e2e-deliver.log",
                                 lambda d: deliver_case(d, args.artifacts, sources, archive_root, runs_file, bxf_url,
                                                        taking_log))
    finally:
        if taking:
            w.stop_server(taking)
        receiver.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
