#!/usr/bin/env python3
"""Drives the real holvex window through what an offload must tell the user beyond "done".

An offload the last close interrupted is named in a notice, and so is a render farm job a
coordinator had handed here, which does not run again on its own; a clean offload to two
destinations; then one destination's ASC MHL history is altered and the card offloaded again
with Verify off: the offload completes with its warnings (not verified, no hash list beside
the damaged destination), the jobs screen says so, and eject asks to confirm.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
Screenshots of the offload and jobs screens go to the artifacts folder.
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)
from e2e_road import click, exists, go, make_fixture, screenshot, type_into  # noqa: E402

INTERRUPTED = ("Offload interrupted because Holvex closed. Run the offload again: "
               "files that were already verified are kept and not copied twice.")
HANDED = ("Interrupted because Holvex closed on this worker. The render farm's coordinator hands this job out "
          "again, so it does not run here on its own.")


def seed_interrupted_offload(harness, data_dir, card):
    """A backup left "running" by an earlier run that ended without closing."""
    subprocess.run([harness], input=b"", env=dict(os.environ, HOLVEX_DATA_DIR=data_dir), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    payload = json.dumps({"source_root": card, "dest_dirs": ["/nowhere"], "layout_context": {"card": "A001"}})
    with sqlite3.connect(os.path.join(data_dir, "holvex.db")) as db:
        db.execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, started_at) VALUES "
                   "('interrupted-1', 'backup', 'running', ?, '2026-01-01T10:00:00Z', '2026-01-01T10:00:01Z')",
                   (payload,))
        # A proxy a render farm coordinator had handed to this station, running when it closed.
        proxy = json.dumps({"source_file": os.path.join(card, "clip.mov"), "dest_dir": "/nowhere"})
        db.execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, started_at, assigned_to, "
                   "farm_holder) VALUES ('handed-1', 'proxy', 'running', ?, '2026-01-01T09:00:00Z', "
                   "'2026-01-01T09:00:01Z', 'local', 'an-earlier-run')",
                   (proxy,))


def run_offload(d, verify, double_click=False):
    go(d, "offload", "#offload-form")
    d.find("#offload-card option", timeout=30)
    box = d.find("#offload-verify")
    if d.run('return document.getElementById("offload-verify").checked;') != verify:
        d.s("POST", f"/element/{box}/click", {})
    click(d, "#preflight-run")
    w.wait_until(lambda: d.run('return document.getElementById("preflight-result").dataset.ok || null;'), 30)
    # The panel still shows the run before until the new job is known.
    before = d.run('return document.getElementById("offload-progress").dataset.jobId || "";')
    if double_click:
        d.run('const b = document.getElementById("offload-start"); b.click(); b.click();')
    else:
        click(d, "#offload-start")
    return w.wait_until(lambda: d.run(
        'const p = document.getElementById("offload-progress"), s = p.dataset.state;'
        f'if ((p.dataset.jobId || "") === {json.dumps(before)}) return null;'
        'return s === "waiting" || s === "running" || !s ? null : s;'), timeout=120)


def outcome_text(d):
    return d.run('const o = document.getElementById("offload-outcome"); return o ? o.textContent : "";')


def schema_dir():
    """The ASC MHL schemas, found by the test kit's rule: HOLVEX_ASCMHL_XSD_DIR, else
    shared/formats/ascmhl beside the checkout or a folder above it."""
    if os.environ.get("HOLVEX_ASCMHL_XSD_DIR"):
        return os.environ["HOLVEX_ASCMHL_XSD_DIR"]
    d = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    while True:
        d = os.path.dirname(d)
        if os.path.isdir(os.path.join(d, "shared", "formats", "ascmhl")):
            return os.path.join(d, "shared", "formats", "ascmhl")
        if d == os.path.dirname(d):
            return None


def history_files(dest):
    """Every file of the ASC MHL histories below `dest`, with its schema."""
    out = []
    for root, _, files in os.walk(dest):
        if os.path.basename(root) != "ascmhl":
            continue
        for f in sorted(files):
            xsd = "ASCMHLDirectory.xsd" if f == "ascmhl_chain.xml" else "ASCMHL.xsd"
            out.append((os.path.join(root, f), xsd))
    return out


def snapshot(dest):
    return {p: open(p, "rb").read() for p, _ in history_files(dest)}


def alter_history(dest):
    """Changes one word in the generation the first offload wrote into `dest`."""
    for root, _, files in os.walk(dest):
        for f in files:
            if os.path.basename(root) == "ascmhl" and f.endswith(".mhl"):
                path = os.path.join(root, f)
                with open(path) as fh:
                    text = fh.read()
                with open(path, "w") as fh:
                    fh.write(text.replace("<process>transfer", "<process>tampered", 1))
                return path
    return None


def road(d, artifacts, dests):
    go(d, "offload", "#offload-form")
    notice = d.find("#notice-interrupted", timeout=20)
    text = d.text(notice)
    w.check("the interrupted offload is named with the recovery's message",
            "Interrupted offload of A001" in text and INTERRUPTED in text, text)

    for dest in dests:
        type_into(d, "#dest-input", dest)
        click(d, "#dest-add")
    first = run_offload(d, True, double_click=True)
    w.check("the first offload finished verified", first == "done", (first, outcome_text(d)))

    altered = alter_history(dests[0])
    w.check("the first destination's history was found and altered", altered is not None, dests[0])

    damaged_before = snapshot(dests[0])
    second = run_offload(d, False)
    text = outcome_text(d)
    w.check("the second offload completed with warnings", second == "warning", (second, text))
    w.check("it says the copies were not read back", "Verify was off" in text, text)
    beside = d.run('return [...document.querySelectorAll("#offload-dest-warnings li[data-dest]")]'
                   '.map(e => [e.dataset.dest, e.textContent]);')
    w.check("the warning stands beside the damaged destination only",
            len(beside) == 1 and beside[0][0] == dests[0] and "damaged" in beside[0][1], beside)
    screenshot(d, artifacts, "e2e-offload-warnings.png")
    w.check("the history it refused to extend is left byte for byte", snapshot(dests[0]) == damaged_before)
    xsd_dir = schema_dir()
    w.check("the ASC MHL schemas are found (HOLVEX_ASCMHL_XSD_DIR)", xsd_dir is not None)
    written = history_files(dests[1])
    w.check("the clean destination's history has two generations and its chain",
            len(written) == 3, [p for p, _ in written])
    for path, xsd in written if xsd_dir else []:
        r = subprocess.run(["xmllint", "--noout", "--schema", os.path.join(xsd_dir, xsd), path], capture_output=True)
        w.check("valid against " + xsd + ": " + os.path.basename(path), r.returncode == 0, r.stderr.decode()[-400:])

    go(d, "jobs", "#jobs-body")
    d.find('tr[data-status="completed"]', timeout=15)
    rows = d.run('return [...document.querySelectorAll("#jobs-table tr[data-job-id]")].map(e => e.dataset.status);')
    w.check("a double click on Start submitted one offload, and the handed job did not run here",
            sorted(rows) == ["cancelled", "completed", "completed", "failed"], rows)
    notes = d.run('return [...document.querySelectorAll(".job-result-note")].map(e => e.textContent);')
    w.check("the jobs screen says not verified and names the destination without a hash list",
            any("Not verified" in n for n in notes) and any(n.startswith(dests[0] + ": no ASC MHL") for n in notes),
            notes)
    recovered = d.run('const r = document.getElementById("jobs-recovered"); return r ? r.textContent : "";')
    w.check("the jobs screen lists the recovered jobs, the handed one with why it does not run here",
            INTERRUPTED in recovered and HANDED in recovered, recovered)
    screenshot(d, artifacts, "e2e-jobs-warnings.png")

    go(d, "cards", "#cards-body")
    row = d.find("tr[data-card-id]", timeout=30)
    click(d, f'tr[data-card-id="{d.attribute(row, "data-card-id")}"] .eject')
    blocked = d.find(".eject-blocked", timeout=15)
    text = d.text(blocked)
    w.check("eject asks to confirm, with the reason", exists(d, ".eject-blocked .eject-confirm") and
            ("not verified" in text or "no ASC MHL" in text), text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="holvex-e2e-warnings-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        card, volumes, dests = make_fixture(root)
        seed_interrupted_offload(args.harness, data_dir, card)
        return w.run_window_test(args.binary, args.artifacts,
                                 {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes},
                                 "e2e-road-warnings.log", lambda d: road(d, args.artifacts, dests))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
