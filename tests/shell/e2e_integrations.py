#!/usr/bin/env python3
"""Drives the Integrations screen of the real window (enterprise mode).

The connector list holds the sixteen built-in connectors; "archive.lto" with an empty
configuration is validated and shows both missing settings; "storage.nfs" is checked
healthy; then a file delivery through "storage.nfs" runs from the panel: the page lists the
destination, the manifest and "Delivered files to ...", and the copy on disk equals the
source. A draft typed into the panel survives a refresh of the list.
Exit 0 when every check passes, 1 on a failure, 77 when no X server.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402
import e2e_window as w  # noqa: E402


def outcome(d, slot):
    return d.run("""const e = document.getElementById("integration-%s-result");
                    if (!e) return null;
                    return {kind: e.dataset.outcome, title: e.querySelector("[data-title]").textContent,
                            lines: [...e.querySelectorAll(".integration-lines li")].map(li => li.textContent)};""" % slot)


def set_value(d, css, text):
    road.type_into(d, css, text)


def integrations_case(d, artifacts, root):
    d.run('localStorage.setItem("holvex.uiMode", "enterprise"); location.reload();')
    d.find('nav a[data-route="integrations"]', timeout=30)
    road.go(d, "integrations", "#integration-key")
    rows = w.wait_until(lambda: d.run(
        'return [...document.querySelectorAll("#integrations-table tbody tr")].map(r => r.dataset.connectorKey);'), timeout=30)
    w.check("sixteen connectors are listed", rows is not None and len(rows) == 16, rows)
    w.check("the list holds archive.lto, storage.nfs and broadcast.mos",
            rows is not None and {"archive.lto", "storage.nfs", "broadcast.mos"} <= set(rows), rows)
    mos = d.run('const r = document.querySelector(\'#integrations-table tr[data-connector-key="broadcast.mos"]\');'
                'return r ? r.children[2].textContent : null;')
    w.check("broadcast.mos offers two actions", mos == "mos_connect, mos_send_object", mos)

    # A draft survives a refresh of the list.
    set_value(d, "#integration-key", "archive.lto")
    set_value(d, "#integration-config", "{}")
    road.click(d, "#integrations-refresh")
    w.wait_until(lambda: d.run('return document.querySelectorAll("#integrations-table tbody tr").length;') == 16)
    kept = d.run('return document.getElementById("integration-key").value;')
    w.check("the typed key is kept across a refresh", kept == "archive.lto", kept)

    road.click(d, "#integration-validate")
    got = w.wait_until(lambda: outcome(d, "validate"), timeout=30)
    w.check("archive.lto with {} is incomplete",
            got is not None and got["kind"] == "error" and got["lines"] == ["handoff_command is required",
                                                                             "archive_root is required"], got)

    road.click(d, '#integrations-table tr[data-connector-key="storage.nfs"] .integration-use')
    key = d.run('return document.getElementById("integration-key").value;')
    action = d.run('return document.getElementById("integration-action").value;')
    w.check("Use fills the key and its action", key == "storage.nfs" and action == "file_delivery", [key, action])
    road.click(d, "#integration-health")
    got = w.wait_until(lambda: outcome(d, "health"), timeout=30)
    w.check("storage.nfs is healthy",
            got is not None and got["kind"] == "ok" and got["title"] == "healthy" and got["lines"] == ["local builtin adapter"],
            got)

    source = os.path.join(root, "card", "A001C001.mov")
    os.makedirs(os.path.dirname(source))
    with open(source, "wb") as f:
        f.write(os.urandom(1 << 20))
    dest = os.path.join(root, "share", "day 1")
    set_value(d, "#integration-payload", json.dumps({"destination_path": dest, "source_paths": [source]}))
    road.click(d, "#integration-run")
    got = w.wait_until(lambda: outcome(d, "run"), timeout=60)
    ok = got is not None and got["kind"] == "ok" and len(got["lines"]) == 3
    w.check("the delivery ran and lists destination, manifest and diagnostics", ok, got)
    if ok:
        w.check("the destination comes first", got["lines"][0] == dest, got["lines"])
        w.check("then the manifest", os.path.basename(got["lines"][1]).startswith("delivery_")
                and os.path.isfile(got["lines"][1]), got["lines"])
        w.check("then the adapter's line", got["lines"][2] == "Delivered files to " + dest, got["lines"])
    copy = os.path.join(dest, "A001C001.mov")
    same = os.path.isfile(copy) and open(copy, "rb").read() == open(source, "rb").read()
    w.check("the delivered copy equals the source", same, copy)
    w.check("no .partial file is left", not os.path.exists(copy + ".partial"))
    road.screenshot(d, artifacts, "e2e-integrations.png")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="holvex-e2e-integrations-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir}, "e2e-integrations.log",
                                 lambda d: integrations_case(d, args.artifacts, root))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
