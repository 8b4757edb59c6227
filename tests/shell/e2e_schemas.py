#!/usr/bin/env python3
"""Drives the schema editor and the clip browser's fields through the real window.

"News" is made from its template, a MultiSelect field is added, the schema is set active,
exported, and its export imported again (two "News"). On a fixture clip, "Story Type" is
set to PKGX for the selection and Check lists "'Slug' is required" and "'PKGX' is not a
valid option for 'Story Type'". The native side is asked afterwards what it stored.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
The screenshot schemas.png goes to the artifacts folder.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_catalogue as cat  # noqa: E402  (fixture cards)
import e2e_road as road  # noqa: E402  (screenshot, click, type_into, go, exists)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)


def schema_names(d):
    return d.run('return [...document.querySelectorAll("#schema-list li .schema-open")].map(e => e.textContent);')


def field_names(d):
    return d.run('return [...document.querySelectorAll("#field-table tbody .field-name")].map(e => e.textContent);')


def set_select(d, css, value):
    d.choose(css, value)


def editor_case(d):
    road.go(d, "schemas", "#schema-template")
    w.wait_until(lambda: d.run('return document.querySelectorAll("#schema-template option").length === 4 || null;'), 20)
    set_select(d, "#schema-template", "News")
    road.click(d, "#schema-from-template")
    listed = w.wait_until(lambda: field_names(d) if len(field_names(d)) == 6 else None, 10)
    w.check("News from its template, six fields by order",
            listed == ["Slug", "Reporter", "Location", "Story Type", "Air Date", "Approved"], listed)

    road.type_into(d, "#field-name", "Cams")
    set_select(d, "#field-type", "MultiSelect")
    d.run('const o = document.getElementById("field-options"); o.value = "A\\nB";')
    road.click(d, "#field-add")
    added = w.wait_until(lambda: field_names(d) if len(field_names(d)) == 7 else None, 10)
    w.check("the MultiSelect field is added last", added and added[-1] == "Cams", added)
    cams = d.run('const r = [...document.querySelectorAll("#field-table tbody tr")].pop();'
                 'return [r.querySelector(".field-type").textContent, r.querySelector(".field-options").textContent];')
    w.check("with its type and options", cams == ["Multiple choice", "A, B"], cams)

    road.click(d, "#schema-list li .schema-activate")
    active = w.wait_until(lambda: road.exists(d, "#schema-list li.active .schema-active") or None, 10)
    w.check("the schema is marked active", active is True)

    road.click(d, "#schema-list li .schema-export")
    text = d.text(d.find("#schema-export-text", timeout=10))
    exported = json.loads(text)
    w.check("the export shows the schema without ids", exported["name"] == "News" and len(exported["fields"]) == 7
            and "id" not in exported and exported["fields"][6]["options"] == ["A", "B"], text[:200])
    href = d.run('return document.getElementById("schema-export-download").getAttribute("href");')
    w.check("with a download link", href.startswith("data:application/json"), href[:60])

    d.run(f'document.getElementById("schema-import-text").value = {json.dumps(text)};')
    road.click(d, "#schema-import")
    names = w.wait_until(lambda: (lambda n: n if len(n) == 2 else None)(schema_names(d)), 10)
    w.check("the import adds a second News", names == ["News", "News"], names)
    w.check("with the same fields", field_names(d) == added, field_names(d))


def clip_case(d, artifacts, card_a):
    road.go(d, "clips", "#catalogue-card")
    set_select(d, "#catalogue-card", card_a)
    listed = w.wait_until(lambda: (lambda r: r if len(r) == 3 else None)(cat.rows(d)), 30)
    first = listed[0]["id"]
    road.click(d, f'tr[data-clip-id="{first}"] .focus-clip')
    fields = w.wait_until(lambda: d.run(
        'const l = [...document.querySelectorAll("#clip-fields .field-value")];'
        'return l.length === 7 ? l.map(e => e.tagName + ":" + e.getAttribute("aria-label")) : null;'), 10)
    w.check("the active schema's fields, each with its control", fields == [
        "INPUT:Slug", "INPUT:Reporter", "INPUT:Location", "SELECT:Story Type", "INPUT:Air Date", "SELECT:Approved",
        "SPAN:Cams"], fields)
    w.check("a date input for Date", d.run('return document.querySelector(\'#clip-fields [aria-label="Air Date"]\').type;')
            == "date")

    road.click(d, f'tr[data-clip-id="{first}"] .select-clip')
    d.find("#bulk-field", timeout=10)
    story = d.run('return [...document.querySelectorAll("#bulk-field option")].find(o => o.textContent === "Story Type").value;')
    set_select(d, "#bulk-field", story)
    road.type_into(d, "#bulk-field-value", "PKGX")
    road.click(d, "#bulk-field-set")
    shown = w.wait_until(lambda: d.run(
        'const s = document.querySelector(\'#clip-fields [aria-label="Story Type"]\'); return s && s.value === "PKGX" || null;'), 10)
    w.check("the bulk value shows in the clip's field", shown is True)

    road.click(d, "#fields-check")
    warnings = w.wait_until(lambda: d.run(
        'const l = [...document.querySelectorAll("#field-warnings li")];'
        'return l.length ? l.map(e => [e.className, e.textContent]) : null;'), 10)
    w.check("Check lists the required field apart, then the bad option", warnings == [
        ["warning required", "Slug 'Slug' is required"],
        ["warning", "Story Type 'PKGX' is not a valid option for 'Story Type'"]], warnings)
    road.screenshot(d, artifacts, "schemas.png")

    active = d.invoke("get_active_schema", {}).get("ok")
    values = d.invoke("get_clip_field_values", {"cardId": card_a, "clipId": first}).get("ok")
    w.check("the native side keeps the value", [v["value"] for v in values or []] == ["PKGX"]
            and values[0]["field_id"] == story, values)
    schemas = d.invoke("get_all_schemas", {}).get("ok")
    w.check("and two schemas, the first one active", [s["name"] for s in schemas] == ["News", "News"]
            and active in [s["id"] for s in schemas], [schemas, active])


def schemas_case(d, artifacts):
    road.go(d, "clips", "#catalogue-card")
    cards = w.wait_until(lambda: d.run(
        'const o = [...document.querySelectorAll("#catalogue-card option[value]")].filter(o => o.value);'
        'return o.length === 2 ? o.map(x => [x.value, x.textContent]) : null;'), timeout=30)
    w.check("both cards are offered", cards is not None, cards)
    card_a = next(v for v, n in cards if n == "A001")
    editor_case(d)
    clip_case(d, artifacts, card_a)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="holvex-e2e-schemas-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        volumes = cat.make_fixture(root)
        return w.run_window_test(args.binary, args.artifacts,
                                 {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}, "e2e-schemas.log",
                                 lambda d: schemas_case(d, args.artifacts))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
