#!/usr/bin/env python3
"""Drives the Editorial export screen of the real window (enterprise mode) on a fixture card
holding two picture clips made by ffmpeg at 29.97 fps drop frame with stereo sound, and a
sound-only recording (a MOV of two channels and no picture, as a recorder writes).

A subclip of the second clip (frames 10 to 40, "Pick-up") is made; the first clip and the
recording are picked whole beside the subclip, and the EDL, then the FCPXML, is exported
from the page. Both finish, counted three events; the EDL reads back as a CMX 3600
drop-frame list in the card's order: the first clip with picture and two channels, the
subclip's frames of the second clip, then the recording as sound alone (two channels, no
picture) for its two seconds, end to end; the FCPXML is valid against its grammar and gives the recording no picture.
A screenshot of the export goes to the artifacts folder as export-sound.png.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, type_into, go)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)
from e2e_export import RNG, finished_path, pick_up_subclip, xmllint  # noqa: E402

ROOT = {}


def make_fixture(root):
    ROOT["path"] = root
    card = os.path.join(root, "A001")
    os.makedirs(card)
    for i, name in enumerate(["A001C001.mov", "A001C002.mov"]):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001",
                        "-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*660*t):s=48000",
                        "-frames:v", str(30 * (i + 1)), "-shortest", "-c:v", "mpeg2video", "-c:a", "pcm_s16le",
                        "-timecode", "01:00:00;00", os.path.join(card, name)], check=True, timeout=120)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*660*t):s=48000", "-t", "2", "-c:a", "pcm_s24le",
                    os.path.join(card, "WILD01.mov")], check=True, timeout=120)
    volumes = os.path.join(root, "volumes.json")
    with open(volumes, "w") as f:
        json.dump([{"mount_point": card, "label": "A001", "serial": "7C8D9E10", "fs_type": "exfat",
                    "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
    return volumes


def events_of(text):
    lines = text.split("\n")
    out = []
    for i, line in enumerate(lines):
        if re.match(r"^\d{3}  ", line):
            names = [n[len("* FROM CLIP NAME: "):] for n in lines[i + 1:i + 3] if n.startswith("* FROM CLIP NAME: ")]
            out.append((line.split(), names[0] if names else None))
    return out


def export_sound_case(d, artifacts):
    out = os.path.join(ROOT["path"], "editorial")
    d.run('localStorage.setItem("holvex.uiMode", "enterprise"); location.reload();')
    d.find('nav a[data-route="export"]', timeout=30)
    road.go(d, "export", "#export")
    d.find("#export-clip-table input.export-pick", timeout=40)
    names = w.wait_until(lambda: (lambda n: n if len(n) == 3 else None)(d.run(
        'return [...document.querySelectorAll("#export-clip-table tbody tr .name")].map(e => e.textContent);')),
        timeout=20)
    w.check("the card's three clips are listed, the recording among them",
            names is not None and sorted(names) == ["A001C001", "A001C002", "WILD01"], names)
    # The catalogue holds no length for sound recorded apart: the cell says nothing, not "0 frames".
    wild = d.run('const r = [...document.querySelectorAll("#export-clip-table tbody tr")]'
                 '.find(r => r.querySelector(".name").textContent === "WILD01");'
                 ' return r ? r.querySelector(".duration").textContent : null;')
    w.check("the recording's length is not shown as 0 frames", wild == "", wild)
    row = pick_up_subclip(d)
    if not row:
        return
    w.wait_until(lambda: d.run(f'return !!document.querySelector({json.dumps(row)});'), timeout=40)
    d.run('document.querySelectorAll("#export-clip-table tbody tr").forEach(r => {'
          ' const b = r.querySelector("input.export-pick");'
          ' const want = ["A001C001", "WILD01"].includes(r.querySelector(".name").textContent);'
          ' if (b && b.checked !== want) b.click(); });')
    road.click(d, f"{row} input.export-subclip-pick")
    w.check("EDL is chosen", d.choose("#export-format", "edl") == "edl")
    road.type_into(d, "#export-sequence", "Picture and sound")
    road.type_into(d, "#export-output", out)
    road.click(d, "#export-submit")
    state, path = finished_path(d, None)
    diagnostics = d.run('return [...document.querySelectorAll("#export-diagnostics li")].map(e => e.textContent);')
    road.screenshot(d, artifacts, "export-sound.png")
    w.check("the export of picture, sound and a subclip finished", state == "completed", (state, path, diagnostics))
    w.check("the job counts the three events", diagnostics == ["Generated editorial.edl export with 3 assets"],
            diagnostics)
    text = open(path, encoding="utf-8").read() if path and os.path.isfile(path) else ""
    lines = text.split("\n")
    w.check("a drop-frame list titled as typed", lines[:2] == ["TITLE: Picture and sound", "FCM: DROP FRAME"], lines[:2])
    events = events_of(text)
    w.check("three events in the card's order: the clip, the subclip, the recording",
            [n for _, n in events] == ["A001C001", "Pick-up", "WILD01"], events)
    w.check("picture and two channels twice, then sound alone on two channels",
            [(e[1], e[2]) for e, _ in events] == [("A001C001", "AA/V"), ("A001C002", "AA/V"), ("WILD01", "AA")],
            events)
    w.check("the clip's second, the subclip's frames 10 to 40, then the recording's two seconds, end to end",
            [e[4:8] for e, _ in events] == [["01:00:00;00", "01:00:01;00", "01:00:00;00", "01:00:01;00"],
                                             ["01:00:00;10", "01:00:01;10", "01:00:01;00", "01:00:02;00"],
                                             ["01:00:00;00", "01:00:02;00", "01:00:02;00", "01:00:04;00"]], events)

    w.check("FCPXML is chosen", d.choose("#export-format", "fcpxml") == "fcpxml")
    road.click(d, "#export-submit")
    state, fcpxml = finished_path(d, path)
    w.check("the FCPXML export finished", state == "completed", (state, fcpxml))
    if state == "completed":
        code, errors = xmllint(fcpxml, RNG)
        w.check("the FCPXML is valid", code == 0, errors)
        text = open(fcpxml, encoding="utf-8").read()
        asset = re.search(r'<asset id="r\d+" name="WILD01"[^>]*>', text)
        w.check("the recording is an asset of sound alone, two seconds long",
                asset is not None and "hasVideo" not in asset.group(0) and 'duration="60060/30000s"' in asset.group(0)
                and 'audioChannels="2"' in asset.group(0), asset.group(0) if asset else text[:800])
        w.check("three items on the spine", text.count("<asset-clip ") == 3, text)


def main():
    return w.run_fixture_test("export-sound", make_fixture, export_sound_case)


if __name__ == "__main__":
    sys.exit(main())
