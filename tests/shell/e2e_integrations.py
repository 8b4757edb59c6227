#!/usr/bin/env python3
"""Drives the Integrations screen of the real window (enterprise mode).

Two signed test integration libraries lie in the integrations folder: one ("acme.a")
declares no fields, the other ("acme.declared") declares its configuration and payload.
The list holds the sixteen built-in connectors and the two libraries' ones. Each built-in
connector's settings are a form of the fields it declares: "archive.lto" shows its labelled
fields, a switch left at the connector's default, and validated with only the archive folder
filled it asks for the hand-off program; a number that does not read ("22 s") is refused in
words before anything is sent; the MASV API key is a secret field that says "set" or "not
set", is replaced blind and never shown back, also after a tab switch. An asset manager's
service address on a loopback server of the test is checked healthy (200) and degraded (503),
each with its HTTP status and response time as labelled lines. "storage.nfs" is checked
healthy, and a file delivery is run from the payload form (files one a line, the destination,
the checksum switch): the page lists the destination, the manifest, the file's checksum and
"Delivered files to ...", and the copy on disk equals the source. Every reply reads as words,
with no JSON in view: the reply as it came is behind a closed "Full reply" toggle, which stays
open once opened when the screen redraws. The connector without fields gets a text box whose
JSON is checked on the page (not JSON, not an object: each said in words); the declared
library's form is sent to it (its validation sees the URL, its run echoes the title). A draft
survives a refresh of the list. In German the forms and a health outcome read German.
Exit 0 when every check passes, 1 on a failure, 77 when no X server.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_plugins as plugins  # noqa: E402  (the signing key and signatures of test libraries)
import e2e_road as road  # noqa: E402
import e2e_window as w  # noqa: E402

SECRET = "masv-Secret-7Qx"


class Endpoint(BaseHTTPRequestHandler):
    """An asset manager's service address: "/up" answers 200, anything else 503. Each path
    asked is kept, so the test knows the probe reached this server."""
    asked = []

    def do_GET(self):
        Endpoint.asked.append(self.path)
        self.send_response(200 if self.path == "/up" else 503)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def outcome(d, slot):
    """The slot's outcome as shown: its title, its lines, the text a user sees of it (the
    full reply's toggle closed leaves only its summary), and the full reply behind it."""
    return d.run("""const e = document.getElementById("integration-%s-result");
                    if (!e) return null;
                    const toggle = e.querySelector("details.integration-reply-toggle");
                    return {kind: e.dataset.outcome, title: e.querySelector("[data-title]").textContent,
                            lines: [...e.querySelectorAll(".integration-lines li")].map(li => li.textContent),
                            labels: [...e.querySelectorAll(".integration-lines li")]
                                .map(li => li.querySelector(".integration-label")?.textContent ?? null),
                            visible: e.innerText,
                            toggle: toggle ? {open: toggle.open,
                                              summary: toggle.querySelector("summary").textContent} : null,
                            reply: e.querySelector(".integration-reply")?.textContent ?? ""};""" % slot)


def check_in_words(what, got, labels=()):
    """The outcome reads as words: the listed labels lead lines, no JSON is in view, and the
    full reply is behind a closed "Full reply" toggle."""
    if got is None:
        w.check(what + " has an outcome", False)
        return
    shown = [lab for lab in got["labels"] if lab is not None]
    w.check(what + " shows labelled lines", all(lab + ": " in shown for lab in labels), got)
    w.check(what + " shows no JSON", "{" not in got["visible"] and '":' not in got["visible"], got["visible"])
    w.check(what + "'s full reply is behind a closed toggle",
            got["toggle"] == {"open": False, "summary": "Full reply"} and got["reply"].startswith("{"), got)


def new_outcome(d, slot, before):
    """The slot's outcome once it differs from `before` (the last one read)."""
    return w.wait_until(lambda: (lambda o: o if o is not None and o != before else None)(outcome(d, slot)), timeout=60)


def problems(d):
    return d.run('return [...document.querySelectorAll("#integration-problems li")].map(li => li.textContent);')


def choose(d, select_id, value):
    return d.choose("#" + select_id, value)


def form_fields(d, part):
    return d.run(f"""return [...document.querySelectorAll("#integration-{part}-form [data-field]")].map(f => ({{
        name: f.dataset.field, label: f.firstElementChild.textContent,
        control: (f.querySelector("input, select, textarea") || {{}}).type || null}}));""")


def value(d, eid):
    return d.run(f"return document.getElementById({json.dumps(eid)})?.value ?? null;")


def install_signed(pem, library, folder, root):
    """Copies the library into the folder with its signature beside it."""
    target = os.path.join(folder, os.path.basename(library))
    shutil.copyfile(library, target)
    plugins.sign(pem, target, root)


def builtin_forms(d, artifacts, root):
    choose(d, "integration-key", "archive.lto")
    fields = w.wait_until(lambda: form_fields(d, "config"))
    names = [f["name"] for f in fields or []]
    w.check("archive.lto's settings are its declared fields",
            names == ["handoff_command", "archive_root", "volume_label_template", "manifest_format", "verify_after_handoff"],
            fields)
    labels = {f["name"]: f["label"] for f in fields or []}
    w.check("each field is labelled in words, the required ones marked",
            labels.get("handoff_command") == "Hand-off program *" and labels.get("archive_root") == "Archive folder *"
            and labels.get("verify_after_handoff") == "Verify after hand-off", labels)
    switch = d.run('const b = document.getElementById("integration-config-verify_after_handoff");'
                   'return {type: b.type, unset: b.indeterminate,'
                   ' said: document.getElementById("integration-config-verify_after_handoff-state").textContent};')
    w.check("a switch is a checkbox left at the connector's default",
            switch == {"type": "checkbox", "unset": True, "said": "the connector's default"}, switch)

    # What is typed survives a refresh of the list.
    road.type_into(d, "#integration-config-archive_root", os.path.join(root, "archive"))
    road.click(d, "#integrations-refresh")
    w.wait_until(lambda: d.run('return document.querySelectorAll("#integrations-table tbody tr").length;') == 18)
    kept = [value(d, "integration-key"), value(d, "integration-config-archive_root")]
    w.check("the chosen connector and a typed setting are kept across a refresh",
            kept == ["archive.lto", os.path.join(root, "archive")], kept)
    road.click(d, "#integration-validate")
    got = new_outcome(d, "validate", None)
    w.check("archive.lto with only its archive folder asks for the hand-off program",
            got is not None and got["kind"] == "error" and got["lines"] == ["handoff_command is required"], got)

    # A number is read on the page: one that does not read is refused in words, nothing sent.
    choose(d, "integration-key", "transfer.aspera")
    d.find("#integration-config-port")
    unit = d.run('return document.querySelector(\'[data-field="rate_limit_mbps"] .unit\')?.textContent;')
    w.check("a number field shows its unit", unit == "Mbit/s", unit)
    road.type_into(d, "#integration-config-command_path", "ascp")
    road.type_into(d, "#integration-config-port", "22 s")
    before = outcome(d, "validate")
    road.click(d, "#integration-validate")
    said = w.wait_until(lambda: problems(d))
    w.check("a port of \"22 s\" is refused in words", said == ["Port must be a number, such as 22 or 2.5."], said)
    w.check("and nothing was sent", outcome(d, "validate") == before)
    road.type_into(d, "#integration-config-port", "22")
    road.click(d, "#integration-validate")
    got = new_outcome(d, "validate", before)
    w.check("with the port a number, the Aspera settings are complete",
            got is not None and got["kind"] == "ok" and problems(d) == [], got)

    # A secret says whether it is set, is replaced blind, and is never shown back.
    choose(d, "integration-key", "transfer.masv")
    status = lambda: d.run('const s = document.getElementById("integration-config-api_key-status");'
                           'return s ? s.dataset.set + " " + s.textContent : null;')
    w.check("the API key starts not set", w.wait_until(status) == "no not set", status())
    w.check("no field holds it while not replaced", not road.exists(d, "#integration-config-api_key"))
    road.click(d, "#integration-config-api_key-replace")
    kind = d.run('return document.getElementById("integration-config-api_key")?.type;')
    w.check("replacing it opens a password field", kind == "password", kind)
    road.type_into(d, "#integration-config-api_key", SECRET)
    d.run('document.getElementById("integration-config-api_key").dispatchEvent(new Event("change"));')
    w.check("once typed, the key reads set", w.wait_until(lambda: status() == "yes set"), status())
    shown = lambda: d.run(f"""const s = {json.dumps(SECRET)};
        return document.documentElement.innerHTML.includes(s)
            || [...document.querySelectorAll("input, textarea")].some(i => i.value.includes(s));""")
    w.check("the key is shown nowhere on the page", shown() is False)
    road.screenshot(d, artifacts, "e2e-integrations-secret.png")
    road.go(d, "home", "#runtime-capabilities-body")
    road.go(d, "integrations", "#integration-key")
    w.wait_until(lambda: value(d, "integration-key") == "transfer.masv")
    w.check("after a tab switch the key still reads set and is still not shown",
            w.wait_until(lambda: status() == "yes set") and shown() is False, status())
    road.click(d, "#integration-config-api_key-clear")
    w.check("Clear leaves it not set", w.wait_until(lambda: status() == "no not set"), status())


def probe_health(d, artifacts, base_url):
    """An endpoint's health reads its HTTP status and response time as labelled lines."""
    choose(d, "integration-key", "mam.mediacentral")
    d.find("#integration-config-endpoint_url")
    got = None
    for path, ok, title, status in [("/up", "ok", "Healthy", "200 OK"),
                                    ("/down", "error", "Degraded", "503 Service Unavailable")]:
        road.type_into(d, "#integration-config-endpoint_url", base_url + path)
        road.click(d, "#integration-health")
        got = new_outcome(d, "health", got)
        w.check(f"the endpoint answering {status} reads {title}",
                got is not None and got["kind"] == ok and got["title"] == title, got)
        lines = got["lines"] if got else []
        w.check(f"with its HTTP status {status} and its response time", len(lines) == 2
                and lines[0] == "HTTP status: " + status
                and re.fullmatch(r"Response time: (\d+ ms|\d+\.\d s)", lines[1]) is not None, lines)
        check_in_words(f"the {title.lower()} health check", got, ("HTTP status", "Response time"))
        w.check("its full reply holds the record's own words", got is not None
                and f'"status": "{title.lower()}"' in got["reply"] and '"latency_ms"' in got["reply"], got)
    w.check("the probes reached this test's endpoint", Endpoint.asked == ["/up", "/down"], Endpoint.asked)
    road.screenshot(d, artifacts, "e2e-integrations-health.png")


def delivery_form(d, root):
    road.click(d, '#integrations-table tr[data-connector-key="storage.nfs"] .integration-use')
    key = value(d, "integration-key")
    action = value(d, "integration-action")
    w.check("Use picks the key and its action", key == "storage.nfs" and action == "file_delivery", [key, action])
    before = outcome(d, "health")  # the asset manager's, still shown
    road.click(d, "#integration-health")
    got = new_outcome(d, "health", before)
    w.check("storage.nfs is healthy, said in words",
            got is not None and got["kind"] == "ok" and got["title"] == "Healthy" and got["lines"] == ["local builtin adapter"],
            got)
    check_in_words("the health check", got)
    w.check("the full reply keeps the record's status", got is not None and '"status": "healthy"' in got["reply"], got)
    payload = [f["name"] for f in form_fields(d, "payload") or []]
    w.check("the delivery's payload is a form of its fields",
            payload == ["connector_id", "profile_id", "mapping_id", "source_paths", "destination_path", "verify_checksum"],
            payload)
    road.click(d, "#integration-run")
    said = w.wait_until(lambda: problems(d))
    w.check("a run without files says they are needed", said == ["Files to send is required."], said)
    w.check("and runs nothing", outcome(d, "run") is None)

    source = os.path.join(root, "card", "A001C001.mov")
    os.makedirs(os.path.dirname(source))
    with open(source, "wb") as f:
        f.write(os.urandom(1 << 20))
    dest = os.path.join(root, "share", "day 1")
    road.type_into(d, "#integration-payload-source_paths", source)
    road.type_into(d, "#integration-payload-destination_path", dest)
    road.click(d, "#integration-payload-verify_checksum")
    road.click(d, "#integration-run")
    got = new_outcome(d, "run", None)
    ok = got is not None and got["kind"] == "ok" and len(got["lines"]) == 4
    w.check("the delivery ran and lists destination, manifest, checksum and diagnostics", ok, got)
    if ok:
        manifest_path = got["lines"][1].removeprefix("Manifest: ")
        digest = hashlib.sha256(open(source, "rb").read()).hexdigest()
        w.check("the destination comes first", got["lines"][0] == "Output: " + dest, got["lines"])
        w.check("then the manifest", got["lines"][1].startswith("Manifest: ")
                and os.path.basename(manifest_path).startswith("delivery_") and os.path.isfile(manifest_path),
                got["lines"])
        w.check("then the file's checksum, the source's", got["lines"][2] == "A001C001.mov: " + digest, got["lines"])
        w.check("then the adapter's line, in its own words", got["lines"][3] == "Delivered files to " + dest
                and got["labels"][3] is None, got["lines"])
        manifest = json.load(open(manifest_path, encoding="utf-8"))
        w.check("the checksum switch reached the adapter", manifest.get("verify_checksum") is True, manifest)
    check_in_words("the delivery", got, ("Output", "Manifest"))
    # Opened, the toggle shows the reply as it came, and stays open when the screen redraws.
    road.click(d, "#integration-run-result details.integration-reply-toggle > summary")
    shown = w.wait_until(lambda: (lambda o: o if o and o["toggle"]["open"] else None)(outcome(d, "run")))
    w.check("opened, the full reply is in view", shown is not None and '"connector_key": "storage.nfs"' in shown["visible"],
            shown)
    # The outcomes are built anew by the next check: the marked element is gone once it is.
    d.run('document.getElementById("integration-run-result").dataset.drawn = "before";')
    road.click(d, "#integration-health")
    w.wait_until(lambda: d.run('const e = document.getElementById("integration-run-result");'
                               'return !!e && e.dataset.drawn === undefined'
                               ' && !document.querySelector("#integrations-outcomes .loading");'))
    after = [outcome(d, "run"), outcome(d, "health")]
    w.check("a redraw keeps the opened reply open and the others closed",
            after[0] is not None and after[0]["toggle"]["open"] is True
            and after[1] is not None and after[1]["toggle"]["open"] is False, after)
    road.click(d, "#integration-run-result details.integration-reply-toggle > summary")
    w.wait_until(lambda: outcome(d, "run")["toggle"]["open"] is False)
    copy = os.path.join(dest, "A001C001.mov")
    same = os.path.isfile(copy) and open(copy, "rb").read() == open(source, "rb").read()
    w.check("the delivered copy equals the source", same, copy)
    w.check("no .partial file is left", not os.path.exists(copy + ".partial"))


def library_forms(d, artifacts):
    # A connector that declares nothing: its JSON is checked on the page, in words.
    choose(d, "integration-key", "acme.a")
    d.find("#integration-config")
    before = outcome(d, "validate")
    for text, want in [('{"url": ', "The settings are not valid JSON: check the quotes, commas and braces."),
                       ("[1]", 'The settings must be one JSON object in braces, such as { "host": "example" }.')]:
        road.type_into(d, "#integration-config", text)
        road.click(d, "#integration-validate")
        said = w.wait_until(lambda: problems(d) == [want] and problems(d))
        w.check(f"the text {text!r} is refused in words", said == [want], problems(d))
    w.check("and nothing was sent", outcome(d, "validate") == before)
    road.type_into(d, "#integration-config", '{"url": "https://mam.example"}')
    road.click(d, "#integration-validate")
    got = new_outcome(d, "validate", before)
    w.check("a JSON object is sent and the library finds it complete", got is not None and got["kind"] == "ok", got)
    road.type_into(d, "#integration-payload", '{"mode": "no_output"}')
    before = outcome(d, "run")
    road.click(d, "#integration-run")
    got = new_outcome(d, "run", before)
    # Its answer to that mode is a success with nothing to list (its echo would list "/out").
    w.check("the typed payload reaches the library", got is not None and got["kind"] == "ok"
            and got["title"] == "Action completed" and got["lines"] == [], got)
    road.screenshot(d, artifacts, "e2e-integrations-library.png")

    # A library that declares its fields gets them as a form.
    choose(d, "integration-key", "acme.declared")
    fields = w.wait_until(lambda: form_fields(d, "config"))
    w.check("the library's declared settings are the form",
            [(f["name"], f["label"], f["control"]) for f in fields or []]
            == [("url", "Url *", "text"), ("token", "Token", None), ("retries", "Retries", "text")], fields)
    w.check("its secret says not set", d.run('return document.getElementById("integration-config-token-status")'
                                             '?.dataset.set;') == "no")
    before = outcome(d, "validate")
    road.click(d, "#integration-validate")
    got = new_outcome(d, "validate", before)
    w.check("without its URL the library says what is missing", got is not None and got["kind"] == "error"
            and got["lines"] == ["url is required", "token is required"], got)
    road.type_into(d, "#integration-config-url", "https://mam.example")
    road.click(d, "#integration-validate")
    got = new_outcome(d, "validate", got)
    w.check("the typed URL reaches the library", got is not None and got["kind"] == "ok", got)
    road.click(d, "#integration-run")
    said = w.wait_until(lambda: problems(d))
    w.check("its required title is asked for", said == ["Title is required."], said)
    road.type_into(d, "#integration-payload-title", "Day 1 rushes")
    before = outcome(d, "run")
    road.click(d, "#integration-run")
    got = new_outcome(d, "run", before)
    w.check("the form's title is sent", got is not None and got["kind"] == "ok" and '"title": "Day 1 rushes"' in got["reply"]
            and '"mode"' not in got["reply"], got)
    w.check("its answer lists the output, its asset and its line", got is not None
            and got["lines"] == ["Output: /out", "External job ID: asset-7", "External asset ID: asset-7",
                                 "lib-declared executed"], got)
    check_in_words("the library's run", got, ("Output", "External asset ID"))
    choose(d, "integration-payload-mode", "no_output")
    road.click(d, "#integration-run")
    got = new_outcome(d, "run", got)
    w.check("a chosen value is sent", got is not None and got["kind"] == "ok" and got["lines"] == [], got)


def integrations_case(d, artifacts, root, base_url):
    d.run('localStorage.setItem("holvex.uiMode", "enterprise"); location.reload();')
    d.find('nav a[data-route="integrations"]', timeout=30)
    road.go(d, "integrations", "#integration-key")
    rows = w.wait_until(lambda: (lambda r: r if len(r) == 18 else None)(d.run(
        'return [...document.querySelectorAll("#integrations-table tbody tr")].map(r => r.dataset.connectorKey);')),
        timeout=30)
    w.check("the sixteen built-in connectors and the two libraries' ones are listed",
            rows is not None and len(rows) == 18 and {"acme.a", "acme.declared"} <= set(rows), rows)
    w.check("the list holds archive.lto, storage.nfs and broadcast.mos",
            rows is not None and {"archive.lto", "storage.nfs", "broadcast.mos"} <= set(rows), rows)
    mos = d.run('const r = document.querySelector(\'#integrations-table tr[data-connector-key="broadcast.mos"]\');'
                'return r ? r.children[2].textContent : null;')
    w.check("broadcast.mos offers two actions, in words", mos == "MOS connect, MOS send object", mos)
    builtin_forms(d, artifacts, root)
    probe_health(d, artifacts, base_url)
    delivery_form(d, root)
    road.screenshot(d, artifacts, "e2e-integrations.png")
    library_forms(d, artifacts)
    german_case(d, artifacts)


def german_case(d, artifacts):
    """The forms read German when the menu does."""
    choose(d, "language", "de")
    w.wait_until(lambda: d.text_of("a.tab[data-route=home]") == "Übersicht" or None)
    road.go(d, "integrations", "#integration-key")
    choose(d, "integration-key", "transfer.masv")
    fields = w.wait_until(lambda: form_fields(d, "config"))
    labels = {f["name"]: f["label"] for f in fields or []}
    w.check("the settings are labelled in German", labels.get("api_base_url") == "Dienstadresse *"
            and labels.get("notify_emails") == "Zu benachrichtigende E-Mail-Adressen", labels)
    said = d.run('return document.getElementById("integration-config-api_key-status")?.textContent;')
    w.check("the secret's state reads German", said == "nicht gesetzt", said)
    # Without its service address the check cannot be made: said in German, the reply's toggle too.
    before = outcome(d, "health")
    road.click(d, "#integration-health")
    got = new_outcome(d, "health", before)
    w.check("a health outcome reads German", got is not None and got["title"] == "Nicht verwendbar"
            and got["toggle"] == {"open": False, "summary": "Vollständige Antwort"}, got)
    road.screenshot(d, artifacts, "e2e-integrations-de.png")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--integration-libs", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="holvex-e2e-integrations-")
    endpoint = ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
    endpoint.daemon_threads = True
    threading.Thread(target=endpoint.serve_forever, daemon=True).start()
    base_url = "http://127.0.0.1:%d" % endpoint.server_address[1]
    try:
        data_dir = os.path.join(root, "data")
        folder = os.path.join(data_dir, "integrations")
        os.makedirs(folder)
        pem, public_hex = plugins.make_key(root)
        for name in ("lib_a", "declared"):
            install_signed(pem, os.path.join(args.integration_libs, name + ".so"), folder, root)
        env = {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_TEST_PLUGIN_KEY": public_hex}
        return w.run_window_test(args.binary, args.artifacts, env, "e2e-integrations.log",
                                 lambda d: integrations_case(d, args.artifacts, root, base_url))
    finally:
        endpoint.shutdown()
        endpoint.server_close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
