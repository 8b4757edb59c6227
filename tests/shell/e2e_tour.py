#!/usr/bin/env python3
"""Visits every screen of the menu in the real window, in the DIT interface and then in the
enterprise one (reached through the top bar's interface picker), in English, German and Japanese,
at 1400 x 900 and at 1024 x 768, on a small data folder made through the program itself.

The window starts in the DIT interface on an empty data folder, and the day's work is done
through it: a Sony XDCAM card of eight MPEG-2 MXF clips with their sidecar XMLs and MEDIAPRO.XML
(made by the test kit with ffmpeg) is offloaded to two folders (a backup job), its clips are
checked with the "Standard" QC profile, a PDF report of the session is made (it and the Reports
screen say 8 clips and 17 files), a notification channel is saved, a workflow with one step is
run, and a provider for a bucket of a real moto_server (on 127.0.0.1, stopped by PID) is added
with a watch that has polled it. Then each screen of the menu is opened: the test waits for the
screen's own content (its rows, or its form with nothing left loading), checks that no stored
time is shown raw and no cell or field shows JSON text in place of a form, that no control or
line of text is cut off or overlaps another (their boxes compared), and, in German and
Japanese, that every text shown is a text of that language's catalogue or user data, and in
Japanese that the top bar's characters are drawn as glyphs, not as the missing-glyph box (the
screenshot's pixels compared); it saves e2e-tour-<mode>[-<lang>-<width>]-<screen>.png. Then the
window is started again on the same data folder, with a deployed connector for the Deliver
screen to offer by name: it still reads the DIT interface, the interface picker switches it to
the enterprise one, which a reload keeps, and every screen of that menu is visited the same way.
Exit 0 when every check passes, 1 on a failure, 77 when no X server can be started or
moto_server is missing.
"""
import argparse
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (the Sony card, screenshot, click, go)
import e2e_screens as screens  # noqa: E402  (layout, language and glyph checks of any screen)
import e2e_watches as watches  # noqa: E402  (a moto_server with a bucket of two objects)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

STANDARD = ["home", "cards", "offload", "clips", "jobs", "reports", "processing", "workflows", "qc", "cloud",
            "channels", "schemas", "plugins"]
ENTERPRISE = STANDARD + ["deliver", "farm", "portal", "integrations", "export"]
LANGUAGES = [("de", "Übersicht"), ("ja", "概要")]
# The screens visited (--routes narrows them while working on a few; the test visits all).
ONLY = None
CLIPS = 8
FILES = 2 * CLIPS + 1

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
const TIME_HEAD = /time|date|created|updated|modified|started|ended|finished|completed|last|when|seen|zeit|datum|erstellt|aktualisiert|gestartet|beendet|abgeschlossen|zuletzt|日時|日付|時刻|作成|更新|開始|終了|完了|最終/i;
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

def make_fixture(root):
    """The Sony XDCAM card "A001" of eight clips, the volumes file listing it and two
    destination folders."""
    card, volumes, names = road.xdcam_card(root, clips=CLIPS)
    dests = [os.path.join(root, "raid"), os.path.join(root, "shuttle")]
    for dest in dests:
        os.makedirs(dest)
    return card, volumes, dests, names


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
    """The day's work, done through the program's own commands: an offload, a QC check of each
    clip, a PDF report, a channel, a workflow run and a cloud provider with a watch."""
    seed_cloud(d, moto_port)
    cards = w.wait_until(lambda: d.invoke("get_cards", {}).get("ok") or None, timeout=30) or []
    card_id = cards[0]["id"] if cards else None
    # The card's reader runs when its clips are first asked for.
    clips = w.wait_until(lambda: (lambda cs: cs if cs and len(cs) == CLIPS else None)(
        d.invoke("get_clips", {"cardId": card_id}).get("ok")), timeout=60) or []
    w.check(f"the card's {CLIPS} clips are read", len(clips) == CLIPS, d.invoke("get_clips", {"cardId": card_id}))
    payload = {"source_root": card, "dest_dirs": dests, "hash_algorithms": ["xxh128"], "verify": True,
               "card_id": card_id}
    job = ok(d.invoke("submit_job", {"jobType": "backup", "payloadJson": json.dumps(payload), "priority": 0}),
             "the offload job is queued") or {}
    status = w.wait_until(lambda: (lambda j: j if j in ("completed", "failed") else None)(
        d.invoke("get_job", {"jobId": job.get("id")}).get("ok", {}).get("status")), timeout=120)
    w.check("the offload completed", status == "completed", status)

    for clip in clips:
        ok(d.invoke("run_qc_clip", {"cardId": card_id, "clipId": clip["id"], "profileId": "standard"}),
           f"{clip['name']} is checked with the standard profile")

    session_list = w.wait_until(lambda: d.invoke("list_ingest_sessions", {"filter": None}).get("ok") or None, timeout=30) or []
    w.check("the offload's session is recorded", len(session_list) == 1, session_list)
    if session_list:
        w.check(f"the session counts {CLIPS} clips", session_list[0]["total_clips"] == CLIPS, session_list[0])
        report = ok(d.invoke("generate_report", {"sessionId": session_list[0]["id"], "format": "pdf", "templateId": None}),
                    "a PDF report of the session is made") or {}
        check_pdf(report.get("file_path"))

    schema = ok(d.invoke("create_schema", {"name": "Night shoot", "description": "Scene and take of each clip"}),
                "a metadata schema is made") or {}
    for order, (name, kind, options) in enumerate([("Scene", "Text", None), ("Take", "Number", None),
                                                    ("Circled", "Dropdown", ["Keep", "Hold", "NG"])]):
        ok(d.invoke("add_schema_field", {"schemaId": schema.get("id"), "name": name, "fieldType": kind, "required": order == 0,
                                         "sortOrder": order + 1, "options": options, "defaultValue": None}),
           f"its field {name} is added")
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
    # A step whose form picks a clip and a folder, shown with the workflow (not run).
    proxy = ok(d.invoke("add_workflow_step", {"workflowId": flow.get("id"), "stepType": "proxy", "name": "Dailies proxy",
                                              "configJson": json.dumps({"dest_dir": dests[0]}), "sortOrder": None}),
               "a proxy step is added") or {}
    w.check("the proxy step is kept", bool(proxy.get("id")), proxy)


def check_pdf(path):
    """The PDF report says how many clips and how many files the card had."""
    text = ""
    if path and shutil.which("pdftotext"):
        text = subprocess.run(["pdftotext", "-layout", path, "-"], capture_output=True, text=True, timeout=60).stdout
    counts = re.search(r"Clips\s+Files.*?\n\s*(\d+)\s+(\d+)", text, re.S | re.I)
    w.check(f"the PDF report says {CLIPS} clips and {FILES} files",
            counts is not None and counts.groups() == (str(CLIPS), str(FILES)), text[:1200])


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
    elif route == "schemas":
        d.find("#schema-list .schema-open", timeout=30)
        road.click(d, "#schema-list .schema-open")
        d.find("#field-table", timeout=30)
    elif route == "clips":
        w.wait_until(lambda: d.run(
            'const s = document.getElementById("catalogue-card");'
            'const o = s && [...s.options].find((x) => x.textContent.includes("A001"));'
            'if (!o) return null; if (s.value !== o.value) { s.value = o.value; s.dispatchEvent(new Event("change")); }'
            'return true;'), timeout=30)


class Tour:
    """One window's visits: the artifacts folder, the user data its screens may show, and the
    language and size it is in now."""

    def __init__(self, d, artifacts, data):
        self.d = d
        self.artifacts = artifacts
        self.data = data
        self.lang = "en"
        self.size = None

    def set_language(self, lang, home_tab):
        """Chooses the interface language in the top bar and waits until the menu reads it."""
        d = self.d
        d.run('const s = document.getElementById("language"); s.value = %s; s.dispatchEvent(new Event("change"));'
              % json.dumps(lang))
        got = w.wait_until(lambda: d.text_of("a.tab[data-route=home]") == home_tab or None)
        w.check(f"the menu reads {lang}", got is True, d.text_of("a.tab[data-route=home]"))
        self.lang = lang
        if lang != "en":
            screens.load_catalogue(d, lang, self.data)

    def set_size(self, width, height):
        self.size = (width, height)
        inner = screens.set_window_size(self.d, width, height)
        w.check(f"the window is {width} x {height}", inner is not None, inner)

    def visit(self, mode, route):
        d = self.d
        tag = mode if self.lang == "en" else f"{mode}-{self.lang}-{self.size[0]}"
        name = f"{tag}-{route}"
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
        if route in SAYS and self.lang == "en":
            what, script, want = SAYS[route]
            got = d.run(script)
            w.check(f"{name}: {what}", got == want, got)
        if route == "reports":
            self.check_session_counts(name)
        if route in SHOWN:
            d.run('document.querySelector(%s).scrollIntoView({block: "end"});' % json.dumps(SHOWN[route]))
        raw = d.run(RAW_CHECK)
        w.check(f"{name}: no raw stored time or JSON text is shown", raw == [], raw)
        screens.check_layout(d, name)
        if self.lang != "en":
            screens.check_texts(d, name)
        if self.lang == "ja" and route == "home":
            screens.check_glyphs(d, os.path.join(self.artifacts, f"e2e-tour-{name}-glyphs.png"), name)
        w.save_screenshot(d, os.path.join(self.artifacts, f"e2e-tour-{name}.png"))

    def check_session_counts(self, name):
        got = self.d.run('const f = document.getElementById("session-counts"); return f ? f.dataset : null;')
        w.check(f"{name}: the session says {CLIPS} clips and {FILES} files",
                got is not None and got.get("clips") == str(CLIPS) and got.get("files") == str(FILES), got)

    def walk(self, mode, routes):
        for route in routes:
            if ONLY is None or route in ONLY:
                self.visit(mode, route)

    def walk_languages(self, mode, routes):
        """Every screen in German and in Japanese at both sizes, then English again."""
        for lang, home in LANGUAGES:
            self.set_language(lang, home)
            for width, height in screens.SIZES:
                self.set_size(width, height)
                self.walk(mode, routes)
        self.set_size(*screens.SIZES[0])
        self.set_language("en", "Overview")


def menu(d):
    return d.run('return [...document.querySelectorAll("nav a.tab")].map((a) => a.dataset.route);')


def set_mode(d, mode):
    """Chooses the interface mode with the top bar's picker."""
    return d.choose("#ui-mode", mode)


def user_data(root, names):
    """What the screens may show as it was typed or found: the card, its clips, the names the
    day's work gave, and the fixture's folders."""
    return ["A001", "7A0C1D2E", "Day 1 wrap", "Tell the lab", "Dailies proxy", "Tell the lab the day is in", "Lab desk", "Lab bucket",
            "Night shoot", "Scene and take of each clip", "Scene", "Take", "Circled", "Keep", "Hold", "NG",
            watches.BUCKET, "in/", "A001_C001", "A001_C002", "Tape library", "lto-tour", root, *names,
            # This machine's name, as the render farm shows the station.
            socket.gethostname(),
            # The language picker names each language in its own words.
            "English", "Norsk bokmål", "Deutsch", "日本語", "中文"]


def standard_case(d, artifacts, card, dests, moto_port, data):
    d.find("#app[data-ready=true]", timeout=30)
    tour = Tour(d, artifacts, data)
    tour.set_size(*screens.SIZES[0])
    seed(d, card, dests, moto_port)
    got = menu(d)
    w.check("the DIT menu lists the day's screens", got == STANDARD, got)
    w.check("the interface picker shows the DIT interface",
            d.run('return document.getElementById("ui-mode").value;') == "dit")
    tour.walk("standard", got)
    tour.walk_languages("standard", got)
    tour.set_language("de", "Übersicht")
    tour.visit("standard", "reports")
    words = d.run('return [document.querySelector("#session-title .badge").textContent,'
                  ' ...[...document.querySelectorAll("#session-clips tbody tr")].map((r) => r.cells[4].textContent)];')
    w.check("the session's and its clips' statuses read German",
            words == ["Abgeschlossen"] + ["Verifiziert"] * FILES, words)
    tour.set_language("en", "Overview")


def enterprise_case(d, artifacts, data):
    d.find("#app[data-ready=true]", timeout=30)
    tour = Tour(d, artifacts, data)
    tour.set_size(*screens.SIZES[0])
    tour.set_language("en", "Overview")
    w.check("the DIT interface is kept across a restart", menu(d) == STANDARD, menu(d))
    w.check("the picker switches to the enterprise interface", set_mode(d, "enterprise") == "enterprise")
    got = w.wait_until(lambda: (lambda m: m if m == ENTERPRISE else None)(menu(d)))
    w.check("the enterprise menu adds its screens after the day's", got == ENTERPRISE, menu(d))
    w.check("the choice is kept as the interface mode",
            d.run('return localStorage.getItem("holvex.uiMode");') == "enterprise")
    d.run("location.reload();")
    d.find('#app[data-ready=true] nav a[data-route="deliver"]', timeout=30)
    w.check("the enterprise interface is kept across a reload", menu(d) == ENTERPRISE, menu(d))
    tour.walk("enterprise", ENTERPRISE)
    tour.walk_languages("enterprise", ENTERPRISE)
    # Back to the DIT interface: its screens only, and an enterprise screen's address shows the overview.
    d.run('location.hash = "#/farm";')
    d.find('a.tab.active[data-route="farm"]', timeout=20)
    w.check("the picker switches back to the DIT interface", set_mode(d, "dit") == "dit")
    back = w.wait_until(lambda: (lambda m: m if m == STANDARD else None)(menu(d)))
    w.check("the DIT menu is back", back == STANDARD, menu(d))
    w.check("the enterprise screen gave way to the overview",
            w.wait_until(lambda: d.run("const a = document.querySelector('a.tab.active');"
                                       " return a && a.dataset.route === 'home' || null;")) is True)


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
    ap.add_argument("--routes", help="only these screens (comma-separated), for a quicker look at a few")
    args = ap.parse_args()
    global ONLY
    ONLY = set(args.routes.split(",")) if args.routes else None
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
        card, volumes, dests, names = make_fixture(root)
        data = user_data(root, names)
        env = {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}
        first = w.run_window_test(args.binary, args.artifacts, env, "e2e-tour-standard.log",
                                  lambda d: standard_case(d, args.artifacts, card, dests, moto_port, data))
        if first == w.SKIP:
            return first
        deploy_connector(data_dir, os.path.join(root, "tape"))
        second = w.run_window_test(args.binary, args.artifacts, env, "e2e-tour-enterprise.log",
                                   lambda d: enterprise_case(d, args.artifacts, data))
        return max(first, second)
    finally:
        if moto:
            w.stop_server(moto)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
