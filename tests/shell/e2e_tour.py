#!/usr/bin/env python3
"""Visits every screen of the menu in the real window, in the standard mode and then in the
enterprise mode, on a small data folder made through the program itself.

The window starts in the standard mode on an empty data folder, and the day's work is done
through it: a Sony-style card of one real MXF clip (made by ffmpeg) is offloaded to two folders
(a backup job), its clip is checked with the "Standard" QC profile, a PDF report of the session
is made, a notification channel is saved, a workflow with one step is run, and a provider for a
bucket of a real moto_server (on 127.0.0.1, stopped by PID) is added with a watch that has
polled it. Then each screen of the menu is opened: the test waits for the screen's own content
(its rows, or its form with nothing left loading), checks that no stored time is shown raw (an
ISO time with "T" and a zone, a fraction of a second past the milliseconds, a bare epoch number
in a time column) and that no cell or field shows JSON object text in place of a form, and
saves e2e-tour-standard-<screen>.png. A few screens are visited again in German
(e2e-tour-standard-de-<screen>.png). Then the window is started again on the same data folder,
with a deployed connector for the Deliver screen to offer by name, in the enterprise mode, and
every screen of that menu is visited the same way (e2e-tour-enterprise-<screen>.png). Exit 0
when every check passes, 1 on a failure, 77 when no X server can be started or moto_server is
missing.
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
import e2e_road as road  # noqa: E402  (the Sony card's XML, screenshot, click, go)
import e2e_watches as watches  # noqa: E402  (a moto_server with a bucket of two objects)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

STANDARD = ["home", "cards", "offload", "clips", "jobs", "reports", "processing", "workflows", "qc", "cloud",
            "channels", "schemas", "plugins"]
ENTERPRISE = STANDARD + ["deliver", "farm", "portal", "integrations", "export"]
GERMAN = ["home", "jobs", "reports", "workflows", "qc"]

# What shows that a screen's own content is there: a selector of it (its rows where the data
# folder holds some, else the form or list its loads fill in).
CONTENT = {
    "home": "#runtime-capabilities-body dl",
    "cards": "#clips-table tbody tr img",
    "offload": "#offload-form",
    "clips": "#catalogue-grid tbody tr",
    "jobs": '#jobs-table tr[data-status="completed"]',
    "reports": "#reports-list tr.report-row",
    "processing": "#processing-clip-table tbody tr",
    "workflows": '#runs-table tr[data-status="completed"]',
    "qc": "#qc-table tr.qc-clip",
    "cloud": "#cloud-browser-body tr[data-key]",
    "channels": "#channels-table tr[data-channel-id]",
    "schemas": "#schema-list-body > *",
    "plugins": "#plugins-list > *",
    "deliver": '#deliver-connector-id option[value="lto-tour"]',
    "farm": "#farm-settings #farm-psk",
    "portal": "#portal-settings #portal-url",
    "integrations": "#integrations-table",
    "export": "#export-clip-table input.export-pick",
}

# What a screenshot of a long screen shows: the part its visit opened, scrolled to its end.
SHOWN = {"cloud": "#cloud-browser-body"}

# What a screen must say in English, beyond its content being there: (what, script, wanted).
SAYS = {
    "processing": ("the clip table names the resolution column as such",
                   'return [...document.querySelectorAll("#processing-clip-table thead th")].map((c) => c.textContent);',
                   ["", "Clip", "Codec", "Resolution"]),
}

# Pictures a screen shows once they are drawn.
PICTURES = {"cards": "#clips-table tbody tr img"}

# Run in the page: what the screen shows that a user should not have to read. Only rendered
# text counts (a tooltip may hold the stored value).
RAW_CHECK = r"""
const screen = document.getElementById("screen");
const shown = (e) => e.getClientRects().length > 0;
const found = [];
const text = screen.innerText;
for (const [what, re] of [["an ISO time", /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?(?:Z|[+-]\d{2}:?\d{2})/g],
                          ["a sub-millisecond fraction", /\d{2}:\d{2}:\d{2}[.,]\d{4,}/g]]) {
  for (const m of text.matchAll(re)) found.push(what + ": " + m[0]);
}
const TIME_HEAD = /time|date|created|updated|modified|started|ended|finished|completed|last|when|seen|zeit|datum|erstellt|aktualisiert|gestartet|beendet|abgeschlossen|zuletzt/i;
for (const table of screen.querySelectorAll("table")) {
  if (!shown(table)) continue;
  const head = table.querySelector("thead tr");
  if (!head) continue;
  const timeCols = [...head.cells].map((c, i) => TIME_HEAD.test(c.innerText) ? i : -1).filter((i) => i >= 0);
  for (const row of table.querySelectorAll("tbody tr")) {
    for (const i of timeCols) {
      const c = row.cells[i];
      if (c && /^\d{9,13}(?:\.\d+)?$/.test(c.innerText.trim()))
        found.push("an epoch number under " + head.cells[i].innerText + ": " + c.innerText.trim());
    }
  }
}
for (const e of screen.querySelectorAll("td, dd, li")) {
  if (shown(e) && /^\{\s*"/.test(e.innerText.trim())) found.push("JSON text in a cell: " + e.innerText.trim().slice(0, 80));
}
for (const e of screen.querySelectorAll("textarea, input")) {
  if (shown(e) && /^\{\s*"/.test(e.value.trim())) found.push("JSON text in a field #" + e.id + ": " + e.value.trim().slice(0, 80));
}
return found;
"""

CLIP_XML_8S = road.CLIP_XML.replace('<Duration value="250"/>', '<Duration value="100"/>')


def make_fixture(root):
    """A Sony-style card "A001" with one real MXF clip (4 s of pictures and tone), the volumes
    file listing it and two destination folders."""
    card = os.path.join(root, "A001")
    clip_dir = os.path.join(card, "XDROOT", "Clip")
    os.makedirs(clip_dir)
    with open(os.path.join(card, "MEDIAPRO.XML"), "w") as f:
        f.write(road.MEDIAPRO)
    with open(os.path.join(clip_dir, "C000101M01.XML"), "w") as f:
        f.write(CLIP_XML_8S)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=640x360:r=25:d=4",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=4",
                    "-c:v", "mpeg2video", "-q:v", "4", "-c:a", "pcm_s16le", "-timecode", "01:00:00:00",
                    os.path.join(clip_dir, "C000101.MXF")], check=True, timeout=120)
    volumes = os.path.join(root, "volumes.json")
    with open(volumes, "w") as f:
        json.dump([{"mount_point": card, "label": "A001", "serial": "7A0C1D2E", "fs_type": "exfat",
                    "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
    dests = [os.path.join(root, "raid"), os.path.join(root, "shuttle")]
    for dest in dests:
        os.makedirs(dest)
    return card, volumes, dests


def ok(reply, what):
    w.check(what, "ok" in reply, reply)
    return reply.get("ok")


def seed_cloud(d, moto_port):
    """A provider for the moto bucket, added through the Cloud screen's form, and a watch over
    its "in/" folder that has been polled once."""
    road.go(d, "cloud", "#cloud-provider-form #provider-name")
    watches.add_provider(d, "Lab bucket", moto_port)
    d.find("#cloud-providers-table tr[data-provider-id]", timeout=20)
    provider = d.run('return document.querySelector("#cloud-providers-table tr[data-provider-id]").dataset.providerId;')
    ok(d.invoke("add_bucket_watch", {"providerId": provider, "bucket": watches.BUCKET, "prefix": "in/",
                                     "autoWorkflowId": None, "pollIntervalSecs": 30}), "a bucket watch is added")
    ok(d.invoke("start_bucket_monitor", {}), "the bucket monitor starts")
    polled = w.wait_until(lambda: (lambda ws: ws if ws and ws[0].get("last_poll_at") else None)(
        d.invoke("get_bucket_watches", {}).get("ok")), timeout=60)
    w.check("the watch has been polled", polled is not None, d.invoke("get_bucket_watches", {}))
    ok(d.invoke("stop_bucket_monitor", {}), "the bucket monitor stops")


def seed(d, card, dests, moto_port):
    """The day's work, done through the program's own commands: an offload, a QC check, a PDF
    report, a channel, a workflow run and a cloud provider with a watch."""
    seed_cloud(d, moto_port)
    payload = {"source_root": card, "dest_dirs": dests, "hash_algorithms": ["xxh128"], "verify": True}
    job = ok(d.invoke("submit_job", {"jobType": "backup", "payloadJson": json.dumps(payload), "priority": 0}),
             "the offload job is queued") or {}
    status = w.wait_until(lambda: (lambda j: j if j in ("completed", "failed") else None)(
        d.invoke("get_job", {"jobId": job.get("id")}).get("ok", {}).get("status")), timeout=120)
    w.check("the offload completed", status == "completed", status)

    cards = w.wait_until(lambda: d.invoke("get_cards", {}).get("ok") or None, timeout=30) or []
    card_id = cards[0]["id"] if cards else None
    clips = w.wait_until(lambda: d.invoke("get_clips", {"cardId": card_id}).get("ok") or None, timeout=30) or []
    w.check("the card's clip is listed", len(clips) == 1, clips)
    if clips:
        ok(d.invoke("run_qc_clip", {"cardId": card_id, "clipId": clips[0]["id"], "profileId": "standard"}),
           "the clip is checked with the standard profile")

    session_list = w.wait_until(lambda: d.invoke("list_ingest_sessions", {"filter": None}).get("ok") or None, timeout=30) or []
    w.check("the offload's session is recorded", len(session_list) == 1, session_list)
    if session_list:
        ok(d.invoke("generate_report", {"sessionId": session_list[0]["id"], "format": "pdf", "templateId": None}),
           "a PDF report of the session is made")

    ok(d.invoke("create_notification_channel", {"name": "Lab desk", "channelType": "webhook",
                                                "configJson": json.dumps({"url": "http://127.0.0.1:9/hook"})}),
       "a channel is saved")
    flow = ok(d.invoke("create_workflow", {"name": "Day 1 wrap", "description": "Tell the lab the day is in"}),
              "a workflow is made") or {}
    ok(d.invoke("add_workflow_step", {"workflowId": flow.get("id"), "stepType": "notification", "name": "Tell the lab",
                                      "configJson": None, "sortOrder": None}), "its step is added")
    run = ok(d.invoke("start_workflow", {"workflowId": flow.get("id"), "triggerContext": None}), "the workflow runs")
    done = w.wait_until(lambda: (lambda runs: runs if runs and runs[0]["status"] in ("completed", "failed") else None)(
        d.invoke("get_workflow_executions", {"workflowId": flow.get("id")}).get("ok")), timeout=60)
    w.check("the workflow's run completed", bool(done) and done[0]["status"] == "completed", (run, done))


def open_details(d, route):
    """Opens what a user opens first on a screen of lists: the card's clips, the session, the
    workflow and its run."""
    if route == "cards":
        d.find("tr[data-card-id] .show-clips", timeout=30)
        road.click(d, "tr[data-card-id] .show-clips")
    elif route == "reports":
        d.find("#sessions-table tr[data-session-id]", timeout=30)
        d.run('document.querySelector("#sessions-table tr[data-session-id]").click();')
    elif route == "workflows":
        d.find("#workflows-table tr[data-workflow-id]", timeout=30)
        d.run('document.querySelector("#workflows-table tr[data-workflow-id]").click();')
    elif route == "cloud":
        d.find("#browse-list", timeout=30)
        road.click(d, "#browse-list")
    elif route == "clips":
        w.wait_until(lambda: d.run(
            'const s = document.getElementById("catalogue-card");'
            'const o = s && [...s.options].find((x) => x.textContent.includes("A001"));'
            'if (!o) return null; if (s.value !== o.value) { s.value = o.value; s.dispatchEvent(new Event("change")); }'
            'return true;'), timeout=30)


def visit(d, artifacts, mode, route, prefix=None):
    name = f"{mode}-{prefix}-{route}" if prefix else f"{mode}-{route}"
    d.run(f'location.hash = "#/{route}";')
    open_details(d, route)
    content = CONTENT[route]
    ready = w.wait_until(lambda: d.run(
        "const a = document.querySelector('a.tab.active');"
        "return a && a.dataset.route === %s && document.querySelector(%s) !== null"
        " && document.querySelector('#screen .loading') === null"
        " && [...document.querySelectorAll(%s)].every((i) => i.complete && i.naturalWidth > 0) || null;"
        % (json.dumps(route), json.dumps(content), json.dumps(PICTURES.get(route, "#screen img.none")))), timeout=60)
    w.check(f"{name}: the screen shows its content ({content})", ready is True,
            d.run("return document.getElementById('screen').innerText.slice(0, 400);"))
    if route in SAYS and prefix is None:
        what, script, want = SAYS[route]
        got = d.run(script)
        w.check(f"{name}: {what}", got == want, got)
    if route in SHOWN:
        d.run('document.querySelector(%s).scrollIntoView({block: "end"});' % json.dumps(SHOWN[route]))
    raw = d.run(RAW_CHECK)
    w.check(f"{name}: no raw stored time or JSON text is shown", raw == [], raw)
    w.save_screenshot(d, os.path.join(artifacts, f"e2e-tour-{name}.png"))


def menu(d):
    return d.run('return [...document.querySelectorAll("nav a.tab")].map((a) => a.dataset.route);')


def set_language(d, lang, home_tab):
    """Chooses the interface language and waits until the menu reads it."""
    d.run('const s = document.getElementById("language"); s.value = %s; s.dispatchEvent(new Event("change"));'
          % json.dumps(lang))
    return w.wait_until(lambda: d.text_of("a.tab[data-route=home]") == home_tab or None)


def standard_case(d, artifacts, card, dests, moto_port):
    d.find("#app[data-ready=true]", timeout=30)
    seed(d, card, dests, moto_port)
    got = menu(d)
    w.check("the standard menu lists the day's screens", got == STANDARD, got)
    for route in got:
        if route in CONTENT:
            visit(d, artifacts, "standard", route)
    w.check("the menu reads German", set_language(d, "de", "Übersicht") is True, d.text_of("a.tab[data-route=home]"))
    for route in GERMAN:
        visit(d, artifacts, "standard", route, prefix="de")
        if route == "reports":
            words = d.run('return [document.querySelector("#session-title .badge").textContent,'
                          ' ...[...document.querySelectorAll("#session-clips tbody tr")].map((r) => r.cells[4].textContent)];')
            w.check("the session's and its clips' statuses read German",
                    words == ["Abgeschlossen"] + ["Verifiziert"] * 3, words)
    w.check("the menu reads English again", set_language(d, "en", "Overview") is True)


def enterprise_case(d, artifacts):
    d.find("#app[data-ready=true]", timeout=30)
    # The language chosen last is kept in the data folder: this round reads English.
    w.check("the menu reads English", set_language(d, "en", "Overview") is True)
    d.run('localStorage.setItem("holvex.uiMode", "enterprise"); location.reload();')
    d.find('nav a[data-route="deliver"]', timeout=30)
    w.check("English is kept across the reload", d.text_of("a.tab[data-route=home]") == "Overview")
    got = menu(d)
    w.check("the enterprise menu adds its screens after the day's", got == ENTERPRISE, got)
    for route in got:
        if route in CONTENT:
            visit(d, artifacts, "enterprise", route)


def deploy_connector(data_dir, archive_root):
    """A connector as a portal deployment leaves it, for the Deliver screen to offer by name."""
    connectors = [{"id": "lto-tour", "connector_key": "archive.lto", "category": "archive",
                   "display_name": "Tape library", "enabled": True, "config": {"archive_root": archive_root}}]
    with sqlite3.connect(os.path.join(data_dir, "holvex.db")) as db:
        db.execute("INSERT OR REPLACE INTO enterprise_runtime_state (key, value_json, updated_at) "
                   "VALUES ('deployment:integration_connectors', ?, '2026-12-19T08:00:00Z')", (json.dumps(connectors),))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    for tool in ("ffmpeg", "wkhtmltopdf"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is not installed (Debian package {tool})")
            return 1
    if not shutil.which("moto_server"):
        print("SKIP: moto_server is not installed")
        return w.SKIP
    root = tempfile.mkdtemp(prefix="holvex-e2e-tour-")
    moto = None
    try:
        moto, moto_port = watches.start_moto()
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        card, volumes, dests = make_fixture(root)
        env = {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}
        first = w.run_window_test(args.binary, args.artifacts, env, "e2e-tour-standard.log",
                                  lambda d: standard_case(d, args.artifacts, card, dests, moto_port))
        if first == w.SKIP:
            return first
        deploy_connector(data_dir, os.path.join(root, "tape"))
        second = w.run_window_test(args.binary, args.artifacts, env, "e2e-tour-enterprise.log",
                                   lambda d: enterprise_case(d, args.artifacts))
        return max(first, second)
    finally:
        if moto:
            w.stop_server(moto)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
