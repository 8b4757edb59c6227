#!/usr/bin/env python3
"""Drives the Editorial export screen of the real window (enterprise mode) on a fixture card
holding two clips made by ffmpeg.

Both clips are picked, the EDL format, a sequence name and an output folder typed into the
page, Export queues an "editorial_export" job; the page shows it finished with the file it
wrote, which exists, is a CMX 3600 list of the two clips laid end to end, and has its
manifest beside it.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
A screenshot of the export screen goes to the artifacts folder as export.png.
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, type_into, go)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

CLIPS = ["A001C001.mov", "A001C002.mov"]
ROOT = {}


def make_fixture(root):
    ROOT["path"] = root
    card = os.path.join(root, "A001")
    os.makedirs(card)
    for i, name in enumerate(CLIPS):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
                        "-frames:v", str(25 * (i + 1)), "-c:v", "mpeg2video", "-timecode", "01:00:00:00",
                        os.path.join(card, name)], check=True, timeout=120)
    volumes = os.path.join(root, "volumes.json")
    with open(volumes, "w") as f:
        json.dump([{"mount_point": card, "label": "A001", "serial": "7C8D9E0F", "fs_type": "exfat",
                    "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
    return volumes


def select(d, css, value):
    return d.run('const s = document.querySelector(%s); if (!s) return null;'
                 's.value = %s; s.dispatchEvent(new Event("change")); return s.value;' % (
                     json.dumps(css), json.dumps(value)))


def export_case(d, artifacts):
    out = os.path.join(ROOT["path"], "editorial")
    d.run('localStorage.setItem("holvex.uiMode", "enterprise"); location.reload();')
    d.find('nav a[data-route="export"]', timeout=30)
    road.go(d, "export", "#export")
    d.find("#export-clip-table input.export-pick", timeout=40)
    names = w.wait_until(lambda: (lambda n: n if len(n) == 2 else None)(d.run(
        'return [...document.querySelectorAll("#export-clip-table tbody tr .name")].map(e => e.textContent);')),
        timeout=20)
    w.check("the card's two clips are listed", names is not None and sorted(names) == ["A001C001", "A001C002"], names)
    d.run('document.querySelectorAll("#export-clip-table input.export-pick").forEach(b => { if (!b.checked) b.click(); });')
    w.check("EDL is chosen", select(d, "#export-format", "edl") == "edl")
    road.type_into(d, "#export-sequence", "Day 3 selects")
    road.type_into(d, "#export-output", out)
    road.click(d, "#export-submit")

    state = w.wait_until(lambda: (lambda s: s if s in ("completed", "failed", "cancelled") else None)(
        d.run('const e = document.getElementById("export-state"); return e ? e.dataset.state : null;')), timeout=120)
    shown = d.run('const e = document.getElementById("export-state"); return e ? e.textContent : null;')
    w.check("the export job finished", state == "completed", (state, shown))
    path = d.run('const e = document.getElementById("export-output-path"); return e ? e.textContent : null;') or ""
    manifest = d.run('const e = document.getElementById("export-manifest-path"); return e ? e.textContent : null;') or ""
    diagnostics = d.run('return [...document.querySelectorAll("#export-diagnostics li")].map(e => e.textContent);')
    road.screenshot(d, artifacts, "export.png")

    w.check("the page names an EDL in the output folder",
            os.path.dirname(path) == out and re.fullmatch(r"editorial_\d{8}T\d{6}Z(_\d+)?\.edl", os.path.basename(path)),
            path)
    w.check("the file named on screen exists", os.path.isfile(path), path)
    w.check("its manifest is beside it", manifest == path + ".manifest.json" and os.path.isfile(manifest), manifest)
    w.check("the messages name the export", diagnostics == ["Generated editorial.edl export with 2 assets"],
            diagnostics)
    text = open(path, encoding="utf-8").read() if os.path.isfile(path) else ""
    lines = text.split("\n")
    w.check("a CMX 3600 list titled as typed", lines[:2] == ["TITLE: Day 3 selects", "FCM: NON-DROP FRAME"], lines[:2])
    events = [line for line in lines if re.match(r"^\d{3}  ", line)]
    w.check("two events laid end to end", len(events) == 2 and events[0].split()[-1] == events[1].split()[-2]
            and events[0].split()[-2] == "01:00:00:00", events)
    w.check("each naming its clip", "* FROM CLIP NAME: A001C001" in lines and "* FROM CLIP NAME: A001C002" in lines,
            lines)
    if os.path.isfile(manifest):
        m = json.load(open(manifest))
        w.check("the manifest counts two assets", m.get("asset_count") == 2 and m.get("output_file") == path, m)


def main():
    return w.run_fixture_test("export", make_fixture, export_case)


if __name__ == "__main__":
    sys.exit(main())
