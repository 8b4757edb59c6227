#!/usr/bin/env python3
"""Cards of other cameras than Sony's, in the real window, counted by their clips.

Two cards are in the readers at once, each made by ffmpeg here: an ARRI-like card (a reel
folder A002R1AB with three clip folders, each an MXF clip with its XML sidecar, and the reel's
ALE) and an EOS 5D card (DCIM/101EOS5D with two MOV clips, each with its separate WAV sound and
THM thumbnail). On the Cards screen each lists its clips (3 and 2), not its other files. Each
card is offloaded, and the Reports screen says, for each session, its clips and its files (3
and 7, 2 and 6). The Clips screen, in German at 1024 x 768, shows the ARRI card's long clip
names with no control or text cut off or overlapping another.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
Screenshots: e2e-card-kinds-<card>.png, e2e-card-kinds-reports.png, e2e-card-kinds-clips-de-1024.png.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, go)
import e2e_screens as screens  # noqa: E402  (the layout check, the window sizes)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

ALE = ("Heading\nFIELD_DELIM\tTABS\n\nColumn\nName\tManufacturer\tCamera Model\n\nData\n"
       "A002C001_261227_R1AB\tARRI\tALEXA Mini LF\n")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, timeout=120)


def arri_card(root):
    card = os.path.join(root, "ARRICARD")
    reel = os.path.join(card, "A002R1AB")
    for i in (1, 2, 3):
        name = f"A002C00{i}_261227_R1AB"
        folder = os.path.join(reel, name)
        os.makedirs(folder)
        ffmpeg("-f", "lavfi", "-i", "testsrc=s=640x360:r=24:d=1", "-f", "lavfi", "-i", "sine=d=1:sample_rate=48000",
               "-c:v", "mpeg2video", "-c:a", "pcm_s24le", "-timecode", f"10:0{i}:00:00", os.path.join(folder, name + ".mxf"))
        with open(os.path.join(folder, name + ".xml"), "w") as f:
            f.write("<ClipMetadata/>")
    with open(os.path.join(reel, "A002R1AB.ale"), "w") as f:
        f.write(ALE)
    return card


def eos_card(root):
    card = os.path.join(root, "EOS5D")
    folder = os.path.join(card, "DCIM", "101EOS5D")
    os.makedirs(folder)
    for i in (1, 2):
        ffmpeg("-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v", "libx264",
               "-preset", "ultrafast", "-c:a", "aac", os.path.join(folder, f"MVI_000{i}.MOV"))
        ffmpeg("-f", "lavfi", "-i", "sine=d=1", "-c:a", "pcm_s16le", os.path.join(folder, f"MVI_000{i}.WAV"))
        ffmpeg("-f", "lavfi", "-i", "testsrc=s=160x120:d=0.04", "-frames:v", "1", "-f", "mjpeg",
               os.path.join(folder, f"MVI_000{i}.THM"))
    return card


# (label, builder, serial, clips, files)
CARDS = [("ARRICARD", arri_card, "A1B2C3D4", 3, 7), ("EOS5D", eos_card, "C3D4E5F6", 2, 6)]


def card_rows(d):
    return d.run('return Object.fromEntries([...document.querySelectorAll("tr[data-card-id]")]'
                 '.map((r) => [r.cells[0].textContent, r.dataset.cardId]));')


def clip_rows(d):
    return d.run('return [...document.querySelectorAll("#clips-table tbody tr")].map((r) => r.cells[1].textContent);')


def cards_case(d, artifacts, cards):
    road.go(d, "cards", "tr[data-card-id]")
    ids = w.wait_until(lambda: (lambda r: r if r and len(r) == len(CARDS) else None)(card_rows(d)), timeout=30) or {}
    w.check("the cards are listed", sorted(ids) == sorted(c[0] for c in CARDS), ids)
    for label, _build, _serial, clips, _files in CARDS:
        if label not in ids:
            continue
        road.click(d, f'tr[data-card-id="{ids[label]}"] .show-clips')
        got = w.wait_until(lambda: (lambda r: r if r and len(r) == clips else None)(clip_rows(d)), timeout=60)
        w.check(f"{label} lists its {clips} clips", got is not None and len(got) == clips, clip_rows(d))
        road.screenshot(d, artifacts, f"e2e-card-kinds-{label.lower()}.png")
    return ids


def offload_case(d, artifacts, cards, ids, dest):
    for label, _build, _serial, _clips, _files in CARDS:
        payload = {"source_root": cards[label], "dest_dirs": [os.path.join(dest, label)], "hash_algorithms": ["xxh128"],
                   "verify": True, "card_id": ids.get(label)}
        job = d.invoke("submit_job", {"jobType": "backup", "payloadJson": json.dumps(payload), "priority": 0}).get("ok") or {}
        status = w.wait_until(lambda: (lambda j: j if j in ("completed", "failed") else None)(
            d.invoke("get_job", {"jobId": job.get("id")}).get("ok", {}).get("status")), timeout=120)
        w.check(f"{label} is offloaded", status == "completed", status)
    road.go(d, "reports", "#sessions-table tr[data-session-id]")
    w.wait_until(lambda: d.run('return document.querySelectorAll("#sessions-table tr[data-session-id]").length === %d || null;'
                               % len(CARDS)), timeout=30)
    for label, _build, _serial, clips, files in CARDS:
        d.run('const r = [...document.querySelectorAll("#sessions-table tr[data-session-id]")]'
              '.find((x) => x.cells[0].textContent === %s); if (r) r.click();' % json.dumps(label))
        got = w.wait_until(lambda: d.run(
            'const t = document.getElementById("session-title"); const f = document.getElementById("session-counts");'
            'return t && f && t.textContent.includes(%s) ? [f.dataset.clips, f.dataset.files] : null;' % json.dumps(label)),
            timeout=30)
        w.check(f"the session of {label} says {clips} clips and {files} files", got == [str(clips), str(files)], got)
    road.screenshot(d, artifacts, "e2e-card-kinds-reports.png")


def layout_case(d, artifacts, ids):
    d.choose("#language", "de")
    inner = screens.set_window_size(d, *screens.SIZES[1])
    w.check("the window is 1024 wide", inner is not None, inner)
    road.go(d, "clips", "#catalogue-card")
    d.choose("#catalogue-card", ids.get("ARRICARD", ""))
    names = w.wait_until(lambda: d.run(
        'const n = [...document.querySelectorAll("#catalogue-grid tbody tr .clip-name")].map((c) => c.textContent);'
        'return n.length === 3 ? n : null;'), timeout=30)
    w.check("the Clips screen lists the ARRI card's clips", names is not None, names)
    screens.check_layout(d, "clips-de-1024")
    road.screenshot(d, artifacts, "e2e-card-kinds-clips-de-1024.png")


def main():
    made = {}

    def make_fixture(root):
        made["cards"] = cards = {label: build(root) for label, build, _serial, _clips, _files in CARDS}
        made["dest"] = os.path.join(root, "raid")
        os.makedirs(made["dest"])
        volumes = os.path.join(root, "volumes.json")
        with open(volumes, "w") as f:
            json.dump([{"mount_point": cards[label], "label": label, "serial": serial, "fs_type": "exfat",
                        "total_bytes": 68719476736, "free_bytes": 1073741824} for label, _b, serial, _c, _f in CARDS], f)
        return volumes

    def body(d, artifacts):
        d.find("#app[data-ready=true]", timeout=30)
        screens.set_window_size(d, *screens.SIZES[0])
        ids = cards_case(d, artifacts, made["cards"])
        offload_case(d, artifacts, made["cards"], ids, made["dest"])
        layout_case(d, artifacts, ids)
    return w.run_fixture_test("card-kinds", make_fixture, body)


if __name__ == "__main__":
    sys.exit(main())
