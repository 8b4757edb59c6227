#!/usr/bin/env python3
"""Drives the Editorial export screen of the real window (enterprise mode) on a fixture card
holding two clips made by ffmpeg at 29.97 fps drop frame with stereo sound.

Both clips are picked, the EDL format, a sequence name and an output folder typed into the
page, Export queues an "editorial_export" job; the page shows it finished with the file it
wrote, which exists, is a CMX 3600 drop-frame list of the two clips laid end to end, and has
its manifest beside it. Then each other format is exported from the same clips and read
back: the ALE's rate and tracks, the XML documents with xmllint (the FCPXML against its
grammar), the Op-Atom media transcoded as chosen; AAF is shown unavailable when the
machine lacks its Python module. Last a subclip of the second clip (frames 10 to 40) is
listed under the clips in its timecode, picked alone and exported as an EDL of one event cut
from that clip; then picked beside the first clip, picked whole, for a list of both events,
counted two. A screenshot of that export goes to export-whole-and-subclip.png.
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
RNG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "enterprise", "fixtures",
                   "fcpxml-1.11-subset.rng")


def make_fixture(root):
    ROOT["path"] = root
    card = os.path.join(root, "A001")
    os.makedirs(card)
    for i, name in enumerate(CLIPS):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001",
                        "-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*660*t):s=48000",
                        "-frames:v", str(30 * (i + 1)), "-shortest", "-c:v", "mpeg2video", "-c:a", "pcm_s16le",
                        "-timecode", "01:00:00;00", os.path.join(card, name)], check=True, timeout=120)
    volumes = os.path.join(root, "volumes.json")
    with open(volumes, "w") as f:
        json.dump([{"mount_point": card, "label": "A001", "serial": "7C8D9E0F", "fs_type": "exfat",
                    "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
    return volumes


def select(d, css, value):
    return d.choose(css, value)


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
    w.check("a CMX 3600 drop-frame list titled as typed",
            lines[:2] == ["TITLE: Day 3 selects", "FCM: DROP FRAME"], lines[:2])
    events = [line for line in lines if re.match(r"^\d{3}  ", line)]
    w.check("two events laid end to end", len(events) == 2 and events[0].split()[-1] == events[1].split()[-2]
            and events[0].split()[-2] == "01:00:00;00", events)
    w.check("at the clips' own drop-frame timecode, picture and two channels",
            all(e.split()[2] == "AA/V" and e.split()[4] == "01:00:00;00" for e in events), events)
    w.check("each naming its clip", "* FROM CLIP NAME: A001C001" in lines and "* FROM CLIP NAME: A001C002" in lines,
            lines)
    if os.path.isfile(manifest):
        m = json.load(open(manifest))
        w.check("the manifest counts two assets", m.get("asset_count") == 2 and m.get("output_file") == path, m)

    for fmt, check in (("ale", check_ale), ("premiere", check_xmeml), ("fcpxml", check_fcpxml),
                       ("resolve", check_fcpxml), ("opatom", check_opatom)):
        path = export_as(d, fmt, path)
        if path:
            check(path)
    check_aaf(d)
    subclip_case(d, artifacts, path)


def pick_up_subclip(d):
    """Makes the subclip "Pick-up" of frames 10 to 40 of A001C002 on the card the Export screen
    shows, and comes back to the screen: the selector of its row there, or None."""
    card_id = d.run('return document.getElementById("export-card").value;')
    clips = d.invoke("get_clips", {"cardId": card_id}).get("ok") or []
    second = next((c for c in clips if c["name"] == "A001C002"), None)
    w.check("the second clip is known", second is not None, clips)
    if not second:
        return None
    made = d.invoke("create_subclip", {"sourceClipId": second["id"], "sourceCardId": card_id, "name": "Pick-up",
                                       "markIn": 10, "markOut": 40}).get("ok") or {}
    road.go(d, "cards", "#cards-body")
    road.go(d, "export", "#export")
    return f'#export-subclip-table tr[data-subclip-id="{made.get("id")}"]'


def subclip_case(d, artifacts, previous):
    row = pick_up_subclip(d)
    if not row:
        return
    cells = w.wait_until(lambda: d.run(f'const r = document.querySelector({json.dumps(row)});'
                                       'return r ? [...r.cells].map(c => c.textContent) : null;'), timeout=40)
    w.check("the subclip is listed under the clips with its clip and range in timecode",
            cells == ["", "Pick-up", "A001C002", "01:00:00;10 to 01:00:01;10 (00:00:01:00)"], cells)
    d.run('document.querySelectorAll("#export-clip-table input.export-pick").forEach(b => { if (b.checked) b.click(); });')
    road.click(d, f"{row} input.export-subclip-pick")
    w.check("EDL is chosen", select(d, "#export-format", "edl") == "edl")
    road.screenshot(d, artifacts, "export-subclip.png")
    road.click(d, "#export-submit")
    state, path = finished_path(d, previous)
    w.check("the subclip's export finished", state == "completed", (state, path))
    lines = open(path, encoding="utf-8").read().split("\n") if path and os.path.isfile(path) else []
    events = [line.split() for line in lines if re.match(r"^\d{3}  ", line)]
    w.check("one event, the subclip's frames of its clip from the start of the record",
            [e[4:8] for e in events] == [["01:00:00;10", "01:00:01;10", "01:00:00;00", "01:00:01;00"]], lines)
    w.check("cut from the second clip's file", any(line.startswith("* SOURCE FILE:") and "A001C002" in line
                                                   for line in lines), lines)
    whole_and_subclip_case(d, artifacts, row, path)


def whole_and_subclip_case(d, artifacts, row, previous):
    # The first clip picked whole beside the second clip's subclip: both are events, in the
    # card's order, the subclip named as the operator named it; the second clip itself is none.
    d.run('document.querySelectorAll("#export-clip-table tbody tr").forEach(r => {'
          ' const b = r.querySelector("input.export-pick");'
          ' if (b && b.checked !== (r.querySelector(".name").textContent === "A001C001")) b.click(); });')
    picked = d.run('return [...document.querySelectorAll("#export-clip-table tbody tr")]'
                   '.filter(r => r.querySelector("input.export-pick").checked).map(r => r.querySelector(".name").textContent);')
    w.check("the first clip alone is picked whole", picked == ["A001C001"], picked)
    w.check("the subclip stays picked", d.run(f'return document.querySelector({json.dumps(row + " input.export-subclip-pick")}).checked;'))
    w.check("EDL is chosen", select(d, "#export-format", "edl") == "edl")
    road.click(d, "#export-submit")
    state, path = finished_path(d, previous)
    w.check("the export of a clip and a subclip finished", state == "completed", (state, path))
    diagnostics = d.run('return [...document.querySelectorAll("#export-diagnostics li")].map(e => e.textContent);')
    road.screenshot(d, artifacts, "export-whole-and-subclip.png")
    w.check("the job counts the two events", diagnostics == ["Generated editorial.edl export with 2 assets"], diagnostics)
    text = open(path, encoding="utf-8").read() if path and os.path.isfile(path) else ""
    lines = text.split("\n")
    w.check("a list the CMX rules accept, at drop frame", lines[:2] == ["TITLE: Day 3 selects", "FCM: DROP FRAME"], lines[:2])
    events = []
    for i, line in enumerate(lines):
        if re.match(r"^\d{3}  ", line):
            names = [n[len("* FROM CLIP NAME: "):] for n in lines[i + 1:i + 3] if n.startswith("* FROM CLIP NAME: ")]
            events.append((line.split(), names[0] if names else None))
    w.check("two events: the whole clip, then the subclip by its name",
            [name for _, name in events] == ["A001C001", "Pick-up"], events)
    w.check("the whole clip's frames, then the subclip's frames 10 to 40 of the second clip, end to end",
            [e[4:8] for e, _ in events] == [["01:00:00;00", "01:00:01;00", "01:00:00;00", "01:00:01;00"],
                                             ["01:00:00;10", "01:00:01;10", "01:00:01;00", "01:00:02;00"]], events)
    w.check("each with picture and its two channels, on its own reel",
            [(e[1], e[2]) for e, _ in events] == [("A001C001", "AA/V"), ("A001C002", "AA/V")], events)
    if path and os.path.isfile(path + ".manifest.json"):
        m = json.load(open(path + ".manifest.json"))
        w.check("the manifest counts the two events", m.get("asset_count") == 2, m)


def finished_path(d, previous):
    def look():
        state = d.run('const e = document.getElementById("export-state"); return e ? e.dataset.state : null;')
        shown = d.run('const e = document.getElementById("export-output-path"); return e ? e.textContent : null;')
        # A completed job counts once its own output is named (the state can show before it).
        if state in ("completed", "incomplete", "failed", "cancelled") and (state != "completed" or (shown and shown != previous)):
            return (state, shown)
        return None
    return w.wait_until(look, timeout=180) or (None, None)


def export_as(d, fmt, previous):
    w.check(fmt + " is chosen", select(d, "#export-format", fmt) == fmt)
    if fmt == "opatom":
        w.check("the Op-Atom picture choice is shown",
                d.run('return !document.getElementById("export-video-field").hidden;'))
        w.check("transcoding is chosen", select(d, "#export-video", "transcode") == "transcode")
    road.click(d, "#export-submit")
    state, path = finished_path(d, previous)
    w.check(fmt + " export finished", state == "completed", (state, path))
    return path if state == "completed" else None


def xmllint(path, rng=None):
    args = ["xmllint", "--noout", "--nonet"] + (["--relaxng", RNG] if rng else []) + [path]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    return r.returncode, r.stderr


def check_ale(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    w.check("the ALE gives the clips' rate", "FPS\t29.97" in lines, lines[:6])
    columns = lines[lines.index("Column") + 1].split("\t")
    rows = [dict(zip(columns, line.split("\t"))) for line in lines[lines.index("Data") + 1:] if line]
    w.check("two rows with drop-frame starts, lengths that agree and stereo tracks",
            len(rows) == 2 and all(r["Start"] == "01:00:00;00" and r["Tracks"] == "VA1A2" for r in rows)
            and [r["Duration"] for r in rows] == ["00:00:01;00", "00:00:02;00"]
            and [r["Source File"] for r in rows] == CLIPS, rows)


def check_xmeml(path):
    code, errors = xmllint(path)
    w.check("the Premiere XML is well-formed", code == 0, errors)
    text = open(path, encoding="utf-8").read()
    w.check("at 29.97 drop frame with the clips' sound",
            "<timebase>30</timebase><ntsc>TRUE</ntsc>" in text and "<displayformat>DF</displayformat>" in text
            and "<channelcount>2</channelcount>" in text and text.count("<mediatype>audio</mediatype>") == 4,
            text[:400])


def check_fcpxml(path):
    code, errors = xmllint(path, RNG)
    w.check("the FCPXML is valid", code == 0, errors)
    text = open(path, encoding="utf-8").read()
    w.check("at the exact 29.97 rate, drop frame, with audio",
            'frameDuration="1001/30000s"' in text and 'tcFormat="DF"' in text and 'audioChannels="2"' in text
            and 'start="107999892/30000s"' in text, text[:600])


def check_opatom(folder):
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    w.check("Op-Atom media for each clip: picture and two channels",
            names == sorted(n[:-4] + s for n in CLIPS for s in (".A1.mxf", ".A2.mxf", ".V1.mxf")), names)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                            os.path.join(folder, "A001C001.V1.mxf")], capture_output=True, text=True, timeout=60)
    w.check("the picture transcoded as chosen", probe.stdout.strip() == "dnxhd", probe.stdout)


def check_aaf(d):
    have_aaf2 = subprocess.run(["python3", "-c", "import aaf2"], capture_output=True, timeout=60).returncode == 0
    select(d, "#export-format", "aaf")
    if have_aaf2:
        w.check("AAF is offered", d.run('return !document.getElementById("export-unavailable");'))
        return
    shown = w.wait_until(lambda: d.run(
        'const e = document.getElementById("export-unavailable"); return e ? e.textContent : null;'), timeout=20)
    w.check("AAF is shown unavailable with the reason", shown is not None and "aaf2" in shown, shown)
    # The button takes a click once the earlier export's job is seen finished.
    ready = w.wait_until(lambda: d.run('return !document.getElementById("export-submit").disabled;') or None,
                         timeout=30)
    w.check("the export button can be pressed", ready is True, ready)
    road.click(d, "#export-submit")
    problem = w.wait_until(lambda: d.run(
        'const e = document.getElementById("export-problem"); return e ? e.textContent : null;'), timeout=20)
    w.check("an AAF export is not queued", problem is not None, (problem, d.run(
        'return [document.getElementById("export-format").value, document.getElementById("export-submit").disabled,'
        ' (document.getElementById("export-state") || {}).textContent];')))


def main():
    return w.run_fixture_test("export", make_fixture, export_case)


if __name__ == "__main__":
    sys.exit(main())
